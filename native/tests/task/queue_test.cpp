/*
 * Tests TaskQueue's list handling and its worker thread's start, stop and join, against a FakeApp
 * that records emitted events and a LogTail that collects log lines. Most tests write the list
 * directly with set_entries, act on the queue, and then compare ids and statuses, events and log
 * lines. The last test starts the queue in a child process whose address space is too small for a
 * thread stack.
 */
#include "task/queue.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/temp_env.hpp"
#include "task/task_support.hpp"

namespace vocalith {
namespace {

using testing::EmittedEvent;
using testing::FakeApp;
using testing::LogTail;
using testing::TempEnv;

using Entry = std::pair<std::int32_t, Status>;

// Reduces the queue to (id, status) pairs through list(), in list order, so whole lists can be
// compared in one expectation.
std::vector<Entry> entries(const TaskQueue& queue) {
  std::vector<Entry> out;
  for (const auto& t : queue.list()) out.emplace_back(t.id, t.status);
  return out;
}

// Writes the list under its lock, bypassing add: the ids and statuses are exactly as given,
// next_id is left untouched and no event is emitted.
void set_entries(TaskQueue& queue, const std::vector<Entry>& list) {
  auto tasks = queue.tasks->lock();
  tasks->clear();
  for (const auto& [id, status] : list) {
    Task t;
    t.id = id;
    t.name = "n" + std::to_string(id);
    t.status = status;
    tasks->push_back(t);
  }
}

// Waits for a worker that nobody can join any more: it has let go of the list when it ends.
bool wait_expired(const std::weak_ptr<Locked<std::vector<Task>>>& tasks) {
  // Polls every millisecond for at most 20000 rounds, which is about 20 s, before giving up.
  for (int i = 0; i < 20000 && !tasks.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return tasks.expired();
}

class QueueTest : public ::testing::Test {
 protected:
  TempEnv env;
  LogTail log;
  // The app's data folder is the temporary environment's, so model paths and logs stay inside the
  // test's folder.
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>(env.app_data());
  TaskQueue queue = TaskQueue::new_(app, (env.app_data() / "model").string());
};

TEST_F(QueueTest, NewQueueIsEmptyAndIdle) {
  EXPECT_EQ(1, *queue.next_id->lock());
  EXPECT_TRUE(queue.list().empty());
  EXPECT_FALSE(*queue.running->lock());
  EXPECT_FALSE(queue.worker.has_value());
  EXPECT_EQ(env.app_data() / "model", *queue.model_dir);
  EXPECT_EQ(app, queue.app);
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(log.lines().empty());
}

// add ignores the id a task carries (99 here) and gives the next counter value, while keeping the
// task's other fields.
TEST_F(QueueTest, IdsCountFromOneAndAreNotGivenAgain) {
  Task carried;
  carried.id = 99;
  carried.name = "first";
  queue.add(carried);
  queue.add(Task{});
  EXPECT_EQ((std::vector<Entry>{{1, Status::Wait}, {2, Status::Wait}}), entries(queue));
  EXPECT_EQ("first", queue.list()[0].name);

  queue.delete_(2);
  queue.add(Task{});
  EXPECT_EQ((std::vector<Entry>{{1, Status::Wait}, {3, Status::Wait}}), entries(queue));
  // Three adds took ids 1, 2 and 3, so the counter stands at 4. Deleting id 2 did not make it
  // available again.
  EXPECT_EQ(4, *queue.next_id->lock());
  EXPECT_EQ((std::vector<EmittedEvent>{{"main", "task/deleted", R"({"id":2})"}}), app->events());
  EXPECT_TRUE(log.lines().empty());
}

// The counter is a 32-bit signed value. After 2147483647 comes -2147483648 and then -2147483647,
// leaving -2147483646 as the next id.
TEST_F(QueueTest, CounterWrapsAfterTheLargestId) {
  *queue.next_id->lock() = 2147483647;
  for (int i = 0; i < 3; ++i) queue.add(Task{});
  EXPECT_EQ((std::vector<Entry>{{2147483647, Status::Wait}, {-2147483647 - 1, Status::Wait}, {-2147483647, Status::Wait}}),
            entries(queue));
  EXPECT_EQ(-2147483646, *queue.next_id->lock());
}

TEST_F(QueueTest, DeleteRemovesTheFirstTaskThatIsNotPending) {
  struct Case {
    const char* what;
    std::vector<Entry> before;
    std::int32_t id;
    std::vector<Entry> after;
    bool emitted;
  };
  // Each case gives the list before, the id to delete, the list after, and whether a
  // "task/deleted" event is expected. Only the first non-Pending task with a matching id is
  // removed, and an event goes out only when something was removed.
  const Case cases[] = {
      {"the middle of three", {{1, Status::Wait}, {2, Status::Wait}, {3, Status::Wait}}, 2,
       {{1, Status::Wait}, {3, Status::Wait}}, true},
      {"passes over a Pending task with the id",
       {{5, Status::Pending}, {6, Status::Wait}, {5, Status::Wait}, {5, Status::Done}}, 5,
       {{5, Status::Pending}, {6, Status::Wait}, {5, Status::Done}}, true},
      {"only a Pending task has the id", {{4, Status::Wait}, {5, Status::Pending}}, 5,
       {{4, Status::Wait}, {5, Status::Pending}}, false},
      {"no task has the id", {{1, Status::Wait}}, 9, {{1, Status::Wait}}, false},
      {"an empty list", {}, 1, {}, false},
      {"a finished task", {{1, Status::Done}, {2, Status::Error}}, 2, {{1, Status::Done}}, true},
      {"a negative id", {{-3, Status::Wait}, {1, Status::Wait}}, -3, {{1, Status::Wait}}, true},
  };
  // Events are cleared before each case, so each comparison sees only that case's delete.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app->clear_events();
    set_entries(queue, c.before);
    queue.delete_(c.id);
    EXPECT_EQ(c.after, entries(queue));
    std::vector<EmittedEvent> expected;
    if (c.emitted) expected.push_back({"main", "task/deleted", "{\"id\":" + std::to_string(c.id) + "}"});
    EXPECT_EQ(expected, app->events());
  }
}

// clean drops every task that is not Pending. It emits "task/updated" with a null payload even
// when nothing changed, including on an empty list.
TEST_F(QueueTest, CleanKeepsOnlyPendingTasksAndAlwaysEmits) {
  struct Case {
    std::vector<Entry> before;
    std::vector<Entry> after;
  };
  const Case cases[] = {
      {{}, {}},
      {{{1, Status::Pending}, {2, Status::Wait}, {3, Status::Wait}, {4, Status::Done}},
       {{1, Status::Pending}}},
      {{{1, Status::Error}, {2, Status::Pending}, {3, Status::Done}, {4, Status::Pending}},
       {{2, Status::Pending}, {4, Status::Pending}}},
      {{{1, Status::Pending}}, {{1, Status::Pending}}},
  };
  for (const auto& c : cases) {
    app->clear_events();
    set_entries(queue, c.before);
    queue.clean();
    EXPECT_EQ(c.after, entries(queue));
    EXPECT_EQ((std::vector<EmittedEvent>{{"main", "task/updated", "null"}}), app->events());
  }
}

// Both cases make the event fail, either because there is no "main" window or because its emit is
// refused. The list must still change as it would otherwise.
TEST_F(QueueTest, ListChangesEvenWhenTheEventCannotGo) {
  for (const bool window_missing : {true, false}) {
    SCOPED_TRACE(window_missing ? "no window main" : "emit refused");
    auto broken = std::make_shared<FakeApp>(env.app_data(), !window_missing);
    if (!window_missing)
      std::static_pointer_cast<testing::FakeWindow>(broken->get_window("main"))->fail_emit = true;
    TaskQueue q = TaskQueue::new_(broken, "");
    for (int i = 0; i < 3; ++i) q.add(Task{});
    q.delete_(2);
    EXPECT_EQ((std::vector<Entry>{{1, Status::Wait}, {3, Status::Wait}}), entries(q));
    q.clean();
    EXPECT_TRUE(q.list().empty());
    EXPECT_TRUE(broken->events().empty());
  }
}

// Changing the queue's own task after the copy is taken, and changing the copy, leave each other
// untouched.
TEST_F(QueueTest, ListGivesACopy) {
  queue.add(Task{});
  auto copy = queue.list();
  queue.tasks->lock()->at(0).status = Status::Done;
  copy[0].name = "changed";
  ASSERT_EQ(1u, copy.size());
  EXPECT_EQ(Status::Wait, copy[0].status);
  EXPECT_EQ("", queue.list()[0].name);
}

// With the running flag already set, start returns without creating a worker and leaves the flag
// set.
TEST_F(QueueTest, StartWhileTheFlagIsSetDoesNothing) {
  queue.add(Task{});
  *queue.running->lock() = true;
  queue.start();
  EXPECT_FALSE(queue.worker.has_value());
  EXPECT_TRUE(*queue.running->lock());
  EXPECT_EQ((std::vector<Entry>{{1, Status::Wait}}), entries(queue));
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(log.lines().empty());
}

// stop clears the flag and logs its line even when no worker is running, once per call.
TEST_F(QueueTest, StopWritesItsLineOnEveryCall) {
  queue.add(Task{});
  queue.stop();
  queue.stop();
  EXPECT_FALSE(*queue.running->lock());
  EXPECT_FALSE(queue.worker.has_value());
  EXPECT_EQ((std::vector<Entry>{{1, Status::Wait}}), entries(queue));
  EXPECT_EQ((std::vector<std::string>{" INFO vocalith::task: task processing stopped",
                                      " INFO vocalith::task: task processing stopped"}),
            log.lines());
  EXPECT_TRUE(app->events().empty());
}

TEST_F(QueueTest, JoinWithoutAWorkerReturns) {
  queue.join();
  queue.join();
  EXPECT_FALSE(queue.worker.has_value());
}

// A worker finds nothing in Wait, clears the flag and ends. The second round shows that start
// works again once it has ended.
TEST_F(QueueTest, WorkerWithNothingWaitingClearsTheFlagAndEnds) {
  set_entries(queue, {{1, Status::Done}, {2, Status::Error}});
  for (int round = 0; round < 2; ++round) {
    queue.start();
    ASSERT_TRUE(queue.worker.has_value());
    const auto id = queue.worker->get_id();
    EXPECT_NE(std::thread::id(), id);
    queue.join();
    EXPECT_FALSE(queue.worker.has_value());
    EXPECT_FALSE(*queue.running->lock());
  }
  EXPECT_EQ((std::vector<Entry>{{1, Status::Done}, {2, Status::Error}}), entries(queue));
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(log.lines().empty());
}

// The worker holds its own reference to the task list. Destroying the queue, or assigning a new
// one over it, neither joins the worker nor keeps it alive. The list expires only once the worker
// has ended.
TEST_F(QueueTest, DroppingTheQueueLetsItsWorkerRunOn) {
  std::weak_ptr<Locked<std::vector<Task>>> tasks;
  {
    TaskQueue q = TaskQueue::new_(app, "");
    tasks = q.tasks;
    q.start();
    ASSERT_TRUE(q.worker.has_value());
  }
  EXPECT_TRUE(wait_expired(tasks));

  TaskQueue target = TaskQueue::new_(app, "");
  tasks = target.tasks;
  target.start();
  target = TaskQueue::new_(app, "");
  EXPECT_FALSE(target.worker.has_value());
  EXPECT_TRUE(wait_expired(tasks));
}

// Lowers the address-space limit so that no thread stack fits, starts, and reports in one line.
[[noreturn]] void start_without_address_space() {
  TempEnv env;
  LogTail log;
  auto app = std::make_shared<FakeApp>(env.app_data());
  TaskQueue queue = TaskQueue::new_(app, "");

  long vm_kb = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stol(line.substr(7));
  }
  rlimit saved{};
  getrlimit(RLIMIT_AS, &saved);
  rlimit tight = saved;
  // VmSize is in kB, so it is multiplied by 1024 to get the byte count that RLIMIT_AS takes.
  tight.rlim_cur = static_cast<rlim_t>(vm_kb) * 1024 + 512 * 1024;
  setrlimit(RLIMIT_AS, &tight);
  queue.start();
  setrlimit(RLIMIT_AS, &saved);

  std::string report = fmt::format("flag={} worker={}", *queue.running->lock(), queue.worker.has_value());
  for (const auto& line : log.lines()) report += " line=" + line;
  // The flag is clear again, so the next start makes a worker.
  queue.start();
  report += fmt::format(" again={}", queue.worker.has_value());
  queue.join();
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  std::_Exit(0);
}

// The child's stderr must match the expected text. It shows the flag cleared, no worker, one error
// line from the failed thread start, and a working start afterwards.
TEST(QueueStartFailure, ClearsTheFlagAndWritesAnErrorLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit leaves the sanitizers' own mappings no room";
#endif
  // A fresh process: a stack cached from an earlier thread would need no new mapping.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The third argument is a regular expression matched against what the child wrote to stderr.
  EXPECT_EXIT(start_without_address_space(), ::testing::ExitedWithCode(0),
              "flag=false worker=false line=ERROR vocalith::task: failed to start the task worker: "
              "Resource temporarily unavailable again=true");
}

}  // namespace
}  // namespace vocalith
