/*
 * Formats one log line: a UTC timestamp with microseconds, a level name padded to five characters,
 * the target, and the message with some control bytes written as escapes. `append_line` puts these
 * together into a buffer the caller owns and does nothing else with it.
 */
#include <chrono>
#include <string>
#include <string_view>

#include "logger/format.hpp"

namespace vocalith::logger::detail {
namespace {

// Writes exactly `width` digits, zero-padded, and keeps only the lowest ones when the value is
// longer. `width` may be at most 10, the size of `buf`; for example 7 at width 2 gives "07".
void put_digits(std::string& out, unsigned value, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i, value /= 10) buf[i] = char('0' + value % 10);
  out.append(buf, width);
}

// The calendar is computed here rather than with gmtime_r, which takes glibc's time-zone lock.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // `floor`, not a cast, so that a time before the epoch still falls on the right day and gets a
  // time of day that is not negative.
  const auto us = floor<microseconds>(when);
  const auto day = floor<days>(us);
  const year_month_day date{day};
  const hh_mm_ss time{us - day};
  put_digits(out, unsigned(int(date.year())), 4);
  out += '-';
  put_digits(out, unsigned(date.month()), 2);
  out += '-';
  put_digits(out, unsigned(date.day()), 2);
  out += 'T';
  put_digits(out, unsigned(time.hours().count()), 2);
  out += ':';
  put_digits(out, unsigned(time.minutes().count()), 2);
  out += ':';
  put_digits(out, unsigned(time.seconds().count()), 2);
  out += '.';
  // The time of day is in microseconds here, so its subseconds take six digits.
  put_digits(out, unsigned(time.subseconds().count()), 6);
  out += 'Z';
}

// Indexed by the level's value. The names are padded to five characters so that the targets line
// up.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};

}  // namespace

void append_escaped(std::string& out, std::string_view message) {
  static constexpr char hex[] = "0123456789abcdef";
  // Unescaped bytes are copied a whole run at a time, not one by one.
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    const bool control = c == 0x1B || c == 0x07 || c == 0x08 || c == 0x0C || c == 0x7F;
    // U+0080..U+009F are the two bytes C2 80..C2 9F in UTF-8.
    const bool c1 = c == 0xC2 && i + 1 < message.size() &&
                    static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(message[i + 1]) <= 0x9F;
    if (!control && !c1) continue;
    out.append(message.substr(plain, i - plain));
    if (control) {
      const char esc[] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
      out.append(esc, sizeof esc);
    } else {
      const unsigned cp = static_cast<unsigned char>(message[++i]);
      const char esc[] = {'\\', 'u', '{', hex[cp >> 4], hex[cp & 0xF], '}'};
      out.append(esc, sizeof esc);
    }
    plain = i + 1;
  }
  out.append(message.substr(plain));
}

void append_line(std::string& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, std::string_view message) {
  append_timestamp(out, when);
  out += ' ';
  out += kLevelNames[static_cast<std::size_t>(level)];
  out += ' ';
  out += target;
  out += ": ";
  append_escaped(out, message);
  out += '\n';
}

}  // namespace vocalith::logger::detail
