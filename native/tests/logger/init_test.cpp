// Each case runs the logger in a child process, as one run of the program, and looks at the
// file it leaves.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "support/fake_app.hpp"
#include "support/temp_env.hpp"

namespace vocalith::logger {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::read_file;
using testing::TempEnv;

// What a child run leaves behind for the parent's checks.
struct ChildRun {
  int status = -1;     // the child's wait status
  std::string report;  // what the body put in its report
  std::string err;     // the child's standard error stream
};

// Runs `body` in a child process; the child's stderr goes to `err_path`.
ChildRun run_child(const fs::path& err_path, const std::function<void(std::string& report)>& body) {
  // The pipe carries the body's report back. The parent reads until end of file, which comes when
  // the child exits.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The child's stderr goes to a file, so the parent can read what the logger printed there.
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err_fd, STDERR_FILENO);
    std::string report;
    int code = 0;
    // Any exception is caught so the child always reaches _exit. The report then ends in
    // "exception" and the exit code is 1, which the status checks notice.
    try {
      body(report);
    } catch (...) {
      report += "exception";
      code = 1;
    }
    // Loops because write may take only part of the report; if a write fails, the rest is dropped.
    for (std::size_t done = 0; done < report.size();) {
      const ssize_t n = ::write(pipe_fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    ::_exit(code);
  }
  ::close(pipe_fds[1]);
  ChildRun run;
  char buf[4096];
  // Read reaches end of file only because the parent closed its own write end first. Otherwise a
  // write end would stay open and this loop would block.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) run.report.append(buf, std::size_t(n));
  ::close(pipe_fds[0]);
  ::waitpid(pid, &run.status, 0);
  // The stderr file is read only after waitpid, so everything the child wrote is already in it.
  run.err = read_file(err_path);
  return run;
}

// Turns init's result into one string, "ok <path>" or "error <message>", so a test can compare it
// in a single step.
std::string init_text(const Result<fs::path>& r) { return r ? "ok " + r->string() : "error " + r.error().message; }

// getline drops each line feed, and a final line feed does not add an empty last element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The microseconds since the epoch of a line's "YYYY-MM-DDTHH:MM:SS.ffffffZ LEVEL " head, or
// nothing when the head has another form.
std::optional<std::int64_t> stamp_of(std::string_view l) {
  // 'd' stands for a digit; every other character must match exactly. The shape is 28 characters
  // long: the stamp plus one space.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  // The five-column level and its space must follow the stamp, so a line needs at least 34
  // characters.
  if (l.size() < shape.size() + 6) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !(l[i] >= '0' && l[i] <= '9') : l[i] != shape[i]) return std::nullopt;
  const auto level = l.substr(shape.size(), 6);
  if (level != "TRACE " && level != "DEBUG " && level != " INFO " && level != " WARN " && level != "ERROR ")
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(l.substr(at, n))); };
  // timegm reads the fields as UTC, so the local time zone plays no part. For example,
  // "1970-01-01T00:00:01.000005Z" gives 1 * 1000000 + 5 = 1000005.
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  return std::int64_t(::timegm(&tm)) * 1000000 + num(20, 6);
}

// Strips the time stamps; checks each is a UTC time between `before` and `after` (microseconds).
std::vector<std::string> without_stamps(const std::string& text, std::int64_t before, std::int64_t after) {
  std::vector<std::string> out;
  for (const auto& l : lines_of(text)) {
    // A line without a valid head counts as a failure but is skipped, so the lines after it are
    // still checked.
    const auto us = stamp_of(l);
    if (!us) {
      ADD_FAILURE() << "not a log line: " << l;
      continue;
    }
    // before and after are taken around the child's run, so every stamp must fall between them.
    EXPECT_LE(before, *us) << l;
    EXPECT_GE(after, *us) << l;
    // Drops the stamp and its space and keeps the padded level, for example " INFO vocalith: ...".
    out.push_back(l.substr(28));
  }
  return out;
}

// Microseconds since the epoch, the same unit stamp_of returns.
std::int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Writes one line per level with the text "level N", where N is the level's integer value. The
// tests expect Trace through Error to be 0 through 4.
void write_every_level(std::string_view target) {
  for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
    write(level, target, fmt::format("level {}", int(level)));
}

// Each test gets a fresh TempEnv. app() makes a new FakeApp on that environment's app data folder
// every time it is called.
class LoggerInit : public ::testing::Test {
 protected:
  fs::path err_path() const { return env_.root() / "stderr.txt"; }
  fs::path log_path() const { return env_.app_data() / "logs" / "vocalith.log"; }
  std::shared_ptr<FakeApp> app() const { return std::make_shared<FakeApp>(env_.app_data()); }

  TempEnv env_;
};

// The earlier run's line must be gone: when no other instance holds the file, init empties it.
TEST_F(LoggerInit, EmptiesTheFileOfAnEarlierRunAndWritesThisRunsLines) {
  fs::create_directories(log_path().parent_path());
  testing::write_file(log_path(), "a line of the earlier run\n");
  // With the variable unset the filter is info, so the trace and debug lines are dropped.
  env_.set(kFilterVariable, std::nullopt);
  auto shell = app();

  const auto before = now_us();
  const auto run = run_child(err_path(), [&](std::string& report) {
    report = init_text(init(shell));
    info(kMain, "logging initialized at {}", log_path().string());
    write_every_level(kTask);
    write_every_level("qt");
  });
  const auto after = now_us();

  ASSERT_EQ(0, run.status);
  EXPECT_EQ("ok " + log_path().string(), run.report);
  EXPECT_EQ(std::vector<std::string>({
                " INFO vocalith: logging initialized at " + log_path().string(),
                " INFO vocalith::task: level 2",
                " WARN vocalith::task: level 3",
                "ERROR vocalith::task: level 4",
                " INFO qt: level 2",
                " WARN qt: level 3",
                "ERROR qt: level 4",
            }),
            without_stamps(read_file(log_path()), before, after));
  // When every write succeeds, the logger prints nothing to stderr.
  EXPECT_EQ("", run.err);
}

TEST_F(LoggerInit, CreatesTheLogsFolderAndTheFoldersAboveIt) {
  // None of these three folders exists yet; init must create all of them as well as logs.
  const auto data = env_.root() / "not" / "yet" / "Vocalith";
  auto shell = std::make_shared<FakeApp>(data);
  const auto run = run_child(err_path(), [&](std::string& report) {
    report = init_text(init(shell));
    info(kCommand, "here");
  });
  ASSERT_EQ(0, run.status);
  EXPECT_EQ("ok " + (data / "logs" / "vocalith.log").string(), run.report);
  EXPECT_EQ(" INFO vocalith::command: here\n", read_file(data / "logs" / "vocalith.log").substr(28));
}

// "vocalith=noisy" doesn't parse, so it falls back to info and gives the same file as an unset
// variable. The empty value lets nothing through, leaving the file empty.
TEST_F(LoggerInit, FilterFromTheVariable) {
  const struct {
    std::optional<std::string> value;
    std::string expected;  // the file without time stamps
  } cases[] = {
      {std::nullopt, " INFO vocalith::task: level 2\n WARN vocalith::task: level 3\nERROR vocalith::task: level 4\n"
                     " INFO qt: level 2\n WARN qt: level 3\nERROR qt: level 4\n"},
      {"vocalith=noisy", " INFO vocalith::task: level 2\n WARN vocalith::task: level 3\nERROR vocalith::task: level 4\n"
                         " INFO qt: level 2\n WARN qt: level 3\nERROR qt: level 4\n"},
      {"", ""},
      {"qt=error,vocalith::task=debug",
       "DEBUG vocalith::task: level 1\n INFO vocalith::task: level 2\n WARN vocalith::task: level 3\n"
       "ERROR vocalith::task: level 4\nERROR qt: level 4\n"},
  };
  for (const auto& c : cases) {
    // Set before the fork so the child inherits it. Each case's init empties the file again, so
    // the file holds only that case's lines.
    env_.set(kFilterVariable, c.value);
    auto shell = app();
    const auto run = run_child(err_path(), [&](std::string& report) {
      report = init_text(init(shell));
      write_every_level(kTask);
      write_every_level("qt");
    });
    ASSERT_EQ(0, run.status);
    EXPECT_EQ("ok " + log_path().string(), run.report);
    std::string file;
    // An empty file gives no lines, so file stays "" for the case that lets nothing through.
    for (const auto& l : lines_of(read_file(log_path()))) file += l.substr(28) + "\n";
    EXPECT_EQ(c.expected, file) << "VOCALITH_LOG=" << c.value.value_or("(unset)");
    EXPECT_EQ("", run.err) << "nothing is said about the variable";
  }
}

TEST_F(LoggerInit, ControlCharactersAndLineFeeds) {
  auto shell = app();
  env_.set(kFilterVariable, std::nullopt);
  const auto run = run_child(err_path(), [&](std::string& report) {
    report = init_text(init(shell));
    warn(kUtils, "red \x1b[31mtext\x07\nsecond line\tend \xc2\x9b");
  });
  ASSERT_EQ(0, run.status);
  const auto text = read_file(log_path());
  EXPECT_EQ(" WARN vocalith::utils: red \\x1b[31mtext\\x07\nsecond line\tend \\u{9b}\n", text.substr(28));
}

TEST_F(LoggerInit, ASecondInitFailsAndLeavesTheFileAlone) {
  auto shell = app();
  env_.set(kFilterVariable, std::nullopt);
  const auto run = run_child(err_path(), [&](std::string& report) {
    report = init_text(init(shell));
    info(kMain, "first");
    // The second init must return an error, yet logging goes on into the same file and the first
    // line stays.
    report += "\n" + init_text(init(shell));
    info(kMain, "second");
  });
  ASSERT_EQ(0, run.status);
  EXPECT_EQ("ok " + log_path().string() +
                "\nerror attempted to set a logger after the logging system was already initialized",
            run.report);
  const auto lines = lines_of(read_file(log_path()));
  // Exactly two lines: the failed init neither emptied the file nor installed a second writer.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(" INFO vocalith: first", lines[0].substr(28));
  EXPECT_EQ(" INFO vocalith: second", lines[1].substr(28));
}

TEST_F(LoggerInit, Failures) {
  const struct {
    std::string name;
    // Prepares the broken layout and returns the local data folder to give FakeApp; nullopt means
    // the app has none.
    std::function<std::optional<fs::path>(const TempEnv&)> prepare;  // the local data folder
    std::string error;
  } cases[] = {
      {"no local data folder", [](const TempEnv&) { return std::nullopt; },
       "app local data directory is unavailable"},
      {"a file above the program's folder",
       [](const TempEnv& e) {
         testing::write_file(e.root() / "file", "");
         // The path runs through a regular file, so creating the folders fails with ENOTDIR.
         return e.root() / "file" / "Vocalith";
       },
       "Not a directory (os error 20)"},
      {"a file where the logs folder belongs",
       [](const TempEnv& e) {
         fs::create_directories(e.app_data());
         // A file named logs is where the folder should be, so creating the folder fails with
         // EEXIST.
         testing::write_file(e.app_data() / "logs", "");
         return e.app_data();
       },
       "File exists (os error 17)"},
      {"a folder where the log file belongs",
       [](const TempEnv& e) {
         // A folder sits at the log file's path, so opening it for writing fails with EISDIR.
         fs::create_directories(e.app_data() / "logs" / "vocalith.log");
         return e.app_data();
       },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // Each case gets its own TempEnv, so the broken layout of one case cannot affect the next.
    TempEnv env;
    auto shell = std::make_shared<FakeApp>(c.prepare(env));
    const auto run = run_child(env.root() / "stderr.txt", [&](std::string& report) {
      report = init_text(init(shell));
      // Nothing is installed after a failure.
      report += enabled(Level::Error, kMain) || make_log_writer() ? " installed" : " not installed";
    });
    ASSERT_EQ(0, run.status) << c.name;
    EXPECT_EQ("error " + c.error + " not installed", run.report) << c.name;
  }
}

TEST_F(LoggerInit, LinesOfTwoThreadsStayWhole) {
  auto shell = app();
  env_.set(kFilterVariable, std::nullopt);
  // Two threads each write 20000 long lines at the same time. Any interleaving inside a line would
  // break a line's head, padding or numbering below.
  constexpr int kLines = 20000;
  const std::string padding(150, '.');
  const auto run = run_child(err_path(), [&](std::string& report) {
    report = init_text(init(shell));
    auto writer = [&](char name) {
      for (int i = 0; i < kLines; ++i) info(kTask, "{} {} {}", name, i, padding);
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
  });
  ASSERT_EQ(0, run.status);
  EXPECT_EQ("ok " + log_path().string(), run.report);
  int next[2] = {0, 0};
  for (const auto& l : lines_of(read_file(log_path()))) {
    ASSERT_TRUE(stamp_of(l)) << l;
    const std::string_view rest = std::string_view(l).substr(28);
    const std::string_view head = " INFO vocalith::task: ";
    ASSERT_TRUE(rest.starts_with(head) && rest.ends_with(" " + padding)) << l;
    // The part between the head and the padding, for example "a 17": the head is cut off, then the
    // padding and the space before it.
    const auto body = rest.substr(head.size(), rest.size() - head.size() - padding.size() - 1);  // "a 17"
    ASSERT_TRUE(body.size() > 2 && (body[0] == 'a' || body[0] == 'b') && body[1] == ' ') << l;
    // 0 for thread a and 1 for thread b, used to index next.
    const int who = body[0] - 'a';
    // Each thread's numbers must follow one another without a gap or repeat, so no line is lost,
    // doubled or out of order within its thread.
    ASSERT_EQ(std::to_string(next[who]), body.substr(2)) << l;  // every line once, each thread's in order
    ++next[who];
  }
  // Every line of both threads must have reached the file.
  EXPECT_EQ(kLines, next[0]);
  EXPECT_EQ(kLines, next[1]);
}

TEST_F(LoggerInit, AnotherProcessCanOpenTheFileWhileItIsHeld) {
  auto shell = app();
  env_.set(kFilterVariable, std::nullopt);
  const auto path = log_path();
  const auto run = run_child(err_path(), [&](std::string& report) {
    report = init_text(init(shell));
    info(kMain, "held");
    // The grandchild opens the file while this process still holds it. Both a read-only and a
    // read-write open must succeed, and the read must end with the line just written.
    const pid_t other = ::fork();
    if (other == 0) {
      const int reader = ::open(path.c_str(), O_RDONLY);
      const int writer = ::open(path.c_str(), O_RDWR);
      char buf[256];
      const ssize_t n = reader >= 0 ? ::read(reader, buf, sizeof buf) : -1;
      const bool ok = writer >= 0 && n > 0 && std::string_view(buf, std::size_t(n)).ends_with("held\n");
      ::_exit(ok ? 0 : 1);
    }
    int status = -1;
    ::waitpid(other, &status, 0);
    // status is the raw wait status, which is 0 only when the grandchild exited with 0.
    report += fmt::format(" other process: {}", status);
  });
  ASSERT_EQ(0, run.status);
  EXPECT_EQ("ok " + log_path().string() + " other process: 0", run.report);
}

// A run that starts while another instance holds the log must not empty it; it writes its lines
// after the lines already there.
TEST_F(LoggerInit, ALogThatARunningInstanceHoldsKeepsItsLinesAndGetsTheseAfterThem) {
  fs::create_directories(log_path().parent_path());
  testing::write_file(log_path(), "a line of the earlier run\n");
  env_.set(kFilterVariable, std::nullopt);
  auto shell = app();
  // The running instance: it logs, lets the later run start, and logs again once that has.
  int started[2], go[2];
  // started tells the parent the running instance has logged its first line; go lets it log again
  // once the later run is over.
  ASSERT_EQ(0, ::pipe(started));
  ASSERT_EQ(0, ::pipe(go));
  const pid_t running = ::fork();
  // This child is forked directly, not through run_child, so it can stop halfway and wait for go.
  if (running == 0) {
    char byte = 0;
    const bool ok = bool(init(shell));
    info(kMain, "running 1");
    [[maybe_unused]] auto w = ::write(started[1], &byte, 1);
    [[maybe_unused]] auto r = ::read(go[0], &byte, 1);
    info(kMain, "running 2");
    ::_exit(ok ? 0 : 1);
  }
  char byte;
  // Waits until the running instance holds the file and has written "running 1".
  ASSERT_EQ(1, ::read(started[0], &byte, 1));
  const auto later = run_child(err_path(), [&](std::string& report) {
    report = init_text(init(shell));
    info(kMain, "later");
  });
  // Releases the running instance only after the later run has exited, which puts "later" between
  // the two "running" lines.
  ASSERT_EQ(1, ::write(go[1], &byte, 1));
  int status = -1;
  ::waitpid(running, &status, 0);
  for (int fd : {started[0], started[1], go[0], go[1]}) ::close(fd);

  ASSERT_EQ(0, status);
  ASSERT_EQ(0, later.status);
  EXPECT_EQ("ok " + log_path().string(), later.report);
  // The earlier run's line is gone, because the running instance emptied the file when it started;
  // the later run only added to it.
  EXPECT_EQ(std::vector<std::string>({" INFO vocalith: running 1", " INFO vocalith: later", " INFO vocalith: running 2"}),
            without_stamps(read_file(log_path()), 0, now_us()));

  // Once the running instance has ended, the next run empties the file again.
  const auto next = run_child(err_path(), [&](std::string& report) {
    report = init_text(init(shell));
    info(kMain, "next");
  });
  // The running instance has exited, so the file is no longer held and this run empties it again.
  ASSERT_EQ(0, next.status);
  EXPECT_EQ(" INFO vocalith: next\n", read_file(log_path()).substr(28));
}

TEST_F(LoggerInit, ALineThatCannotBeWrittenIsReportedAndLost) {
  fs::create_directories(log_path().parent_path());
  // A log file that links to /dev/full: init opens it without trouble, but every write fails.
  fs::create_symlink("/dev/full", log_path());
  auto shell = app();
  env_.set(kFilterVariable, std::nullopt);
  const auto run = run_child(err_path(), [&](std::string& report) {
    report = init_text(init(shell));
    info(kMain, "one");
    error(kMain, "two");
    // Appended after both failed lines to show that the failures did not stop the program. Each
    // failure adds exactly one message to stderr.
    report += " went on";
  });
  ASSERT_EQ(0, run.status);
  EXPECT_EQ("ok " + log_path().string() + " went on", run.report);
  EXPECT_EQ(
      "log line could not be written: No space left on device (os error 28)\n"
      "log line could not be written: No space left on device (os error 28)\n",
      run.err);
}

}  // namespace
}  // namespace vocalith::logger
