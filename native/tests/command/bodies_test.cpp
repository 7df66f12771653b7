// The command bodies through the dispatcher: their log lines, events and failure cases, with
// real audio files made by sox and a real models folder.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/command_fixture.hpp"
#include "command/download_model.hpp"
#include "common/json_text.hpp"
#include "support/fifo_guard.hpp"
#include "utils/desktop.hpp"

namespace vocalith::testing {
namespace {

using Lines = std::vector<std::string>;

// Builds the argument text for create with its members in the order path, lang, output, which
// ordered_json keeps when dumping. Left to the defaults, a call asks for automatic language and
// srt output.
std::string create_args(const std::filesystem::path& path, const std::string& lang = "auto",
                        const std::string& output = "srt") {
  nlohmann::ordered_json args;
  args["path"] = path.string();
  args["lang"] = lang;
  args["output"] = output;
  return args.dump();
}

// ---- create ----

struct NameCase {
  // One row: the path given, the name task_name must derive from it, and the extension
  // name_extension must derive from that name.
  const char* path;
  const char* name;
  const char* extension;
};

// The rows expect the last component after either separator, with trailing separators and "."
// components skipped. A trailing ".." or a bare root gives the empty name. The extension follows
// the last dot unless that dot begins the name: ".hidden" has none, "..hidden" gives "hidden",
// "b." gives the empty one. "c:talk.wav" keeps its prefix whole.
TEST(TaskName, LastComponentWithEitherSeparator) {
  const NameCase cases[] = {
      {"/a/b/talk.mp3", "talk.mp3", "mp3"},
      {"C:\\audio\\talk.mp3", "talk.mp3", "mp3"},
      {"C:/audio/talk.mp3", "talk.mp3", "mp3"},
      {"C:\\a\\b\\", "b", ""},
      {"/a/b//", "b", ""},
      {"/a/./b/.", "b", ""},
      {"C:\\audio\\.\\talk.Mp3\\.", "talk.Mp3", "Mp3"},
      {"talk.tar.gz", "talk.tar.gz", "gz"},
      {"/a/.hidden", ".hidden", ""},
      {"/a/..hidden", "..hidden", "hidden"},
      {"/a/b.", "b.", ""},
      {"/a/README", "README", ""},
      {"/a/b/..", "", ""},
      {"/a/..\\.", "", ""},
      {"C:\\", "", ""},
      {"C:", "", ""},
      {"/", "", ""},
      {"", "", ""},
      {"c:talk.wav", "c:talk.wav", "wav"},
  };
  for (const auto& c : cases) {
    // Streaming the path names the failing row in the failure message.
    EXPECT_EQ(c.name, command::task_name(c.path)) << c.path;
    // The extension is taken from the derived name, not from the raw path, so "/a/b/.." has no
    // extension even though its last text is "..".
    EXPECT_EQ(c.extension, command::name_extension(command::task_name(c.path))) << c.path;
  }
}

// Creating the same 10-second file twice gives ids 1 and 2 in call order, each with duration 10
// and status Wait.
TEST_F(CommandTest, CreateAddsWaitingTaskAndLogs) {
  const auto wav = env.root() / "audio" / "talk.wav";
  make_wav(wav, 10);
  ASSERT_TRUE(invoke("create", create_args(wav, "auto", "srt")));
  ASSERT_TRUE(invoke("create", create_args(wav, "English", "docx")));

  const std::vector<Task> expected{
      {1, "talk.wav", wav.string(), "auto", 10, "srt", Status::Wait},
      {2, "talk.wav", wav.string(), "English", 10, "docx", Status::Wait},
  };
  // Task equality covers every member, so id, name, path, lang, duration, output and status must
  // all match.
  EXPECT_EQ(expected, tasks());
  EXPECT_EQ((Lines{" INFO vocalith::command: task created: " + wav.string(),
                   " INFO vocalith::command: task created: " + wav.string()}),
            take_log_lines());
  // create changes the list without telling any window.
  EXPECT_TRUE(app->events().empty());
}

// On this system a backslash is part of a file name, so real files can carry the other form.
TEST_F(CommandTest, CreateNamesTheTaskFromEitherSeparator) {
  const auto dir = env.root() / "audio";
  // Each string is one file name inside dir, backslashes included: a drive-like prefix, a trailing
  // backslash, and a "." component before a trailing "\.". Each must still give the task name
  // "talk.wav".
  const std::string files[] = {"C:\\audio\\talk.wav", "talk.wav\\", "sub\\.\\talk.wav\\."};
  for (const auto& f : files) {
    make_wav(dir / f, 1);
    ASSERT_TRUE(invoke("create", create_args(dir / f))) << f;
  }
  auto list = tasks();
  ASSERT_EQ(3u, list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ("talk.wav", list[i].name) << files[i];
    // The stored path stays the full path as given, not the derived name.
    EXPECT_EQ((dir / files[i]).string(), list[i].path);
  }
}

TEST_F(CommandTest, CreateOfMissingFileAddsNothing) {
  const auto missing = env.root() / "nothing.wav";
  auto got = invoke("create", create_args(missing));
  ASSERT_FALSE(got);
  // The rejection carries the operating system's text and error number.
  EXPECT_EQ("No such file or directory (os error 2)", got.error());
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(take_log_lines().empty());

  // The counter didn't move: the next task still gets the first id.
  const auto wav = env.root() / "talk.wav";
  make_wav(wav, 1);
  ASSERT_TRUE(invoke("create", create_args(wav)));
  ASSERT_EQ(1u, tasks().size());
  // The failed create used up no id.
  EXPECT_EQ(1, tasks()[0].id);
}

// Opening a FIFO to read waits for a writer, which would hold the window still: it is refused at
// once, as a link to one is, and so are devices.
TEST_F(CommandTest, CreateRefusesWhatIsNotARegularFileAtOnce) {
  // Two FIFOs carry audio extensions so the extension can't be what refuses them.
  FifoGuard wav(env.root() / "pipe.wav");
  FifoGuard mp3(env.root() / "pipe.mp3");
  std::filesystem::create_symlink(wav.path(), env.root() / "link.wav");
  // Two FIFOs, a link to a FIFO and two character devices must each fail with the same text that
  // an undecodable file gets.
  const std::filesystem::path paths[] = {wav.path(), mp3.path(), env.root() / "link.wav", "/dev/zero",
                                         "/dev/null"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto got = invoke("create", create_args(path));
    ASSERT_FALSE(got);
    EXPECT_EQ("Invalid data found when processing input", got.error());
  }
  // The failure message reads fired() as create having blocked on opening the FIFO.
  EXPECT_FALSE(wav.fired()) << "create waited for a writer";
  EXPECT_FALSE(mp3.fired()) << "create waited for a writer";
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(take_log_lines().empty());
}

// A file named .wav that holds text is refused, so the extension alone admits nothing.
TEST_F(CommandTest, CreateOfUnreadableContainerAddsNothing) {
  const auto text = env.root() / "notes.wav";
  write_file(text, "these are not the samples you are looking for\n");
  auto got = invoke("create", create_args(text));
  ASSERT_FALSE(got);
  EXPECT_EQ("Invalid data found when processing input", got.error());
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(take_log_lines().empty());
}

// ---- delete, clean ----

TEST_F(CommandTest, DeleteLogsEveryCall) {
  const auto wav = env.root() / "talk.wav";
  make_wav(wav, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(invoke("create", create_args(wav)));
  // Marks the task at index 2, which is id 3, as Pending; the later delete of 3 then leaves it in
  // place.
  queue->lock()->tasks->lock()->at(2).status = Status::Pending;
  // Drains the three create lines so that only the delete lines are compared.
  take_log_lines();

  // Deletes id 2 twice, then the Pending 3, then an id that never existed; every call is answered
  // with success.
  for (const char* id : {"2", "2", "3", "-5"}) ASSERT_TRUE(invoke("delete", std::string(R"({"id":)") + id + "}"));

  // Each call logs the id it was asked for, whether or not it removed anything.
  EXPECT_EQ((Lines{" INFO vocalith::command: task deleted: 2", " INFO vocalith::command: task deleted: 2",
                   " INFO vocalith::command: task deleted: 3", " INFO vocalith::command: task deleted: -5"}),
            take_log_lines());
  // Only the first delete of 2 removed a task, and it alone emits task/deleted to main. The
  // repeat, the Pending task and -5 emit nothing.
  EXPECT_EQ((std::vector<EmittedEvent>{{"main", "task/deleted", R"({"id":2})"}}), app->events());
  auto left = tasks();
  ASSERT_EQ(2u, left.size());
  EXPECT_EQ(1, left[0].id);
  EXPECT_EQ(3, left[1].id);
}

// Even with nothing to clear, each clean logs one line and emits task/updated with a null payload,
// so two calls give two of each.
TEST_F(CommandTest, CleanOnEmptyListLogsAndEmits) {
  ASSERT_TRUE(invoke("clean", "{}"));
  ASSERT_TRUE(invoke("clean", "{}"));
  EXPECT_EQ((Lines{" INFO vocalith::command: pending tasks cleared", " INFO vocalith::command: pending tasks cleared"}),
            take_log_lines());
  EXPECT_EQ((std::vector<EmittedEvent>{{"main", "task/updated", "null"}, {"main", "task/updated", "null"}}),
            app->events());
}

// ---- save_config, read_config ----

TEST_F(CommandTest, SaveConfigWritesTheFile) {
  // The two-element array is written as an object with device before model, and read_config
  // answers the same text.
  ASSERT_TRUE(invoke("save_config", R"({"config":["CPU","Large"]})"));
  EXPECT_EQ(R"({"device":"CPU","model":"Large"})", read_file(env.home() / "vocalith.json"));
  auto got = invoke("read_config", "{}");
  ASSERT_TRUE(got);
  EXPECT_EQ(R"({"device":"CPU","model":"Large"})", json_text::dump(*got));
}

TEST_F(CommandTest, SaveConfigThatCannotWriteKeepsTheNewValue) {
  // A regular file where the profile folder should be.
  const auto not_a_folder = env.root() / "home-file";
  write_file(not_a_folder, "");
  // HOME now points at a regular file, so no folder can be made under it and the write fails with
  // ENOTDIR.
  env.set("HOME", not_a_folder.string());

  auto saved = invoke("save_config", R"({"config":{"device":"CPU","model":"Medium"}})");
  ASSERT_FALSE(saved);
  EXPECT_EQ("Not a directory (os error 20)", saved.error());

  auto got = invoke("read_config", "{}");
  ASSERT_TRUE(got);
  // read_config shows the new value was kept in memory although the file write failed.
  EXPECT_EQ(R"({"device":"CPU","model":"Medium"})", json_text::dump(*got));
  EXPECT_TRUE(take_log_lines().empty());
}

// ---- start ----

TEST_F(CommandTest, StartWithModelPresentStartsTheWorker) {
  // A file with content, an empty file and a folder at the model path must all start the worker
  // without any download.
  enum class Entry { File, EmptyFile, Folder };
  for (Entry kind : {Entry::File, Entry::EmptyFile, Entry::Folder}) {
    const auto model = model_dir() / "ggml-base.bin";
    // Clears the previous round's entry so that each kind is tested on its own.
    std::filesystem::remove_all(model);
    std::filesystem::create_directories(model_dir());
    if (kind == Entry::Folder) std::filesystem::create_directory(model);
    else write_file(model, kind == Entry::File ? "weights" : "");
    *config->lock() = Config{"CPU", Model::Base};

    auto got = invoke("start", "{}");
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->is_null());
    {
      auto q = queue->lock();
      EXPECT_TRUE(q->worker.has_value()) << static_cast<int>(kind);
      q->join();  // the worker finds no waiting task and ends by itself
      // After the join the shared running flag is false again.
      EXPECT_FALSE(*q->running->lock());
    }
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(take_log_lines().empty());
  }
}

// The Small model file is absent, so start answers null without a worker and leaves the tasks as
// they were.
TEST_F(CommandTest, StartWithModelMissingAnnouncesTheDownload) {
  const auto wav = env.root() / "talk.wav";
  make_wav(wav, 1);
  ASSERT_TRUE(invoke("create", create_args(wav)));
  const auto before = tasks();
  take_log_lines();
  *config->lock() = Config{"GPU", Model::Small};
  // Calling from a second window shows that the download's events go to the caller, not to main.
  auto caller = app->add_window("second");

  auto got = invoke("start", "{}", caller);

  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->is_null());
  {
    auto q = queue->lock();
    EXPECT_FALSE(q->worker.has_value());
    EXPECT_FALSE(*q->running->lock());
  }
  EXPECT_EQ(before, tasks());
  // The fixture's proxy refuses the download; its outcome comes to the calling window.
  ASSERT_TRUE(app->wait_for([](const auto& events) { return events.size() >= 2; }, 60000));
  const auto events = app->events();
  EXPECT_EQ((EmittedEvent{"second", "model/downloading", "null"}), events[0]);
  EXPECT_EQ("second", events[1].window);
  EXPECT_EQ("model/error", events[1].event);
  // The expected address is built with the same helper, so the lines match whatever base address
  // the build has.
  const std::string url = model_download_url("ggml-small.bin");
  EXPECT_EQ((Lines{" INFO vocalith::command: downloading model ggml-small.bin",
                   " INFO vocalith::utils: downloading from " + url,
                   "ERROR vocalith::command: failed to download model ggml-small.bin: error sending request for url (" +
                       url + ")"}),
            take_log_lines());
  // A refused download leaves no model file behind.
  EXPECT_FALSE(std::filesystem::exists(model_dir() / "ggml-small.bin"));
}

TEST_F(CommandTest, StartWhoseEventCannotBeEmittedIsRejected) {
  auto caller = app->add_window("second");
  caller->fail_emit = true;
  // The caller can't be told, so start is rejected with "window closed" and logs nothing.
  auto got = invoke("start", "{}", caller);
  ASSERT_FALSE(got);
  EXPECT_EQ("window closed", got.error());
  EXPECT_TRUE(take_log_lines().empty());

  // A start that can tell its window shows what one download writes: a single announcement.
  caller->fail_emit = false;
  // With the default Config this download is ggml-tiny.bin.
  ASSERT_TRUE(invoke("start", "{}", caller));
  ASSERT_TRUE(app->wait_for([](const auto& events) { return events.size() >= 2; }, 60000));
  std::size_t announced = 0, failed = 0;
  for (const auto& line : take_log_lines()) {
    announced += line == " INFO vocalith::command: downloading model ggml-tiny.bin";
    // rfind at position 0 tests only the prefix, since the error text after it carries the
    // address.
    failed += line.rfind("ERROR vocalith::command: failed to download model ggml-tiny.bin", 0) == 0;
  }
  // One announcement and one failure mean the rejected first start began no download of its own.
  EXPECT_EQ(1u, announced);
  EXPECT_EQ(1u, failed);
  EXPECT_EQ(2u, app->events().size());
}

TEST_F(CommandTest, StartWithoutLocalDataFolderIsRejected) {
  // An app built with no local data folder, but managing the fixture's Config and queue.
  auto bare = std::make_shared<FakeApp>(std::nullopt);
  bare->manage(config);
  bare->manage(queue);
  shell::InvokeRequest request{"start", nlohmann::ordered_json::object(), bare->get_window("main"), bare};
  auto got = dispatch_command(request);
  // These are cleared before the asserts, which return early on failure, so the reference cycle is
  // always broken.
  bare->manage<command::QueueState>(nullptr);
  bare->manage<command::ConfigState>(nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ("app local data directory is unavailable", got.error());
  EXPECT_TRUE(bare->events().empty());
  EXPECT_TRUE(take_log_lines().empty());
  // The rejection came before any worker was set up.
  EXPECT_FALSE(queue->lock()->worker.has_value());
}

// ---- exit ----

TEST_F(CommandTest, ExitStopsAndClosesTheMainWindow) {
  // exit stops processing, logs it, answers null and asks main to close exactly once.
  auto got = invoke("exit", "{}");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_null());
  EXPECT_EQ(Lines{" INFO vocalith::task: task processing stopped"}, take_log_lines());
  EXPECT_EQ(1, main_window->close_calls);
}

TEST_F(CommandTest, ExitEndsTheProcessWhenNoWindowCanBeClosed) {
  struct Case {
    const char* what;
    bool remove_main;
    bool fail_close;
  };
  // Closing main is refused in one case, and main is gone in the other; in both exit must end the
  // process with code 0.
  for (const Case c : {Case{"close refused", false, true}, Case{"no main window", true, false}}) {
    auto other = app->add_window("other");
    if (c.remove_main) app->remove_window("main");
    // main_window still holds the fixture's window even after it is removed from the app.
    main_window->fail_close = c.fail_close;
    int code = -1;
    try {
      // The fake surfaces the process ending as a ProcessExit exception carrying the code;
      // reaching the next line means exit returned an answer instead.
      invoke("exit", "{}", other);
      ADD_FAILURE() << c.what << ": exit answered";
    } catch (const ProcessExit& e) {
      code = e.code;
    }
    EXPECT_EQ(0, code) << c.what;
    // The calling window is not closed in its place.
    EXPECT_EQ(0, other->close_calls) << c.what;
    EXPECT_EQ(Lines{" INFO vocalith::task: task processing stopped"}, take_log_lines()) << c.what;
    // The queue lock was let go on the way out.
    EXPECT_TRUE(invoke("get_tasks", "{}"));
    // Removing "other" lets the next round add it afresh.
    app->remove_window("other");
  }
}

TEST_F(CommandTest, ExitClosesEvenWhenTheWorkerCannotBeWaitedFor) {
  queue->lock()->worker.emplace();  // a handle with no thread behind it
  // exit still answers and closes main although the worker handle can't be joined.
  ASSERT_TRUE(invoke("exit", "{}"));
  EXPECT_EQ(1, main_window->close_calls);
}

// ---- get_gpu_devices ----

TEST_F(CommandTest, GpuDevicesAreTheAdapterNames) {
  auto got = invoke("get_gpu_devices", "{}");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->is_array());
  // The expected names come from listing the adapters now, and the two sides are compared as
  // compact text.
  nlohmann::ordered_json expected = collect_adapter_names(list_gpu_adapters());
  EXPECT_EQ(json_text::dump(expected), json_text::dump(*got));
}

}  // namespace
}  // namespace vocalith::testing
