/*
 * Turns JSON values and raw UTF-8 into text for messages and files: compact JSON, shortest float
 * forms, and the quoted found-value wording of type refusals, plus a UTF-8 check. The lenient
 * decoder next_code_point is shared by quote_found, write_string and valid_utf8, so all of them
 * treat ill-formed bytes the same way. dump_to walks a value recursively, writing strings through
 * write_string and floats through format_float. describe_found uses format_float and quote_found.
 * Nothing is shared between calls, so every function may run on any thread.
 */
#include "common/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace vocalith::json_text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i` and moves past it. An ill-formed sequence gives U+FFFD and
// moves past its maximal valid prefix (at least one byte), as lossy UTF-8 decoders do.
char32_t next_code_point(std::string_view s, std::size_t& i, bool& ok) {
  // Callers must keep i below s.size(); only the continuation bytes are bounds-checked below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  ok = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need;
  // These bounds reject overlong forms (E0 needs A0..BF, F0 needs 90..BF), surrogates (ED stops at
  // 9F) and values past U+10FFFF (F4 stops at 8F).
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  // Leads C0 and C1 (always overlong), F5 and above, and stray continuation bytes all fall to the
  // else branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    ok = false;
    return kReplacement;
  }
  std::size_t k = i + 1;
  for (std::size_t n = 0; n < need; ++n, ++k) {
    const unsigned char lower = n == 0 ? lo : 0x80, upper = n == 0 ? hi : 0xBF;
    if (k >= s.size() || byte(k) < lower || byte(k) > upper) {
      // Skips the lead and the continuation bytes already accepted, but not the offending byte,
      // which is decoded again as a new start. For "\xE2\x82A", the 'A' fails at n=1, i advances
      // by 2, and 'A' is read next.
      i = k;
      ok = false;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  i = k;
  return cp;
}

// Shortest text that reads back as `d`, always with a decimal point or an exponent:
// 7.0, 1.5, 0.001234, 1e21, 1.5e-7.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(d)) out += '-', d = -d;
  if (d == 0) return out + "0.0";

  char buf[64];
  // Scientific form without a precision gives the shortest digits that round-trip, for example
  // "1.234e-03" for 0.001234.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // d.ddde±XX
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars takes a minus sign but not a plus, so a '+' after the 'e' is stepped over.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);

  const int length = static_cast<int>(digits.size());
  // For 0.001234, exp10 is -3, so kk is -2. The third branch then writes "0." followed by "00" and
  // "1234".
  const int kk = exp10 + 1;  // 10^(kk-1) <= d < 10^kk
  const int k = kk - length;
  // For 7.0, the text is "7e+00", so digits is "7", kk is 1 and k is 0, giving "7.0". For 1.5, k
  // is -1, so the second branch splits "15" into "1.5".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// A string as a debugging view shows it: quoted, with backslash escapes for the quote, the
// backslash and unprintable controls.
std::string quote_found(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    bool ok;
    const char32_t cp = next_code_point(s, i, ok);
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

void dump_to(std::string& out, const nlohmann::ordered_json& value) {
  using V = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case V::null:
    case V::discarded:
    case V::binary:  // never produced by the reader
      out += "null";
      break;
    case V::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case V::number_integer:
      out += fmt::format("{}", value.get<std::int64_t>());
      break;
    case V::number_unsigned:
      out += fmt::format("{}", value.get<std::uint64_t>());
      break;
    case V::number_float: {
      const double d = value.get<double>();
      // JSON has no text for NaN or infinity, so those values are written as null.
      out += std::isfinite(d) ? format_float(d) : "null";
      break;
    }
    case V::string:
      write_string(out, value.get_ref<const std::string&>());
      break;
    case V::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        dump_to(out, element);
      }
      out += ']';
      break;
    }
    case V::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        dump_to(out, member);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// The thresholds pick a length from 1 to 4 bytes. U+FFFD, for example, becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string describe_found(const nlohmann::ordered_json& value) {
  using V = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case V::null:
    case V::discarded:
      return "null";
    case V::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case V::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case V::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case V::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case V::string:
      return "string " + quote_found(value.get_ref<const std::string&>());
    case V::array:
      return "sequence";
    case V::object:
      return "map";
    case V::binary:
      return "byte array";
  }
  return "null";
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // A well-formed multi-byte sequence is copied unchanged. Each ill-formed piece becomes EF BF
    // BD, so the output is valid UTF-8 whatever the input was.
    if (b >= 0x80) {
      bool ok;
      const std::size_t start = i;
      const char32_t cp = next_code_point(text, i, ok);
      if (ok) out.append(text.substr(start, i - start));
      else append_utf8(out, cp);
      continue;
    }
    ++i;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20) out += fmt::format("\\u{:04x}", b);
        else out += static_cast<char>(b);
    }
  }
  out += '"';
}

std::string invalid_type(const nlohmann::ordered_json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}

std::string dump(const nlohmann::ordered_json& value) {
  std::string out;
  dump_to(out, value);
  return out;
}

// ASCII is stepped over directly. The first ill-formed sequence ends the scan, and an empty text
// is valid.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    bool ok;
    next_code_point(text, i, ok);
    if (!ok) return false;
  }
  return true;
}

}  // namespace vocalith::json_text
