#include "common/json_read.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/json_text.hpp"

namespace vocalith::json_text {
namespace {

using json = nlohmann::ordered_json;

bool is_high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool is_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The message text in UTF-8, with what the reader would refuse although the message can still
// be read mended: lone surrogates (raw, or as escapes in strings) become U+FFFD, numbers out of
// range 0. One pass, telling strings from the rest.
struct Utf8Text {
  std::string text;
  bool lone_surrogate = false;
  bool number_out_of_range = false;
};

Utf8Text to_utf8(std::u16string_view t) {
  Utf8Text r;
  const std::size_t n = t.size();
  r.text.reserve(n + n / 8 + 16);  // ASCII and some more; grown as needed
  const auto copy = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) r.text += char(t[k]);  // ASCII
  };
  // The code unit of a "\uXXXX" escape at `at`, or -1.
  const auto escaped = [&](std::size_t at) {
    if (at + 6 > n || t[at] != u'\\' || t[at + 1] != u'u') return -1;
    int unit = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const int digit = hex_value(t[k]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  };
  // Writes the code point at `i`; past it.
  const auto code_point = [&](std::size_t i) {
    const char16_t c = t[i];
    if (is_high(c) && i + 1 < n && is_low(t[i + 1])) {
      append_utf8(r.text, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(t[i + 1]) - 0xDC00));
      return i + 2;
    }
    if (is_surrogate(c)) {
      append_utf8(r.text, 0xFFFD);
      r.lone_surrogate = true;
    } else {
      append_utf8(r.text, c);
    }
    return i + 1;
  };
  // Writes the number at `i`; past it. Only an exponent or a long run of digits can reach past
  // a double.
  const auto number = [&](std::size_t i) {
    std::size_t j = i;
    bool exponent = false;
    for (; j < n; ++j) {
      const char16_t c = t[j];
      if (c == u'e' || c == u'E') exponent = true;
      else if (!is_digit(c) && c != u'-' && c != u'+' && c != u'.') break;
    }
    if (exponent || j - i > 300) {
      const std::string token(t.begin() + std::ptrdiff_t(i), t.begin() + std::ptrdiff_t(j));
      // Well-formed, so the reader refuses it only for its range.
      if (is_number(token) && !json::accept(token)) {
        r.text += '0';
        r.number_out_of_range = true;
        return j;
      }
    }
    copy(i, j);
    return j;
  };

  bool in_string = false;
  for (std::size_t i = 0; i < n;) {
    const char16_t c = t[i];
    if (c == u'"') {
      in_string = !in_string;
      r.text += '"';
      ++i;
    } else if (in_string && c == u'\\') {
      const int unit = escaped(i);
      if (unit < 0) {
        // A two-character escape ("\\u" is no \u escape), or one the reader refuses; what
        // follows the backslash is written as any other character.
        r.text += '\\';
        if (++i < n) i = code_point(i);
        continue;
      }
      if (is_high(char16_t(unit))) {
        const int next = escaped(i + 6);
        if (next >= 0 && is_low(char16_t(next))) {
          copy(i, i + 12);
          i += 12;
          continue;
        }
      }
      if (is_surrogate(char16_t(unit))) {
        r.text += "\\ufffd";
        r.lone_surrogate = true;
      } else {
        copy(i, i + 6);
      }
      i += 6;
    } else if (in_string && c < 0x80) {
      // The bulk of a long string, up to its end, an escape or other than ASCII.
      std::size_t j = i + 1;
      while (j < n && t[j] < 0x80 && t[j] != u'"' && t[j] != u'\\') ++j;
      copy(i, j);
      i = j;
    } else if (!in_string && (c == u'-' || is_digit(c))) {
      i = number(i);
    } else {
      i = code_point(i);
    }
  }
  return r;
}

// Builds the value from the reader's events as nlohmann's own builder does, but in linear time:
// members are appended without a search, equal keys merged once their object is complete, and
// no callback (with one, the library walks the parent again at every closing brace).
class Builder {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(json()); }
  bool boolean(bool b) { return put(json(b)); }
  bool number_integer(json::number_integer_t n) { return put(json(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return put(json(n)); }
  bool number_float(json::number_float_t d, const json::string_t&) { return put(json(d)); }
  bool string(json::string_t& s) { return put(json(std::move(s))); }
  bool binary(json::binary_t& b) { return put(json::binary(std::move(b))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(json::string_t& k) {
    if (skipped_ > 0) return true;
    auto& members = open_.back()->get_ref<json::object_t&>();
    append_new_member(members, std::move(k), json());
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    if (json* done = close()) merge_equal_keys(done->get_ref<json::object_t&>());
    return true;
  }
  bool end_array() {
    close();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  json take() { return std::move(root_); }
  bool too_deep() const { return too_deep_; }

 private:
  // Where the next value goes; null while skipping.
  json* put_place(json&& value) {
    if (skipped_ > 0) return nullptr;
    if (open_.empty()) return &(root_ = std::move(value));
    json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    return &(*member_ = std::move(value));
  }
  bool put(json&& value) {
    put_place(std::move(value));
    return true;
  }
  bool open(json&& container) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    if (open_.size() >= max_depth_) {
      too_deep_ = true;
      skipped_ = 1;
      // Left out whole, its member too.
      if (!open_.empty() && open_.back()->is_object()) open_.back()->get_ref<json::object_t&>().pop_back();
      return true;
    }
    // Open containers never move: their parents get no new element until they are closed.
    open_.push_back(put_place(std::move(container)));
    return true;
  }
  // The container just completed, or null while skipping.
  json* close() {
    if (skipped_ > 0) {
      --skipped_;
      return nullptr;
    }
    json* done = open_.back();
    open_.pop_back();
    return done;
  }
  // Of equal keys the last value counts, at the place of the first.
  static void merge_equal_keys(json::object_t& object) {
    auto& members = static_cast<json::object_t::Container&>(object);
    const std::size_t n = members.size();
    std::vector<bool> dropped;
    const auto merge = [&](std::size_t first, std::size_t later) {
      members[first].second = std::move(members[later].second);
      dropped.resize(n);
      dropped[later] = true;
    };
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
          if ((dropped.empty() || !dropped[j]) && members[j].first == members[i].first) {
            merge(j, i);
            break;
          }
    } else {
      std::unordered_map<std::string_view, std::size_t> first;
      first.reserve(n);
      for (std::size_t i = 0; i < n; ++i)
        if (auto [at, fresh] = first.try_emplace(members[i].first, i); !fresh) merge(at->second, i);
    }
    if (dropped.empty()) return;
    json::object_t kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      if (!dropped[i]) append_new_member(kept, members[i].first, std::move(members[i].second));
    object = std::move(kept);
  }

  const std::size_t max_depth_;
  json root_;
  std::vector<json*> open_;  // the containers being read, innermost last
  json* member_ = nullptr;   // the value of the member whose key came last
  std::size_t skipped_ = 0;  // containers open past the depth limit
  bool too_deep_ = false;
};

}  // namespace

void append_new_member(json::object_t& object, std::string key, json value) {
  static_cast<json::object_t::Container&>(object).emplace_back(std::move(key), std::move(value));
}

ReadMessage read_message(std::u16string_view text, std::size_t max_depth) {
  ReadMessage read;
  const Utf8Text utf8 = to_utf8(text);
  read.lone_surrogate = utf8.lone_surrogate;
  read.number_out_of_range = utf8.number_out_of_range;
  Builder builder(max_depth);
  if (json::sax_parse(utf8.text, &builder)) {
    read.value = builder.take();
    read.too_deep = builder.too_deep();
  } else {
    read.value = json(json::value_t::discarded);
  }
  return read;
}

}  // namespace vocalith::json_text
