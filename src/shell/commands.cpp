/*
 * Answers command calls exactly once, reads their JSON arguments with uniform error texts, and
 * keeps a registry of named commands. An Answer shares one Reply among all its copies, so an
 * unanswered call is rejected only when the last copy goes away. Args parses the argument text
 * lazily and once; on a missing or ill-typed key it answers the call with the error itself and
 * returns nothing, so the caller only has to stop. Readers are small functions over Args that give
 * a command its typed input.
 */
#include "shell/commands.h"

#include <atomic>
#include <exception>
#include <limits>
#include <stdexcept>

namespace kelvo::shell {

using nlohmann::json;
using platform::Call;

// Answers its call exactly once: the first answer wins, and a call that is
// dropped unanswered (a body that forgot, a task that never ran) is rejected.
class Reply {
 public:
  explicit Reply(std::shared_ptr<Call> call) : call_(std::move(call)) {}
  // Runs when the last Answer copy holding this Reply is destroyed; the exchange makes this
  // rejection lose to any answer already given, even from another thread.
  ~Reply() {
    if (!done_.exchange(true))
      call_->reject("command " + call_->command() + " ended without an answer");
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  const Call& call() const { return *call_; }
  void value(const json& v) {
    // An atomic exchange rather than a load then a store, so two threads answering at once still
    // produce one answer.
    if (done_.exchange(true)) return;
    // A text that is not valid UTF-8 must not make the answer throw.
    call_->resolve(v.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  void error(std::string text) {
    if (!done_.exchange(true)) call_->reject(std::move(text));
  }

 private:
  std::shared_ptr<Call> call_;
  std::atomic<bool> done_{false};
};

Answer::Answer(std::shared_ptr<Call> call) : reply_(std::make_shared<Reply>(std::move(call))) {}
const std::string& Answer::command() const { return reply_->call().command(); }
const Call& Answer::call() const { return reply_->call(); }
void Answer::value(const json& v) const { reply_->value(v); }
void Answer::error(std::string text) const { reply_->error(std::move(text)); }

// An exception becomes an error answer; if the body had already answered, Reply drops this error.
void Answer::guard(const std::function<void()>& f) const {
  try {
    f();
  } catch (const std::exception& e) {
    error("command " + command() + " failed: " + e.what());
  } catch (...) {
    error("command " + command() + " failed");
  }
}

namespace {

// Floats are tested before integers so 1.5 gives "found a floating-point number"; other kinds use
// the library's type name, as in "found a string" or "found an array".
std::string found(const json& v) {
  if (v.is_null()) return "found null";
  if (v.is_number_float()) return "found a floating-point number";
  if (v.is_number_integer()) return "found an integer";
  return std::string("found ") + (v.is_object() || v.is_array() ? "an " : "a ") + v.type_name();
}

}  // namespace

std::string missing_key_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_argument_error(std::string_view command, std::string_view key,
                                   std::string_view explanation) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(explanation);
}

Result<std::optional<std::uint32_t>> read_count(const json& args, std::string_view key) {
  using R = Result<std::optional<std::uint32_t>>;
  const std::string k(key);
  auto it = args.find(k);
  // An absent key and a null value both read as no count, not as an error.
  if (it == args.end() || it->is_null()) return R(std::optional<std::uint32_t>{});
  const json& v = *it;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // The library stores non-negative JSON integers as unsigned, so most valid input takes this
  // branch; 4294967296 fails here as above the limit.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > kMax)
      return R::fail("expected an unsigned 32-bit integer, found a number above 4294967295");
    return R(std::optional<std::uint32_t>(static_cast<std::uint32_t>(n)));
  }
  // Only negative integers reach here: -1 fails as a negative number.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0) return R::fail("expected an unsigned 32-bit integer, found a negative number");
    if (static_cast<std::uint64_t>(n) > kMax)
      return R::fail("expected an unsigned 32-bit integer, found a number above 4294967295");
    return R(std::optional<std::uint32_t>(static_cast<std::uint32_t>(n)));
  }
  // A float such as 3.0 is refused even when whole: "found a floating-point number".
  return R::fail("expected an unsigned 32-bit integer, " + found(v));
}

const json* Args::object() {
  // Later calls reuse the parse; on bad arguments they return null without answering again, as the
  // first call already did.
  if (parsed_) return parsed_->is_object() ? &*parsed_ : nullptr;
  // Non-throwing parse: a failure yields a discarded value instead of an exception.
  parsed_ = json::parse(answer_.call().args_json(), nullptr, false);
  if (parsed_->is_discarded()) {
    answer_.error("invalid args for command " + answer_.command() +
                  ": the arguments are not valid JSON");
    return nullptr;
  }
  if (!parsed_->is_object()) {
    answer_.error("invalid args for command " + answer_.command() +
                  ": the arguments are not a JSON object");
    return nullptr;
  }
  return &*parsed_;
}

std::optional<json> Args::value(const std::string& key) {
  const json* args = object();
  if (!args) return std::nullopt;
  // A key present with null is returned, so text() then fails with "found null" rather than as
  // missing.
  auto it = args->find(key);
  if (it == args->end()) {
    answer_.error(missing_key_error(answer_.command(), key));
    return std::nullopt;
  }
  return *it;
}

std::optional<std::string> Args::text(const std::string& key) {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    invalid(key, "expected a string, " + found(*v));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<bool> Args::boolean(const std::string& key) {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    invalid(key, "expected a boolean, " + found(*v));
    return std::nullopt;
  }
  return v->get<bool>();
}

// Outer nullopt means the call was answered with an error; inner nullopt means the key was absent
// or null.
std::optional<std::optional<std::uint32_t>> Args::count(const std::string& key) {
  const json* args = object();
  if (!args) return std::nullopt;
  auto count = read_count(*args, key);
  if (!count) {
    invalid(key, count.error());
    return std::nullopt;
  }
  return *count;
}

void Args::invalid(std::string_view key, std::string_view explanation) {
  answer_.error(invalid_argument_error(answer_.command(), key, explanation));
}

Reader<NoArgs> no_args() {
  // Never parses the arguments, so even invalid argument text is accepted.
  return [](Args&) { return std::optional<NoArgs>(NoArgs{}); };
}
Reader<std::string> text_arg(std::string key) {
  return [key = std::move(key)](Args& args) { return args.text(key); };
}
Reader<bool> bool_arg(std::string key) {
  return [key = std::move(key)](Args& args) { return args.boolean(key); };
}
Reader<std::optional<std::uint32_t>> count_arg(std::string key) {
  return [key = std::move(key)](Args& args) { return args.count(key); };
}

const Registry::Command* Registry::find(std::string_view name) const {
  // Linear search in registration order; names are unique because insert refuses duplicates.
  for (const Entry& e : entries_)
    if (e.command.name == name) return &e.command;
  return nullptr;
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) out.push_back(e.command.name);
  return out;
}

void Registry::insert(Entry entry, bool answers_later) {
  const std::string& name = entry.command.name;
  if (find(name)) throw std::logic_error("command " + name + " is registered twice");
  // Runs::Worker and answering through Done must go together; either one without the other is a
  // registration error.
  if ((entry.command.runs == Runs::Worker) != answers_later)
    throw std::logic_error(
        "command " + name +
        ": a body that answers through Done runs as Worker, and only such a body");
  entries_.push_back(std::move(entry));
}

// Returns the stored body type-erased after checking that the caller asks for the exact type it
// was registered with; a wrong type or an unknown name throws.
void* Registry::body_slot(std::string_view name, const std::type_info& type) {
  for (Entry& e : entries_) {
    if (e.command.name != name) continue;
    if (*e.body_type != type)
      throw std::logic_error("command " + e.command.name + " takes a body of another type");
    return e.body.get();
  }
  throw std::logic_error("no command " + std::string(name) + " is registered");
}

}  // namespace kelvo::shell
