// The reader of the configuration file's text. It decodes the record straight from the text, in
// the order written, so that it can say where reading stopped and refuse exactly as the record's
// rules require; nlohmann's parser gives neither.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <locale.h>

#include "common/ascii.hpp"
#include "common/json_text.hpp"
#include "config/config.hpp"

namespace vocalith {
namespace {

using json = nlohmann::ordered_json;
template <class T>
using Parsed = tl::expected<T, JsonError>;

// The syntax refusals; each one has a fixed message in `text_of`.
enum class Code {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  ControlCharacter,
  KeyMustBeString,
  LoneSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
};

std::string_view text_of(Code code) {
  switch (code) {
    case Code::EofList: return "EOF while parsing a list";
    case Code::EofObject: return "EOF while parsing an object";
    case Code::EofString: return "EOF while parsing a string";
    case Code::EofValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedIdent: return "expected ident";
    case Code::ExpectedValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::ControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeString: return "key must be a string";
    case Code::LoneSurrogate: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// Evaluates the step once and returns its refusal from the enclosing function. Any value it yields
// is dropped, so use it only for steps read for their effect on the position.
#define VOCALITH_TRY(expr)                                          \
  do {                                                              \
    if (auto vocalith_try_ = (expr); !vocalith_try_)                \
      return tl::unexpected(std::move(vocalith_try_.error()));      \
  } while (0)

// Takes an int so that -1 (end of text) and 0 (`peek_or_null` at the end) are never digits.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The number's value whatever the process's locale says a decimal point is.
double c_strtod(const std::string& text) {
  // Made once, on the first call. With the "C" locale, '.' is always the decimal point, whatever
  // locale the process has set.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

// Positions: `line` is 1-based; `column` counts the bytes of the line up to and including the
// last one read (0 when nothing of the line has been read). A refusal made while looking at a
// byte ("peek") counts that byte as read.
class Reader {
 public:
  // Only a view is held: the text must outlive the reader.
  explicit Reader(std::string_view text) : s_(text) {}

  Parsed<Config> config() {
    const int c = whitespace();
    if (c < 0) return tl::unexpected(peek_error(Code::EofValue));
    Parsed<Config> value;
    if (c == '[') {
      eat();
      // The first element begins right after the '['; `next_element` checks for it.
      value = sequence();
      // The close is looked for even after a refusal: it moves the position the refusal reports.
      auto end = end_sequence();
      if (value && !end) value = tl::unexpected(std::move(end.error()));
    } else if (c == '{') {
      eat();
      value = members();
      auto end = end_members();
      if (value && !end) value = tl::unexpected(std::move(end.error()));
    } else {
      return tl::unexpected(peek_invalid_type(Config::describe_expected()));
    }
    if (!value) return tl::unexpected(fix(std::move(value.error())));
    if (whitespace() >= 0) return tl::unexpected(peek_error(Code::TrailingCharacters));
    return value;
  }

 private:
  std::string_view s_;
  // The index of the next unread byte; it never goes past `s_.size()`.
  std::size_t i_ = 0;

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  // Returns 0 instead of -1 at the end, so the end matches none of the bytes the number code
  // compares against.
  int peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
  void eat() { ++i_; }
  int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }
  int next_or_null() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0; }

  // Skips only JSON's four whitespace bytes and returns the first other byte, or -1 at the end.
  int whitespace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    return peek();
  }

  void place(JsonError& e, std::size_t index) const {
    const std::string_view read = s_.substr(0, index);
    const std::size_t last_newline = read.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    e.line = 1;
    for (std::size_t k = 0; k < line_start; ++k) e.line += s_[k] == '\n';
    e.column = index - line_start;
  }
  // Places the refusal after the bytes already consumed.
  JsonError error(Code code) const {
    JsonError e{std::string(text_of(code))};
    place(e, i_);
    return e;
  }
  JsonError peek_error(Code code) const {
    JsonError e{std::string(text_of(code))};
    // Counts the looked-at byte as read, but not past the end, so at the end the position stays on
    // the last byte.
    place(e, std::min(s_.size(), i_ + 1));
    return e;
  }
  // A refusal of the record's rules carries no position of its own: it gets the current one.
  JsonError fix(JsonError e) const {
    if (e.line == 0) place(e, i_);
    return e;
  }

  // The keyword's remaining letters; its first byte was eaten by the caller. The first byte that
  // differs is counted as read.
  Parsed<void> ident(std::string_view rest) {
    for (char expected : rest) {
      const int c = next();
      if (c < 0) return tl::unexpected(error(Code::EofValue));
      if (c != static_cast<unsigned char>(expected)) return tl::unexpected(error(Code::ExpectedIdent));
    }
    return {};
  }

  // After the opening quote. `out` may be null to skip the string.
  Parsed<void> string(std::string* out) {
    // Each turn copies one run of ordinary bytes in a single append, then handles the byte that
    // stopped the run.
    for (;;) {
      const std::size_t start = i_;
      while (i_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        // The run ends at a quote, a backslash or a byte below 0x20. Bytes from 0x80 up are copied
        // as they are, with no UTF-8 check.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ == s_.size()) return tl::unexpected(error(Code::EofString));
      if (out) out->append(s_.substr(start, i_ - start));
      // This byte is the quote, the backslash or a control byte; it is consumed before any
      // refusal, so the column includes it.
      const char c = s_[i_++];
      if (c == '"') return {};
      if (c != '\\') return tl::unexpected(error(Code::ControlCharacter));
      VOCALITH_TRY(escape(out));
    }
  }

  Parsed<void> escape(std::string* out) {
    const int c = next();
    if (c < 0) return tl::unexpected(error(Code::EofString));
    char plain;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      // Returns at once, because the code point is appended there.
      case 'u': return unicode_escape(out);
      default: return tl::unexpected(error(Code::InvalidEscape));
    }
    if (out) *out += plain;
    return {};
  }

  Parsed<std::uint32_t> hex4() {
    // With fewer than four bytes left, the position moves to the end, so the refusal points at the
    // last byte.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return tl::unexpected(error(Code::EofString));
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_value(static_cast<unsigned char>(s_[i_++]));
      // Reported after the bad digit, which `i_++` has already consumed.
      if (v < 0) return tl::unexpected(error(Code::InvalidEscape));
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return n;
  }

  Parsed<void> unicode_escape(std::string* out) {
    auto first = hex4();
    if (!first) return tl::unexpected(std::move(first.error()));
    std::uint32_t cp = *first;
    // A trailing (low) surrogate may not come first.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return tl::unexpected(error(Code::LoneSurrogate));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        const int c = peek();
        if (c < 0) return tl::unexpected(error(Code::EofString));
        if (c != expected) return tl::unexpected(error(Code::UnexpectedEndOfHexEscape));
        eat();
      }
      auto second = hex4();
      if (!second) return tl::unexpected(std::move(second.error()));
      if (*second < 0xDC00 || *second > 0xDFFF) return tl::unexpected(error(Code::LoneSurrogate));
      // For example, D83D DE00 gives ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600.
      cp = (((cp - 0xD800) << 10) | (*second - 0xDC00)) + 0x10000;
    }
    if (out) json_text::append_utf8(*out, static_cast<char32_t>(cp));
    return {};
  }

  // A number whose value is wanted, from its first digit (a minus sign already read).
  Parsed<json> number(bool positive) {
    const std::size_t start = i_;
    const int first = next();
    if (first < 0) return tl::unexpected(error(Code::EofValue));
    std::uint64_t significand = 0;
    bool overflowed = false, nonzero = false;
    const auto digit = [&](int c) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      nonzero = nonzero || d != 0;
      // The guard is the exact uint64 limit: 18446744073709551615 still fits, but one more makes
      // `overflowed` true and the number is then read as a double.
      if (overflowed || significand > (UINT64_MAX - d) / 10) overflowed = true;
      else significand = significand * 10 + d;
    };
    if (first == '0') {
      // A leading zero followed by a digit, such as "01", is refused.
      if (is_digit(peek_or_null())) return tl::unexpected(peek_error(Code::InvalidNumber));
    } else if (is_digit(first)) {
      digit(first);
      while (is_digit(peek_or_null())) digit(next());
    } else {
      return tl::unexpected(error(Code::InvalidNumber));
    }
    bool is_float = overflowed;
    if (peek_or_null() == '.') {
      is_float = true;
      eat();
      bool any = false;
      while (is_digit(peek_or_null())) {
        if (next() != '0') nonzero = true;
        any = true;
      }
      // Given "1.": at the end of text this is an EOF refusal, otherwise an invalid number.
      if (!any) return tl::unexpected(peek_error(peek() < 0 ? Code::EofValue : Code::InvalidNumber));
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      is_float = true;
      eat();
      bool positive_exp = true;
      // After the sign, `positive_exp` is false only for '-'.
      if (peek_or_null() == '+' || peek_or_null() == '-') positive_exp = next() == '+';
      const int c = next();
      if (c < 0) return tl::unexpected(error(Code::EofValue));
      if (!is_digit(c)) return tl::unexpected(error(Code::InvalidNumber));
      std::int32_t exp = c - '0';
      while (is_digit(peek_or_null())) {
        const int d = next() - '0';
        // An exponent past INT32_MAX: with a nonzero significand and a positive sign the number is
        // out of range; otherwise the value is zero and the remaining digits are skipped.
        if (exp > (INT32_MAX - d) / 10) {
          if (nonzero && positive_exp) return tl::unexpected(error(Code::NumberOutOfRange));
          while (is_digit(peek_or_null())) eat();
          return json(positive ? 0.0 : -0.0);
        }
        exp = exp * 10 + d;
      }
    }
    if (!is_float) {
      if (positive) return json(significand);
      // "-0" is kept as -0.0, because a signed integer has no negative zero.
      if (significand == 0) return json(-0.0);
      // Values down to -2^63 fit in int64. The unsigned negation wraps, so 2^63 becomes INT64_MIN.
      // For example "-9223372036854775809" falls through to a double.
      if (significand <= std::uint64_t{1} << 63) return json(static_cast<std::int64_t>(0 - significand));
      return json(-static_cast<double>(significand));
    }
    // The text starts after any minus sign, so the sign is applied afterwards. Only infinity is
    // refused; a value too small for a double is not.
    const double value = c_strtod(std::string(s_.substr(start, i_ - start)));
    if (std::isinf(value)) return tl::unexpected(error(Code::NumberOutOfRange));
    return json(positive ? value : -value);
  }

  // The refusal of a value of the wrong kind, read whole so that it can be named.
  JsonError peek_invalid_type(std::string_view expected) {
    json found;
    switch (peek_or_null()) {
      case 'n':
        eat();
        if (auto r = ident("ull"); !r) return r.error();
        break;
      case 't':
        eat();
        if (auto r = ident("rue"); !r) return r.error();
        found = true;
        break;
      case 'f':
        eat();
        if (auto r = ident("alse"); !r) return r.error();
        found = false;
        break;
      case '-': {
        eat();
        auto n = number(false);
        if (!n) return n.error();
        found = std::move(*n);
        break;
      }
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        auto n = number(true);
        if (!n) return n.error();
        found = std::move(*n);
        break;
      }
      case '"': {
        eat();
        std::string text;
        if (auto r = string(&text); !r) return r.error();
        found = std::move(text);
        break;
      }
      case '[': found = json::array(); break;
      case '{': found = json::object(); break;
      default: return peek_error(Code::ExpectedValue);
    }
    // `fix` places the message at the current position, because the type refusal carries none.
    return fix(JsonError{json_text::invalid_type(found, expected)});
  }

  Parsed<void> colon() {
    const int c = whitespace();
    if (c == ':') {
      eat();
      return {};
    }
    // At the end of text this is reported as an unfinished object.
    return tl::unexpected(peek_error(c < 0 ? Code::EofObject : Code::ExpectedColon));
  }

  Parsed<std::string> device() {
    const int c = whitespace();
    if (c < 0) return tl::unexpected(peek_error(Code::EofValue));
    // A value of another kind gets the type refusal for "a string", not a syntax refusal.
    if (c != '"') return tl::unexpected(peek_invalid_type("a string"));
    eat();
    std::string text;
    VOCALITH_TRY(string(&text));
    return text;
  }

  Parsed<Model> model_name() {
    const int c = whitespace();
    if (c < 0) return tl::unexpected(peek_error(Code::EofValue));
    if (c != '"') return tl::unexpected(peek_invalid_type(Model::describe_expected()));
    eat();
    std::string text;
    VOCALITH_TRY(string(&text));
    auto model = Model::from_name(text);
    // An unknown name carries no position; `fix` places it just after the closing quote.
    if (!model) return tl::unexpected(fix(std::move(model.error())));
    return model;
  }

  Parsed<void> unit() {
    const int c = whitespace();
    if (c < 0) return tl::unexpected(peek_error(Code::EofValue));
    // Only null is accepted; anything else is named in a "unit" type refusal.
    if (c != 'n') return tl::unexpected(peek_invalid_type("unit"));
    eat();
    return ident("ull");
  }

  // A model as its name, or as an object of one member holding null.
  Parsed<Model> model() {
    int c = whitespace();
    if (c == '"') return model_name();
    // Any value that is neither a string nor an object is refused as "expected value", not as a
    // wrong type.
    if (c != '{') return tl::unexpected(peek_error(c < 0 ? Code::EofValue : Code::ExpectedValue));
    eat();
    auto model = model_name();
    if (!model) return model;
    VOCALITH_TRY(colon());
    VOCALITH_TRY(unit());
    c = whitespace();
    if (c == '}') {
      eat();
      return model;
    }
    // A second member or any other byte before '}' is refused; the position is placed before that
    // byte.
    return tl::unexpected(error(c < 0 ? Code::EofObject : Code::ExpectedValue));
  }

  // Before the next element of a list: true when there is one (at its first byte).
  Parsed<bool> next_element(bool& first) {
    int c = whitespace();
    // ']' is left unread for `end_sequence` to consume.
    if (c == ']') return false;
    if (c == ',' && !first) {
      eat();
      c = whitespace();
    } else if (c >= 0) {
      if (!first) return tl::unexpected(peek_error(Code::ExpectedListCommaOrEnd));
      first = false;
    } else {
      return tl::unexpected(peek_error(Code::EofList));
    }
    // For example `["GPU",]` is refused here as a trailing comma.
    if (c == ']') return tl::unexpected(peek_error(Code::TrailingComma));
    if (c < 0) return tl::unexpected(peek_error(Code::EofValue));
    return true;
  }

  // Exactly two elements, in order: the device, then the model. With fewer, the length refusal
  // carries no position and `config` places it. With more, `end_sequence` refuses the extra one.
  Parsed<Config> sequence() {
    bool first = true;
    auto more = next_element(first);
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!*more) return tl::unexpected(JsonError{"invalid length 0, expected struct Config with 2 elements"});
    auto dev = device();
    if (!dev) return tl::unexpected(std::move(dev.error()));
    more = next_element(first);
    if (!more) return tl::unexpected(std::move(more.error()));
    if (!*more) return tl::unexpected(JsonError{"invalid length 1, expected struct Config with 2 elements"});
    auto m = model();
    if (!m) return tl::unexpected(std::move(m.error()));
    return Config{std::move(*dev), *m};
  }

  Parsed<void> end_sequence() {
    int c = whitespace();
    if (c == ']') {
      eat();
      return {};
    }
    if (c == ',') {
      eat();
      c = whitespace();
      // For example `["GPU","Tiny",]` gives a trailing comma and `["GPU","Tiny",1]` gives trailing
      // characters at the '1'.
      return tl::unexpected(peek_error(c == ']' ? Code::TrailingComma : Code::TrailingCharacters));
    }
    return tl::unexpected(peek_error(c < 0 ? Code::EofList : Code::TrailingCharacters));
  }

  // Keys may come in any order, and the values of unknown keys are skipped. A duplicate known key
  // is refused before its value is read. A missing field is refused only after the closing '}' has
  // been seen, and that brace is left for `end_members` to consume.
  Parsed<Config> members() {
    std::optional<std::string> dev;
    std::optional<Model> mod;
    bool first = true;
    for (;;) {
      int c = whitespace();
      if (c == '}') break;
      if (c == ',' && !first) {
        eat();
        c = whitespace();
      } else if (c >= 0) {
        if (!first) return tl::unexpected(peek_error(Code::ExpectedObjectCommaOrEnd));
        first = false;
      } else {
        return tl::unexpected(peek_error(Code::EofObject));
      }
      if (c == '}') return tl::unexpected(peek_error(Code::TrailingComma));
      if (c < 0) return tl::unexpected(peek_error(Code::EofValue));
      // Only strings may be keys; for example `{1:2}` is refused at the '1'.
      if (c != '"') return tl::unexpected(peek_error(Code::KeyMustBeString));
      eat();
      std::string key;
      VOCALITH_TRY(string(&key));
      if (key == "device") {
        if (dev) return tl::unexpected(JsonError{"duplicate field `device`"});
        VOCALITH_TRY(colon());
        auto d = device();
        if (!d) return tl::unexpected(std::move(d.error()));
        dev = std::move(*d);
      } else if (key == "model") {
        if (mod) return tl::unexpected(JsonError{"duplicate field `model`"});
        VOCALITH_TRY(colon());
        auto m = model();
        if (!m) return tl::unexpected(std::move(m.error()));
        mod = *m;
      } else {
        VOCALITH_TRY(colon());
        VOCALITH_TRY(skip_value());
      }
    }
    if (!dev) return tl::unexpected(JsonError{"missing field `device`"});
    if (!mod) return tl::unexpected(JsonError{"missing field `model`"});
    return Config{std::move(*dev), *mod};
  }

  Parsed<void> end_members() {
    const int c = whitespace();
    if (c == '}') {
      eat();
      return {};
    }
    // Reached only after an earlier refusal, since `members` returns a value only when it stands
    // at '}'.
    if (c == ',') return tl::unexpected(peek_error(Code::TrailingComma));
    return tl::unexpected(peek_error(c < 0 ? Code::EofObject : Code::TrailingCharacters));
  }

  // The same grammar as `number`, but no value is kept; the caller has already eaten any minus
  // sign. Here the end of text reads as 0, so it is refused as an invalid number, where `number`
  // reports EOF.
  Parsed<void> skip_number() {
    const int first = next_or_null();
    if (first == '0') {
      if (is_digit(peek_or_null())) return tl::unexpected(peek_error(Code::InvalidNumber));
    } else if (first >= '1' && first <= '9') {
      while (is_digit(peek_or_null())) eat();
    } else {
      return tl::unexpected(error(Code::InvalidNumber));
    }
    if (peek_or_null() == '.') {
      eat();
      bool any = false;
      while (is_digit(peek_or_null())) eat(), any = true;
      if (!any) return tl::unexpected(peek_error(Code::InvalidNumber));
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      eat();
      if (peek_or_null() == '+' || peek_or_null() == '-') eat();
      if (!is_digit(next_or_null())) return tl::unexpected(error(Code::InvalidNumber));
      while (is_digit(peek_or_null())) eat();
    }
    return {};
  }

  // Reads a value of any depth without keeping it; the open lists and objects are kept on a
  // stack of our own, so that no nesting can exhaust the call stack.
  Parsed<void> skip_value() {
    // Each open list or object is one byte here, so nesting depth costs only string space and no
    // call stack.
    std::string open;  // enclosing '[' / '{', innermost last
    for (;;) {
      int c = whitespace();
      if (c < 0) return tl::unexpected(peek_error(Code::EofValue));
      switch (c) {
        case 'n': eat(); VOCALITH_TRY(ident("ull")); break;
        case 't': eat(); VOCALITH_TRY(ident("rue")); break;
        case 'f': eat(); VOCALITH_TRY(ident("alse")); break;
        case '-': eat(); VOCALITH_TRY(skip_number()); break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
          VOCALITH_TRY(skip_number());
          break;
        case '"': eat(); VOCALITH_TRY(string(nullptr)); break;
        case '[':
        case '{':
          eat();
          open += static_cast<char>(c);
          break;
        default: return tl::unexpected(peek_error(Code::ExpectedValue));
      }
      // After a value (or an opening bracket): close what ends here, then expect the next one.
      bool after_value = c != '[' && c != '{';
      // A scalar that is not inside any list or object is the whole value.
      if (after_value && open.empty()) return {};
      for (;;) {
        c = whitespace();
        // `open` is never empty here: either a value sits inside an open frame, or a bracket was
        // just pushed.
        const char frame = open.back();
        // A comma is taken only after a value, so "[," is refused.
        if (c == ',' && after_value) {
          eat();
          break;
        }
        // A close is accepted right after its opening bracket too, so "[]" and "{}" pass. A closed
        // frame counts as a value of the frame around it.
        if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
          eat();
          open.pop_back();
          if (open.empty()) return {};
          after_value = true;
          continue;
        }
        if (c < 0) return tl::unexpected(peek_error(frame == '[' ? Code::EofList : Code::EofObject));
        if (after_value)
          return tl::unexpected(
              peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd));
        // Right after an opening bracket: the outer loop reads its first element. A mismatched
        // close, such as "[}", is refused there as "expected value".
        break;
      }
      // Every member of an object starts with a string key and a colon; the outer loop then reads
      // its value.
      if (open.back() == '{') {
        c = whitespace();
        if (c != '"') return tl::unexpected(peek_error(c < 0 ? Code::EofObject : Code::KeyMustBeString));
        eat();
        VOCALITH_TRY(string(nullptr));
        VOCALITH_TRY(colon());
      }
    }
  }
};

}  // namespace

// Each call reads with a new `Reader`, so nothing is kept from one call to the next.
tl::expected<Config, JsonError> Config::parse_json(std::string_view text) { return Reader(text).config(); }

}  // namespace vocalith
