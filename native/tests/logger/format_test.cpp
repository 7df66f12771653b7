/*
 * Checks the logger's parts one at a time: the layout of a line (a UTC stamp to the microsecond,
 * then a level padded to five columns), the escaping of message bytes, how the filter variable
 * becomes per-target levels, the UTF-8 check, and the LogWriter that writes to a shared, locked
 * descriptor. The line tests build each line in a fresh string, so they compare whole lines,
 * trailing line feed included. The last test needs this process to have run no init, since the
 * logger is process-wide.
 */
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/format.hpp"
#include "logger/logger.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_env.hpp"

namespace vocalith::logger {
namespace {

using namespace std::chrono;
using detail::append_escaped;
using detail::append_line;
using detail::filter_from_variable;

// Formats one line into an empty string, so a test sees exactly the bytes append_line appends,
// final line feed included.
std::string line(system_clock::time_point when, Level level, std::string_view target, std::string_view message) {
  std::string out;
  append_line(out, when, level, target, message);
  return out;
}

// Adds a time of day to a calendar day; duration_cast to the clock's own period cuts off any finer
// part rather than rounding it.
system_clock::time_point at(sys_days day, nanoseconds since_midnight) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + since_midnight));
}

// Six fractional digits are kept: 30s + 123456789ns prints as 30.123456, with the last three
// digits cut. " INFO" is padded to five columns, which gives two spaces after the Z.
TEST(LogLine, Form) {
  const auto when = at(2025y / June / 1, 8h + 15min + 30s + 123456789ns);
  EXPECT_EQ("2025-06-01T08:15:30.123456Z  INFO vocalith::command: task created: /home/a.wav\n",
            line(when, Level::Info, kCommand, "task created: /home/a.wav"));
}

// Every level takes exactly five columns, so the stamp and the space after it always fill the
// first 28 characters. The init tests rely on this when they strip stamps with substr(28).
TEST(LogLine, LevelsRightAlignedInFive) {
  const auto when = at(2025y / June / 1, 0ns);
  const std::pair<Level, std::string> cases[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
      {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
  };
  for (const auto& [level, text] : cases)
    EXPECT_EQ("2025-06-01T00:00:00.000000Z " + text + " qt: m\n", line(when, level, "qt", "m"));
}

// Cases: the epoch itself, a single microsecond, a leap day with 999999999ns cut to .999999, and
// 40ms written as .040000.
TEST(LogLine, TimeStamps) {
  const struct {
    system_clock::time_point when;
    std::string stamp;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {at(2000y / January / 1, 1us), "2000-01-01T00:00:00.000001Z"},
      // Finer than a microsecond is dropped, never rounded up.
      {at(2024y / February / 29, 23h + 59min + 59s + 999999999ns), "2024-02-29T23:59:59.999999Z"},
      {at(2025y / December / 31, 9h + 5min + 7s + 40ms), "2025-12-31T09:05:07.040000Z"},
  };
  // The level and target stay fixed, so only the stamp differs between cases.
  for (const auto& c : cases) EXPECT_EQ(c.stamp + " ERROR t: x\n", line(c.when, Level::Error, "t", "x"));
}

TEST(LogLine, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\x1b[31mb", "a\\x1b[31mb"},
      {"\x07", "\\x07"},
      {"\x08", "\\x08"},
      {"\x0c", "\\x0c"},
      {"\x7f", "\\x7f"},
      {"x\xc2\x80y", "x\\u{80}y"},
      {"\xc2\x85\xc2\x9f", "\\u{85}\\u{9f}"},
      // Unchanged: tab, CR, LF, other controls, U+00A0 and later, bytes that aren't UTF-8.
      {"a\tb\rc\nd", "a\tb\rc\nd"},
      {std::string("\x00\x01\x0b\x1f", 4), std::string("\x00\x01\x0b\x1f", 4)},
      {"\xc2\xa0 \xc3\xa9 \xe2\x82\xac", "\xc2\xa0 \xc3\xa9 \xe2\x82\xac"},
      {"\xc2", "\xc2"},
      {"\x9f\xc2\x7f", "\x9f\xc2\\x7f"},
      {"", ""},
  };
  for (const auto& [message, written] : cases) {
    // out starts as "<" to check that append_escaped adds after what is already there instead of
    // replacing it.
    std::string out = "<";
    append_escaped(out, message);
    EXPECT_EQ("<" + written, out) << "message: " << ::testing::PrintToString(message);
  }
}

// A line feed inside the message is written raw, so one call can fill two lines of the file; the
// formatter adds only the final line feed.
TEST(LogLine, LineFeedInMessageContinuesOnNextLine) {
  EXPECT_EQ("1970-01-01T00:00:00.000000Z  WARN vocalith: first\nsecond \\x1b\n",
            line(system_clock::time_point{}, Level::Warn, kMain, "first\nsecond \x1b"));
}

// One question put to a filter: a level and a target, and whether enabled must answer true.
struct Probe {
  Level level;
  std::string_view target;
  bool passes;
};

// Unset means info for every target. A value that isn't UTF-8, or has any directive that doesn't
// parse, falls back to info as a whole. A value that is set but holds no directives, or says
// "off", lets nothing pass.
TEST(LogFilter, FromVariable) {
  const struct {
    std::optional<std::string> value;  // nullopt: not set
    std::vector<Probe> probes;
  } cases[] = {
      {std::nullopt,
       {{Level::Trace, "vocalith", false}, {Level::Debug, "vocalith::task", false}, {Level::Info, "vocalith", true},
        {Level::Warn, "qt", true}, {Level::Error, "vocalith::command", true}, {Level::Debug, "qt", false}}},
      // Not UTF-8, or a directive that doesn't parse: "info", whatever the rest says.
      {"debug,\xff", {{Level::Debug, "vocalith", false}, {Level::Info, "vocalith", true}}},
      {"debug,vocalith=loud", {{Level::Debug, "qt", false}, {Level::Info, "qt", true}}},
      {"trace,=debug", {{Level::Trace, "vocalith", false}, {Level::Info, "vocalith", true}}},
      {"trace,vocalith=", {{Level::Debug, "vocalith", false}, {Level::Info, "vocalith", true}}},
      {"vocalith=debug=x", {{Level::Debug, "vocalith", false}, {Level::Info, "qt", true}}},
      {"vocalith", {{Level::Trace, "vocalith", false}, {Level::Info, "vocalith", true}}},
      // Set but empty: no directive, nothing passes.
      {"", {{Level::Error, "vocalith", false}, {Level::Error, "qt", false}}},
      {" , ", {{Level::Error, "vocalith", false}}},
      {"off", {{Level::Error, "vocalith", false}}},
      // A bare level covers every target; any case.
      {"debug", {{Level::Debug, "qt", true}, {Level::Debug, "vocalith::task", true}, {Level::Trace, "qt", false}}},
      {"TRACE", {{Level::Trace, "anything", true}}},
      {"Warn", {{Level::Info, "vocalith", false}, {Level::Warn, "vocalith", true}}},
      // A directive covers its target and the targets under it, not names that merely begin alike.
      {"vocalith=debug",
       {{Level::Debug, "vocalith", true}, {Level::Debug, "vocalith::command", true}, {Level::Trace, "vocalith", false},
        {Level::Error, "vocalithx", false}, {Level::Error, "qt", false}}},
      {"warn,vocalith::task=trace",
       {{Level::Trace, "vocalith::task", true}, {Level::Trace, "vocalith::task::sub", true},
        {Level::Trace, "vocalith::taskx", false}, {Level::Warn, "vocalith::taskx", true},
        {Level::Info, "vocalith", false}, {Level::Warn, "qt", true}}},
      // The most specific directive wins, in whichever order they come.
      {"vocalith=debug,vocalith::task=error",
       {{Level::Warn, "vocalith::task", false}, {Level::Error, "vocalith::task", true},
        {Level::Debug, "vocalith::command", true}}},
      {"vocalith::task=error,vocalith=debug",
       {{Level::Warn, "vocalith::task", false}, {Level::Debug, "vocalith::command", true}}},
      {"vocalith=off,info", {{Level::Error, "vocalith::task", false}, {Level::Info, "qt", true}}},
      // Of two directives for the same target the later one counts.
      {"info,warn", {{Level::Info, "qt", false}, {Level::Warn, "qt", true}}},
      {"qt=error,qt=debug", {{Level::Debug, "qt", true}}},
      // Spaces around directives and their parts.
      {" vocalith = debug , warn ", {{Level::Debug, "vocalith::utils", true}, {Level::Info, "qt", false}}},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an unset variable, which is a different case from the empty
    // string.
    const auto filter = filter_from_variable(c.value ? c.value->c_str() : nullptr);
    for (const auto& p : c.probes)
      EXPECT_EQ(p.passes, filter.enabled(p.level, p.target))
          << "VOCALITH_LOG=" << (c.value ? ::testing::PrintToString(*c.value) : "(unset)") << " level "
          << int(p.level) << " target " << p.target;
  }
}

// The empty string is valid. A single stray byte anywhere makes the whole text invalid, as "a\x80"
// shows.
TEST(LogFilter, ValidUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},           {"info", true},        {"\xc3\xa9", true},         {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true}, {"\xff", false}, {"\xc3", false},            {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},    {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"a\x80", false},
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(valid, detail::valid_utf8(text)) << ::testing::PrintToString(text);
}

// Opens a fresh file for writing and wraps the descriptor in the shared, locked LogFile that
// LogWriter takes. EXPECT_GE only records a failure, so the writer still receives the descriptor
// when open fails.
SharedLogFile open_file(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  return std::make_shared<Locked<LogFile>>(fd);
}

TEST(LogWriter, WritesTheBytesItIsGiven) {
  testing::TempEnv env;
  const auto path = env.root() / "w.log";
  // write returns how many bytes it wrote: four for each of these lines.
  LogWriter writer(open_file(path.c_str()));
  EXPECT_EQ(std::size_t(4), writer.write("one\n").value());
  EXPECT_EQ(std::size_t(4), writer.write("two\n").value());
  EXPECT_TRUE(writer.flush().has_value());
  EXPECT_EQ("one\ntwo\n", testing::read_file(path));
}

TEST(LogWriter, ReportsTheWriteError) {
  // /dev/full opens normally but every write to it fails with ENOSPC. The error must carry the
  // system's text with "(os error 28)" and the bare code 28.
  LogWriter writer(open_file("/dev/full"));
  auto written = writer.write("line\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ("No space left on device (os error 28)", written.error().message);
  EXPECT_EQ(28, written.error().os_code);
}

// The log on a full tmpfs: a long line goes in only up to the last free byte and is lost; once
// there is room again, the next line starts on a line of its own.
TEST(LogWriter, TheLineAfterACutShortOneStartsOnItsOwn) {
  testing::TempEnv env;
  testing::SmallTmpfs disk(env.root());
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const auto path = env.root() / "vocalith.log";
  LogWriter writer(open_file(path.c_str()));
  // lost is 10000 bytes so that it is longer than the room left once the disk has been filled.
  const std::string first = "first line\n", lost = std::string(10000, 'l') + "\n", next = "next line\n";
  ASSERT_EQ(first.size(), writer.write(first).value());
  disk.fill_blocks();
  auto cut = writer.write(lost);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ("No space left on device (os error 28)", cut.error().message);
  // The part of lost that reached the file. It must be a non-empty prefix of lost, which shows the
  // write was cut short and not refused whole.
  const auto fragment = testing::read_file(path).substr(first.size());
  ASSERT_FALSE(fragment.empty()) << "the line should have been cut, not refused whole";
  ASSERT_TRUE(std::string_view(lost).starts_with(fragment));

  // Removing the filler frees the space again, so the next writes can succeed.
  ASSERT_TRUE(std::filesystem::remove(env.root() / "filler"));
  // A line feed is written first so that the cut fragment ends on its own line. The returned count
  // is still next.size() and does not include that extra byte.
  ASSERT_EQ(next.size(), writer.write(next).value());
  // A second identical write checks that the extra line feed comes only once, right after the cut.
  ASSERT_EQ(next.size(), writer.write(next).value());
  const auto text = testing::read_file(path);
  ASSERT_EQ(first + fragment, text.substr(0, first.size() + fragment.size()));
  EXPECT_EQ("\n" + next + next, text.substr(first.size() + fragment.size()));
}

TEST(Logger, BeforeInitNothingIsWritten) {
  // Before init, enabled is false even for Error and make_log_writer has no value, so write has to
  // drop the line without touching any file.
  EXPECT_FALSE(enabled(Level::Error, kMain));
  EXPECT_FALSE(make_log_writer().has_value());
  write(Level::Error, kMain, "dropped");  // must not crash
}

}  // namespace
}  // namespace vocalith::logger
