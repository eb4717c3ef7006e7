/*
 * Parses JSON text into an nlohmann value with a SAX handler that builds the tree itself and caps
 * nesting at kMaxJsonDepth, and turns the library's failures into short messages ending in line
 * and column. parse_json wraps the text in two CountingIterators that share the counter `taken`.
 * Builder reads that counter when it refuses a container that is too deep, and on a library parse
 * error it records the innermost open container. describe_failure then maps the library's message
 * text and that frame to a message. describe_json_value names a value's kind, using plain_decimal
 * and quoted for floats and strings.
 */
#include "provider/json_text.h"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace kelvo::provider {
namespace {

using json = nlohmann::json;

// Counts the bytes the reader has taken, so a refused nesting can name its place.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Both iterators point at the same counter, but only increments touch it, so it holds the bytes
  // stepped past, whichever copy did the stepping.
  const char* p = nullptr;
  std::size_t* taken = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    ++*taken;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Comparison looks at the pointer alone; the counter takes no part in it.
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// members counts keys in an object (in key) and elements in an array (in place). For example it
// tells "[1,]", a trailing comma, from "[]" cut short.
struct Frame {
  bool is_array;
  std::size_t members;
};

// Filled either by parse_error or by open when the depth cap is hit; too_deep decides which of the
// two describe_failure reads.
struct Failure {
  std::size_t position = 0;  // the reader's count of bytes read when it stopped
  std::string token;
  int id = 0;
  std::string what;
  std::optional<Frame> inner;  // innermost open container
  bool too_deep = false;
};

// Builds the value; a repeated key overwrites, so the last one in the text wins.
class Builder final : public nlohmann::json_sax<json> {
 public:
  Builder(json& root, const std::size_t& taken) : root_(root), taken_(taken) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(json::object(), false); }
  // operator[] finds or inserts the member, and the next value is written through slot_. A
  // repeated key therefore overwrites, and it is counted again in members. Object members are map
  // nodes, so slot_ stays valid while later keys are inserted.
  bool key(string_t& k) override {
    slot_ = &(*stack_.back())[k];
    ++frames_.back().members;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array(), true); }
  bool end_array() override { return close(); }

  // Returning false makes sax_parse stop and return false. The frame copied here is the container
  // open at the moment of failure, which describe_failure uses to word EOF and comma messages.
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) override {
    failure_.position = position;
    failure_.token = token;
    failure_.id = ex.id;
    failure_.what = ex.what();
    if (!frames_.empty()) failure_.inner = frames_.back();
    return false;
  }

  const Failure& failure() const { return failure_; }

 private:
  // There are three cases: with nothing open, the value becomes the root; in an array, it is
  // appended and counted; in an object, it goes into the slot of the last key. The returned
  // pointer lets open push the new container. It stays valid because the parent gets no new
  // element until that container closes.
  template <class V>
  json* place(V&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      ++frames_.back().members;
      top.push_back(json(std::forward<V>(v)));
      return &top.back();
    }
    *slot_ = json(std::forward<V>(v));
    return slot_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(json v, bool is_array) {
    // stack_.size() is the current depth, so with a cap of N the opener that would make depth N+1
    // is refused. Its position is the byte count at that moment.
    if (stack_.size() >= std::size_t(kMaxJsonDepth)) {
      failure_.too_deep = true;
      failure_.position = taken_;
      return false;
    }
    stack_.push_back(place(std::move(v)));
    frames_.push_back({is_array, 0});
    return true;
  }
  // The parser only reports an end after its matching start, so both stacks are non-empty here.
  bool close() {
    stack_.pop_back();
    frames_.pop_back();
    return true;
  }

  json& root_;
  const std::size_t& taken_;
  std::vector<json*> stack_;
  std::vector<Frame> frames_;
  json* slot_ = nullptr;
  Failure failure_;
};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Line and column as 1-based line and the count of bytes on that line up to and
// including the byte at fault (0 when nothing of the line was read).
std::string at_place(std::string_view text, std::size_t upto) {
  if (upto > text.size()) upto = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < upto; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(upto - line_start);
}

// The letters that occur in true, false and null.
bool literal_letter(char c) {
  return std::string_view("truefalsn").find(c) != std::string_view::npos;
}

// Works from the library's message form "syntax error while parsing <context> - <detail>". Error
// id 406 is the library's number overflow, reported at the bytes read. Any other message shape
// falls back to "expected value".
std::string describe_failure(std::string_view text, const Failure& f) {
  if (f.too_deep) return "recursion limit exceeded" + at_place(text, f.position);
  const std::size_t n = text.size();
  if (f.id == 406) return "number out of range" + at_place(text, f.position);

  std::string_view what = f.what;
  std::string_view context, detail;
  if (auto p = what.find("syntax error while parsing "); p != std::string_view::npos) {
    // 27 is the length of "syntax error while parsing ".
    std::string_view rest = what.substr(p + 27);
    auto dash = rest.find(" - ");
    context = rest.substr(0, dash);
    if (dash != std::string_view::npos) detail = rest.substr(dash + 3);
  } else {
    return "expected value" + at_place(text, f.position);
  }
  // The library adds this suffix when a complete value is followed by more input.
  const bool trailing = ends_with(detail, "; expected end of input");
  const bool in_array = f.inner && f.inner->is_array;
  const std::size_t members = f.inner ? f.inner->members : 0;

  // EOF messages always point at the end of the text. For "[" the array has no members, giving a
  // list message. For "[1," the library wants a value, giving the plain value message.
  if (starts_with(detail, "unexpected end of input")) {
    const char* m = "EOF while parsing a value";
    if (context == "value" && in_array && members == 0) m = "EOF while parsing a list";
    else if (context == "array") m = "EOF while parsing a list";
    else if (context == "object key" && members == 0) m = "EOF while parsing an object";
    else if (context == "object separator" || context == "object") m = "EOF while parsing an object";
    return m + at_place(text, n);
  }

  // 11 skips "unexpected ".
  if (starts_with(detail, "unexpected ")) {
    // A whole token in the wrong place: point at its first byte.
    std::string_view tok = detail.substr(11);
    std::size_t len = 1;
    if (starts_with(tok, "string literal") || starts_with(tok, "number literal")) len = f.token.size();
    else if (starts_with(tok, "true literal") || starts_with(tok, "null literal")) len = 4;
    else if (starts_with(tok, "false literal")) len = 5;
    // Steps back from the byte count to the token's first byte, floored at 1. For example,
    // position 7 with a four-byte literal gives 4.
    const std::size_t at = f.position + 1 > len ? f.position + 1 - len : 1;
    const char* m = "expected value";
    if (trailing) m = "trailing characters";
    else if (context == "value" && starts_with(tok, "']'") && in_array && members > 0)
      m = "trailing comma";
    else if (context == "array") m = "expected `,` or `]`";
    else if (context == "object key") m = starts_with(tok, "'}'") ? "trailing comma" : "key must be a string";
    else if (context == "object separator") m = "expected `:`";
    else if (context == "object") m = "expected `,` or `}`";
    return m + at_place(text, at);
  }

  // The lexer stopped inside a token.
  const bool at_end = f.position > n;
  const std::size_t at = at_end ? n : f.position;
  // Where a separator or closer is due, a string is the wrong token rather than a broken string,
  // so it falls through to the separator messages below.
  const bool separator_due = context == "array" || context == "object" || context == "object separator";
  if (starts_with(detail, "invalid string") && !separator_due) {
    if (at_end || starts_with(detail, "invalid string: missing closing quote"))
      return "EOF while parsing a string" + at_place(text, n);
    const char* m = "invalid unicode code point";
    if (detail.find("control character") != std::string_view::npos)
      m = "control character (\\u0000-\\u001F) found while parsing a string";
    else if (detail.find("after backslash") != std::string_view::npos ||
             detail.find("4 hex digits") != std::string_view::npos)
      m = "invalid escape";
    else if (detail.find("must be followed by U+DC00") != std::string_view::npos)
      m = "lone leading surrogate in hex escape";
    return (trailing ? "trailing characters" : m) + at_place(text, at);
  }
  if (at_end && !trailing) return "EOF while parsing a value" + at_place(text, n);

  // Find where the broken token began: a literal's letters read so far lie before it.
  std::size_t start = at;  // 1-based place of the last byte read
  // start is the 1-based place of the last byte read, so text[start - 2] is the byte before it.
  // The loop moves back over the literal's letters to its first one.
  if (starts_with(detail, "invalid literal")) {
    while (start > 1 && literal_letter(text[start - 2])) --start;
  }
  if (trailing) return "trailing characters" + at_place(text, start);
  if (context == "array") return "expected `,` or `]`" + at_place(text, start);
  if (context == "object") return "expected `,` or `}`" + at_place(text, start);
  if (context == "object separator") return "expected `:`" + at_place(text, start);
  if (context == "object key") return "key must be a string" + at_place(text, start);
  if (starts_with(detail, "invalid number")) return "invalid number" + at_place(text, at);
  if (starts_with(detail, "invalid literal")) {
    // start < at means at least one letter came before the failing byte, so a literal was begun
    // and broke part way.
    const char first = text[start - 1];
    if (start < at && (first == 't' || first == 'f' || first == 'n'))
      return "expected ident" + at_place(text, at);
    return "expected value" + at_place(text, start);
  }
  return "expected value" + at_place(text, at);
}

// Shortest decimal that reads back as the same double, written without exponent.
std::string plain_decimal(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars does not take a leading plus sign, so it is skipped.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp10);
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(std::size_t(-point), '0') + digits;
  } else if (std::size_t(point) >= digits.size()) {
    out += digits + std::string(std::size_t(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, std::size_t(point)) + "." + digits.substr(std::size_t(point));
  }
  return out;
}

std::string quoted(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else if (c == 0xC2 && i + 1 < s.size() &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
          // C1 control characters
          const unsigned char d = static_cast<unsigned char>(s[++i]);
          out += "\\u{";
          out += hex[d >> 4];
          out += hex[d & 15];
          out += '}';
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) {
  std::size_t taken = 0;
  json root;
  Builder builder(root, taken);
  CountingIterator first{text.data(), &taken};
  CountingIterator last{text.data() + text.size(), &taken};
  bool ok = false;
  try {
    // With strict set to true, the whole input must be one value, which is how trailing bytes
    // become an error. The final false turns comment skipping off.
    ok = json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception&) {
    // A library exception raised instead of a parse_error call is reported as "expected value" at
    // the bytes read so far.
    return Result<json>::fail(std::string("expected value") + at_place(text, taken));
  }
  if (!ok) return Result<json>::fail(describe_failure(text, builder.failure()));
  return root;
}

// Any type without a case of its own, such as binary, is named "unit".
std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + plain_decimal(v.get<double>()) + "`";
    case json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unit";
  }
}

}  // namespace kelvo::provider
