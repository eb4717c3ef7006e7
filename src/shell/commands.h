#pragma once
// Kelvo's own commands, registered one by one: a name, the windows that may
// call it, where it runs, the reader of its arguments and its body. The
// dispatcher runs them from the registry; nothing else lists them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace kelvo::shell {

// Where a command runs.
enum class Runs {
  Main,      // the main thread, answered before the dispatcher returns
  Worker,    // a worker reads the arguments and starts the body, which answers
             // through its Done later and holds no thread while it waits
  Blocking,  // a worker reads the arguments, then the body runs on the blocking
             // pool, so a body that blocks (a capture, the secret service)
             // never holds a worker
};

// The labels of the windows that may call a command; none: every window.
using Windows = std::vector<std::string>;

class Reply;

// The one answer of a call, shared by its copies: the first value or error
// wins, and a call whose last copy goes unanswered is rejected.
class Answer {
 public:
  explicit Answer(std::shared_ptr<platform::Call> call);
  const std::string& command() const;
  const platform::Call& call() const;
  void value(const nlohmann::json& v) const;
  void error(std::string text) const;
  // Runs f; an exception becomes the call's error instead of a lost answer.
  void guard(const std::function<void()>& f) const;

 private:
  std::shared_ptr<Reply> reply_;
};

// The shell's rejections.
std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key,
                                   std::string_view explanation);

// Reads an optional unsigned 32-bit count: absent or null give no count.
// Fails with the explanation of a value that is not one.
Result<std::optional<std::uint32_t>> read_count(const nlohmann::json& args, std::string_view key);

// The call's argument object, parsed when a key is first read. Each read gives
// the value, or nothing after rejecting the call; keys nobody reads are ignored.
class Args {
 public:
  explicit Args(Answer answer) : answer_(std::move(answer)) {}
  std::optional<nlohmann::json> value(const std::string& key);  // present, of any kind
  std::optional<std::string> text(const std::string& key);
  std::optional<bool> boolean(const std::string& key);
  std::optional<std::optional<std::uint32_t>> count(const std::string& key);
  // Rejects the call: the value under `key` is not one the command takes.
  void invalid(std::string_view key, std::string_view explanation);

 private:
  const nlohmann::json* object();  // null after rejecting the call

  Answer answer_;
  std::optional<nlohmann::json> parsed_;
};

// Reads a command's argument; nothing after rejecting the call.
template <class T>
using Reader = std::function<std::optional<T>(Args&)>;

struct NoArgs {};
// A command that takes no argument: the argument text is not even parsed.
Reader<NoArgs> no_args();
Reader<std::string> text_arg(std::string key);
Reader<bool> bool_arg(std::string key);
Reader<std::optional<std::uint32_t>> count_arg(std::string key);
// A record under `key`, read by `read`; its failure is the invalid argument's explanation.
template <class T>
Reader<T> record_arg(std::string key, Result<T> (*read)(const nlohmann::json&)) {
  return [key = std::move(key), read](Args& args) -> std::optional<T> {
    auto v = args.value(key);
    if (!v) return std::nullopt;
    Result<T> record = read(*v);
    if (!record) {
      args.invalid(key, record.error());
      return std::nullopt;
    }
    return std::move(*record);
  };
}

// How a Worker body answers, from whichever thread its work ends on.
using Done = std::function<void(Result<std::string>)>;

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// A Status answers null or its error, a Result its value or its error, and
// any other value itself.
template <class R>
void give(const Answer& answer, const R& r) {
  if constexpr (std::is_same_v<R, Status>) {
    if (r) answer.value(nullptr);
    else answer.error(r.error());
  } else if constexpr (is_result<R>::value) {
    if (r) answer.value(*r);
    else answer.error(r.error());
  } else {
    answer.value(r);
  }
}
}  // namespace detail

class Registry {
 public:
  struct Command {
    std::string name;
    Windows windows;
    Runs runs = Runs::Main;
    // Reads the arguments and gives the body's run, or nothing after
    // rejecting the call.
    std::function<std::function<void()>(platform::App&, const Answer&)> prepare;
  };

  // Registers a command under a name not yet taken. The body is called as
  // body(app, argument), body(app) for no_args, with Done last for a Worker
  // body, which answers through it; other bodies answer with what they
  // return (void: null).
  template <class A, class F>
  void add(std::string name, Windows windows, Runs runs, Reader<A> read, F body);

  // Gives a command a body of the same type in place of its own, so tests run
  // the registrations with bodies of their own. Throws for an unknown name or
  // a body of another type.
  template <class F>
  void replace(std::string_view name, F body) {
    auto fn = std::function(std::move(body));
    *static_cast<decltype(fn)*>(body_slot(name, typeid(fn))) = std::move(fn);
  }

  // Compared exactly: same bytes, same case, no trimming.
  const Command* find(std::string_view name) const;
  // In the order registered.
  std::vector<std::string> names() const;

 private:
  struct Entry {
    Command command;
    std::shared_ptr<void> body;
    const std::type_info* body_type;
  };
  void insert(Entry entry, bool answers_later);
  void* body_slot(std::string_view name, const std::type_info& type);

  std::vector<Entry> entries_;
};

template <class A, class F>
void Registry::add(std::string name, Windows windows, Runs runs, Reader<A> read, F body) {
  using Fn = decltype(std::function(std::declval<F>()));
  constexpr bool takes_app_only = std::is_same_v<A, NoArgs>;
  constexpr bool answers_later = [] {
    if constexpr (takes_app_only) return std::is_invocable_v<Fn&, platform::App&, Done>;
    else return std::is_invocable_v<Fn&, platform::App&, A&, Done>;
  }();
  auto slot = std::make_shared<Fn>(std::move(body));
  Command command{std::move(name), std::move(windows), runs, {}};
  command.prepare = [read = std::move(read), slot](platform::App& app,
                                                   const Answer& answer) -> std::function<void()> {
    Args args(answer);
    std::optional<A> arg = read(args);
    if (!arg) return {};
    return [slot, a = &app, answer, arg = std::move(*arg)]() mutable {
      auto call = [&](auto&&... last) -> decltype(auto) {
        if constexpr (takes_app_only) return (*slot)(*a, std::forward<decltype(last)>(last)...);
        else return (*slot)(*a, arg, std::forward<decltype(last)>(last)...);
      };
      if constexpr (answers_later) {
        call(Done(
            [answer](Result<std::string> r) { answer.guard([&] { detail::give(answer, r); }); }));
      } else if constexpr (std::is_void_v<decltype(call())>) {
        call();
        answer.value(nullptr);
      } else {
        detail::give(answer, call());
      }
    };
  };
  insert({std::move(command), std::move(slot), &typeid(Fn)}, answers_later);
}

}  // namespace kelvo::shell
