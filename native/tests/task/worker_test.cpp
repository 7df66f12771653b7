#include "task/worker.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/locked.hpp"
#include "config/config.hpp"
#include "media/media.hpp"
#include "support/cut_short.hpp"
#include "support/fake_app.hpp"
#include "support/fifo_guard.hpp"
#include "support/slow_medium.hpp"
#include "support/small_ext4.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_env.hpp"
#include "task/queue.hpp"
#include "task/task_support.hpp"
#include "utils/desktop.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testing::EmittedEvent;
using testing::GatedApp;
using testing::LogTail;
using testing::TempEnv;
using testing::changed_payload;
using testing::make_audio;
using testing::make_task;
using testing::read_file;
using testing::write_file;
using Args = std::vector<std::string>;

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VOCALITH_STANDIN_LOG", standin_log.string());
    for (const char* name : {"VOCALITH_STANDIN_EXIT", "VOCALITH_STANDIN_NO_OUTPUT", "VOCALITH_STANDIN_SLEEP_MS"})
      env.set(name, std::nullopt);
    fs::create_directories(model_dir);
    write_file(model_dir / "ggml-tiny.bin", testing::kModelBytes);
    fs::create_directories(audio);
    app->manage(config);
  }

  void TearDown() override {
    // Every worker a test started has ended and let go of the list.
    for (int i = 0; i < 20000 && queue.tasks.use_count() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(1, queue.tasks.use_count());
  }

  // A 16 kHz 16-bit mono WAV, which goes to the recogniser as it is.
  fs::path ready_wav(const std::string& name) {
    auto path = audio / name;
    make_audio(path, 16000, 16, 1);
    return path;
  }

  std::int32_t add(const fs::path& path, std::string lang = "English", std::string output = "txt") {
    queue.add(make_task(path, std::move(lang), std::move(output)));
    return queue.list().back().id;
  }

  void run_all() {
    queue.start();
    queue.join();
    EXPECT_FALSE(*queue.running->lock());
  }

  Task task(std::int32_t id) const {
    for (const auto& t : queue.list())
      if (t.id == id) return t;
    ADD_FAILURE() << "no task " << id;
    return {};
  }

  std::vector<Status> statuses() const {
    std::vector<Status> out;
    for (const auto& t : queue.list()) out.push_back(t.status);
    return out;
  }

  // The argument lists the stand-in recogniser was started with, in order.
  std::vector<Args> runs() const {
    std::vector<Args> out;
    std::istringstream in(read_file(standin_log));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line).get<Args>());
    return out;
  }

  Args whisper_args(const std::string& input, const std::string& lang, const std::string& flag,
                    const fs::path& base, bool no_gpu, const std::string& model = "ggml-tiny.bin") const {
    Args args{"-m", (model_dir / model).string(), "-f", input, "-l", lang, flag, "-of", base.string()};
    if (no_gpu) args.push_back("-ng");
    return args;
  }

  fs::path temp_dir() const { return env.tmp() / fmt::format("vocalith-{}", getuid()); }

  // Has the stand-in keep the audio it gets (see expect_converted).
  fs::path keep_inputs() {
    const auto kept = env.root() / "kept";
    fs::create_directories(kept);
    env.set("VOCALITH_STANDIN_KEEP_INPUT", kept.string());
    return kept;
  }

  // The runs, in order, got the sources named in `expected` converted by sox, each as long as
  // it says in whole seconds.
  void expect_converted(const fs::path& kept,
                        const std::vector<std::pair<std::string, std::int32_t>>& expected) const {
    const auto all = runs();
    ASSERT_EQ(expected.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(expected[i].first);
      EXPECT_EQ(temp_dir(), fs::path(all[i].at(3)).parent_path());  // converted by sox
      const std::string stem = fs::path(expected[i].first).stem().string();
      auto seconds = probe_duration((kept / (stem + ".input")).string(), "wav");
      ASSERT_TRUE(seconds) << seconds.error().message;
      EXPECT_EQ(expected[i].second, *seconds);
    }
  }

  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp_dir(), ec)) out.push_back(entry.path());
    return out;
  }

  // Both events of a finished task, as the worker emits them.
  std::vector<EmittedEvent> events_of(std::int32_t id, Status end) const {
    const Task t = task(id);
    return {{"main", "task/changed", changed_payload(t, Status::Pending)}, {"main", "task/changed", changed_payload(t, end)}};
  }

  static std::vector<std::string> lines_of(std::int32_t id, Status end) {
    return {fmt::format(" INFO vocalith::task: starting task {}", id),
            end == Status::Done ? fmt::format(" INFO vocalith::task: task {} finished successfully", id)
                                : fmt::format("ERROR vocalith::task: task {} failed", id)};
  }

  void set_config(std::string device, Model model = Model::Tiny) {
    auto cfg = config->lock();
    cfg->device = std::move(device);
    cfg->model = model;
  }

  TempEnv env;
  LogTail log;
  fs::path audio = env.root() / "audio";
  fs::path model_dir = env.app_data() / "model";
  fs::path standin_log = env.root() / "standin.log";
  std::shared_ptr<Locked<Config>> config = std::make_shared<Locked<Config>>(Config{"GPU", Model::Tiny});
  std::shared_ptr<GatedApp> app = std::make_shared<GatedApp>(env.app_data());
  TaskQueue queue = TaskQueue::new_(app, model_dir.string());
};

template <class T>
std::vector<T> concat(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(WorkerTest, TakesTasksInListOrderAndWritesEachResultBesideItsSource) {
  const auto a = ready_wav("a.wav"), b = ready_wav("b.wav"), c = ready_wav("c.wav");
  const auto ia = add(a, "English", "srt"), ib = add(b, "auto", "txt"), ic = add(c, "german", "lrc");
  run_all();

  EXPECT_EQ((std::vector<Status>{Status::Done, Status::Done, Status::Done}), statuses());
  EXPECT_EQ((std::vector<Args>{whisper_args(a.string(), "English", "-osrt", audio / "a", false),
                               whisper_args(b.string(), "auto", "-otxt", audio / "b", false),
                               whisper_args(c.string(), "german", "-olrc", audio / "c", false)}),
            runs());
  EXPECT_EQ(concat({events_of(ia, Status::Done), events_of(ib, Status::Done), events_of(ic, Status::Done)}),
            app->events());
  EXPECT_EQ(concat({lines_of(ia, Status::Done), lines_of(ib, Status::Done), lines_of(ic, Status::Done)}), log.lines());
  EXPECT_EQ(" transcript of " + b.string() + "\n", read_file(audio / "b.txt"));
  EXPECT_TRUE(fs::is_regular_file(audio / "a.srt"));
  EXPECT_TRUE(fs::is_regular_file(audio / "c.lrc"));
  // The sources went as they are: nothing was converted, nothing removed.
  EXPECT_TRUE(fs::is_regular_file(a));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(WorkerTest, ConvertedAudioGoesToTheRecogniserAndIsRemovedAfterTheRun) {
  struct Case {
    const char* exit_code;
    Status end;
  };
  const std::regex temp_name("[0-9a-hjkmnp-tv-z]{26}\\.wav");
  std::set<std::string> temp_inputs;
  int round = 0;
  for (const Case c : {Case{"0", Status::Done}, Case{"4", Status::Error}}) {
    SCOPED_TRACE(c.exit_code);
    env.set("VOCALITH_STANDIN_EXIT", c.exit_code);
    const auto dir = audio / fmt::format("round {}", round++);
    fs::create_directories(dir);
    const auto mp3 = dir / "talk.final.mp3";
    make_audio(mp3, 44100, 16, 2);
    const auto stereo = dir / "stereo.wav";
    make_audio(stereo, 16000, 16, 2);
    const auto first = add(mp3, "auto", "srt");
    const auto second = add(stereo, "English", "txt");
    const auto before = runs().size();
    run_all();

    EXPECT_EQ(c.end, task(first).status);
    EXPECT_EQ(c.end, task(second).status);
    const auto all = runs();
    ASSERT_EQ(before + 2, all.size());
    const Args& run_mp3 = all[before];
    const Args& run_stereo = all[before + 1];
    ASSERT_EQ(9u, run_mp3.size());
    const fs::path input = run_mp3[3];
    EXPECT_EQ(temp_dir(), input.parent_path());
    EXPECT_TRUE(std::regex_match(input.filename().string(), temp_name)) << input;
    EXPECT_EQ(whisper_args(input.string(), "auto", "-osrt", dir / "talk.final", false), run_mp3);
    ASSERT_EQ(9u, run_stereo.size());
    EXPECT_EQ(whisper_args(run_stereo[3], "English", "-otxt", dir / "stereo", false), run_stereo);
    EXPECT_EQ(temp_dir(), fs::path(run_stereo[3]).parent_path());
    temp_inputs.insert(run_mp3[3]);
    temp_inputs.insert(run_stereo[3]);

    // The stand-in only writes for an input that exists, so the converted file was there.
    EXPECT_EQ("1\n00:00:00,000 --> 00:00:01,000\n transcript of " + input.string() + "\n\n",
              read_file(dir / "talk.final.srt"));
    EXPECT_TRUE(temp_files().empty());
    EXPECT_TRUE(fs::is_regular_file(mp3));
  }
  EXPECT_EQ(4u, temp_inputs.size());
}

TEST_F(WorkerTest, FormatFlagAndNoGpuSwitch) {
  struct Case {
    const char* output;
    const char* device;
    const char* flag;
    const char* extension;
    bool no_gpu;
  };
  const Case cases[] = {
      {"srt", "CPU", "-osrt", "srt", true},   {"lrc", "cPu", "-olrc", "lrc", true},
      {"txt", "cpu", "-otxt", "txt", true},   {"SRT", "GPU", "-otxt", "txt", false},
      {"docx", "", "-otxt", "txt", false},    {"", "cpu ", "-otxt", "txt", false},
      {"Lrc", "gpu", "-otxt", "txt", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("output \"{}\", device \"{}\"", c.output, c.device));
    set_config(c.device);
    const auto source = ready_wav(fmt::format("case{}.wav", n));
    const auto id = add(source, "auto", c.output);
    run_all();
    ASSERT_FALSE(runs().empty());
    EXPECT_EQ(whisper_args(source.string(), "auto", c.flag, audio / fmt::format("case{}", n), c.no_gpu), runs().back());
    EXPECT_EQ(Status::Done, task(id).status);
    EXPECT_TRUE(fs::is_regular_file(audio / fmt::format("case{}.{}", n, c.extension)));
    ++n;
  }
  EXPECT_EQ(std::size(cases), runs().size());
}

// sox ends with 0 also when the temporary folder's disk fills up under it: the recogniser gets
// each source itself, whole, rather than the part of it that was written, and nothing is left.
TEST_F(WorkerTest, AFullTemporaryFolderStillGivesTheWholeAudio) {
  fs::create_directories(env.tmp());
  testing::SmallTmpfs disk(env.tmp());  // 1 MiB; 75 s converted would take 2.4 MB
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const auto wav = audio / "stereo.wav", mp3 = audio / "talk.mp3";
  make_audio(wav, 44100, 16, 2, 75);
  make_audio(mp3, 44100, 16, 2, 75);
  const auto kept = keep_inputs();
  const auto iw = add(wav), im = add(mp3);
  run_all();

  EXPECT_EQ((std::vector<Status>{Status::Done, Status::Done}), statuses());
  auto cut_short = [](std::int32_t id, const fs::path& source) {
    auto lines = lines_of(id, Status::Done);
    lines.insert(lines.begin() + 1,
                 fmt::format(" WARN vocalith::task: conversion of {} cut short (the WAV holds less than its "
                             "header states); the recogniser gets the source itself",
                             source.string()));
    return lines;
  };
  EXPECT_EQ(concat({cut_short(iw, wav), cut_short(im, mp3)}), log.lines());
  EXPECT_EQ((std::vector<Args>{whisper_args(wav.string(), "English", "-otxt", audio / "stereo", false),
                               whisper_args(mp3.string(), "English", "-otxt", audio / "talk", false)}),
            runs());
  EXPECT_EQ(75, probe_duration((kept / "stereo.input").string(), "wav").value_or(-1));
  EXPECT_EQ(75, probe_duration((kept / "talk.input").string(), "mp3").value_or(-1));
  EXPECT_TRUE(temp_files().empty());
}

// A temporary folder that takes no new file takes no conversion: the source goes itself, as when
// sox fails there.
TEST_F(WorkerTest, ATemporaryFolderWithoutAFreeInodeSendsTheSourceItself) {
  fs::create_directories(env.tmp());
  testing::SmallTmpfs disk(env.tmp());
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  ASSERT_TRUE(temp_wav_dir());
  disk.fill_inodes();
  const auto wav = audio / "stereo.wav";
  make_audio(wav, 44100, 16, 2);
  const auto id = add(wav);
  run_all();

  EXPECT_EQ(Status::Done, task(id).status);
  EXPECT_EQ(lines_of(id, Status::Done), log.lines());
  EXPECT_EQ((std::vector<Args>{whisper_args(wav.string(), "English", "-otxt", audio / "stereo", false)}), runs());
  EXPECT_TRUE(temp_files().empty());
}

// The recogniser ends with 0 also when it could not write its result, leaving it empty or short;
// silence gives an empty result too. On a disk left without room the task ends Error and the log
// says why; with room, the empty result of silence is Done.
TEST_F(WorkerTest, AResultOnADiskLeftWithoutRoomEndsError) {
  struct Case {
    const char* what;
    bool filled;  // the rest of the disk, once the source is there
    bool silent;
    Status end;
  } cases[] = {
      {"the rest of the disk filled", true, false, Status::Error},
      {"room left, silence", false, true, Status::Done},
  };
  const fs::path dir = audio / "disk";
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SmallTmpfs disk(dir, "size=3m,nr_inodes=64");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const auto source = dir / "x.wav";
    make_audio(source, 16000, 16, 1);
    if (c.filled) disk.fill_blocks();
    env.set("VOCALITH_STANDIN_SILENT", c.silent ? std::optional<std::string>("1") : std::nullopt);
    LogTail lines;
    app->clear_events();
    const auto id = add(source);
    run_all();

    const auto result = dir / "x.txt";
    EXPECT_EQ(c.end, task(id).status);
    EXPECT_EQ(events_of(id, c.end), app->events());
    auto expected = lines_of(id, c.end);
    if (c.filled)
      expected.insert(expected.begin() + 1,
                      fmt::format("ERROR vocalith::task: result file {} may be incomplete: no space left on its "
                                  "file system",
                                  result.string()));
    EXPECT_EQ(expected, lines.lines());
    EXPECT_TRUE(fs::is_regular_file(result));
    EXPECT_EQ("", read_file(result));
  }
}

// ramfs, and tmpfs without a limit, state no size (statvfs's block counts all 0) and take every
// write: a whole result there ends Done, and audio converted there reaches the recogniser.
TEST_F(WorkerTest, FileSystemsThatStateNoSizeAreNeverTakenForFullOnes) {
  struct Case {
    const char* type;
    const char* options;
  } cases[] = {{"ramfs", ""}, {"tmpfs", "size=0"}};
  const fs::path dir = audio / "disk";
  fs::create_directories(dir);
  fs::create_directories(env.tmp());
  const auto kept = keep_inputs();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.options));
    const auto before = runs().size();
    std::vector<std::string> expected;
    {
      testing::SmallTmpfs results(dir, c.options, c.type);
      if (!results.mounted()) GTEST_SKIP() << results.why_not();
      const auto source = dir / "fox.wav";
      make_audio(source, 16000, 16, 1);
      LogTail lines;
      const auto id = add(source);
      run_all();
      EXPECT_EQ(Status::Done, task(id).status);
      EXPECT_EQ(lines_of(id, Status::Done), lines.lines());
      EXPECT_EQ(" transcript of " + source.string() + "\n", read_file(dir / "fox.txt"));
    }
    {
      testing::SmallTmpfs temporary(env.tmp(), c.options, c.type);
      if (!temporary.mounted()) GTEST_SKIP() << temporary.why_not();
      const auto source = audio / "stereo44k.wav";
      make_audio(source, 44100, 16, 2, 5);
      LogTail lines;
      const auto id = add(source);
      run_all();
      EXPECT_EQ(Status::Done, task(id).status);
      EXPECT_EQ(lines_of(id, Status::Done), lines.lines());
      const auto all = runs();
      ASSERT_EQ(before + 2, all.size());
      EXPECT_EQ(temp_dir(), fs::path(all.back().at(3)).parent_path());  // converted by sox
      const auto input = kept / "stereo44k.input";
      EXPECT_EQ(5, probe_duration(input.string(), "wav").value_or(-1));
      auto converted = convert_to_wav({input.string(), "wav"}, env.root() / "again.wav");
      EXPECT_FALSE(converted.value_or(true)) << "not a 16 kHz 16-bit mono WAV";
      EXPECT_TRUE(temp_files().empty());
    }
  }
}

// sox can end with 0 and a WAV whose header matches the first seconds it holds (the disk filled
// up under it and had room again when it was looked at): the recogniser gets the source itself,
// whole, and the log says why.
TEST_F(WorkerTest, AConversionShorterThanItsSourceGivesTheSourceItself) {
  const auto source = audio / "speech.wav";
  make_audio(source, 44100, 16, 2, 20);
  testing::CutShort cut({3 * 16000, 0, {}});
  const auto id = add(source);
  run_all();

  EXPECT_EQ(Status::Done, task(id).status);
  EXPECT_EQ((std::vector<Args>{whisper_args(source.string(), "English", "-otxt", audio / "speech", false)}), runs());
  auto expected = lines_of(id, Status::Done);
  expected.insert(expected.begin() + 1,
                  fmt::format(" WARN vocalith::task: conversion of {} cut short (the WAV holds 3.00 s of the "
                              "20.00 s that the source states); the recogniser gets the source itself",
                              source.string()));
  EXPECT_EQ(expected, log.lines());
  EXPECT_TRUE(temp_files().empty());
}

// ext4 keeps a reserve of blocks that root may still write into: with the rest taken by another
// user, a whole result that the program, as root, writes there ends Done.
TEST_F(WorkerTest, AResultInTheReserveThatTheProgramMayUseEndsDone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may use the reserve here";
  const fs::path dir = audio / "disk";
  fs::create_directories(dir);
  testing::SmallExt4 disk(dir, env.root() / "ext4.img");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const auto source = dir / "fox.wav";
  make_audio(source, 16000, 16, 1);
  disk.fill_all_but_the_reserve();
  struct statvfs blocks {};
  ASSERT_EQ(0, ::statvfs(dir.c_str(), &blocks));
  ASSERT_EQ(0u, blocks.f_bavail);
  ASSERT_LT(0u, blocks.f_bfree);
  const auto id = add(source);
  run_all();

  EXPECT_EQ(Status::Done, task(id).status);
  EXPECT_EQ(lines_of(id, Status::Done), log.lines());
  EXPECT_EQ(" transcript of " + source.string() + "\n", read_file(dir / "fox.txt"));
}

TEST_F(WorkerTest, DoneOnlyForASuccessfulRunThatWroteItsResult) {
  struct Case {
    const char* what;
    const char* exit_code;
    bool no_output;
    bool stale;
    Status end;
    bool fresh_result;  // else the file holds what was there before (nothing, or the stale text)
  };
  const Case cases[] = {
      {"exit 0 with a result", nullptr, false, false, Status::Done, true},
      {"exit 1 with a result", "1", false, false, Status::Error, true},
      {"exit 0 without a result", nullptr, true, false, Status::Error, false},
      {"exit 0 without a result, an older one beside", nullptr, true, true, Status::Error, false},
      {"exit 0 rewriting an older result", nullptr, false, true, Status::Done, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.set("VOCALITH_STANDIN_EXIT", c.exit_code ? std::optional<std::string>(c.exit_code) : std::nullopt);
    env.set("VOCALITH_STANDIN_NO_OUTPUT", c.no_output ? std::optional<std::string>("1") : std::nullopt);
    const auto source = ready_wav(fmt::format("r{}.wav", n));
    const auto result = audio / fmt::format("r{}.txt", n);
    if (c.stale) {
      write_file(result, "from an earlier run\n");
      fs::last_write_time(result, fs::last_write_time(result) - std::chrono::hours(1));
    }
    LogTail lines;
    app->clear_events();
    const auto id = add(source);
    run_all();

    EXPECT_EQ(c.end, task(id).status);
    EXPECT_EQ(events_of(id, c.end), app->events());
    EXPECT_EQ(lines_of(id, c.end), lines.lines());
    const std::string expected = c.fresh_result ? " transcript of " + source.string() + "\n"
                                 : c.stale      ? "from an earlier run\n"
                                                : "";
    EXPECT_EQ(expected, read_file(result));
    EXPECT_EQ(c.fresh_result || c.stale, fs::exists(result));
    ++n;
  }
}

TEST_F(WorkerTest, AudioThatCannotBePreparedEndsErrorWithoutAnyRun) {
  const auto broken = audio / "broken.wav";
  write_file(broken, "this is not a RIFF file");
  const auto gone = audio / "gone.wav";
  const auto good = ready_wav("good.wav");
  const auto ib = add(broken), ig = add(gone), ok = add(good);
  run_all();

  EXPECT_EQ((std::vector<Status>{Status::Error, Status::Error, Status::Done}), statuses());
  // Only the good file reached the recogniser; sox ran for none (it would write a temporary file).
  EXPECT_EQ((std::vector<Args>{whisper_args(good.string(), "English", "-otxt", audio / "good", false)}), runs());
  EXPECT_TRUE(temp_files().empty());
  EXPECT_EQ(concat({events_of(ib, Status::Error), events_of(ig, Status::Error), events_of(ok, Status::Done)}),
            app->events());
  EXPECT_EQ(concat({lines_of(ib, Status::Error), lines_of(ig, Status::Error), lines_of(ok, Status::Done)}),
            log.lines());
}

// A FIFO put where a queued file was would keep the probe, sox or the recogniser waiting for a
// writer: the task ends Error without a run, and the worker goes on.
TEST_F(WorkerTest, SourceReplacedByAFifoEndsErrorWithoutARun) {
  const auto wav = ready_wav("a.wav");
  const auto mp3 = audio / "b.mp3";
  make_audio(mp3, 44100, 16, 2);
  const auto good = ready_wav("good.wav");
  const auto iw = add(wav), im = add(mp3), ig = add(good);
  fs::remove(wav);
  fs::remove(mp3);
  testing::FifoGuard wav_fifo(wav), mp3_fifo(mp3);
  run_all();

  EXPECT_EQ((std::vector<Status>{Status::Error, Status::Error, Status::Done}), statuses());
  EXPECT_FALSE(wav_fifo.fired()) << "the worker waited for a writer";
  EXPECT_FALSE(mp3_fifo.fired()) << "sox waited for a writer";
  EXPECT_EQ((std::vector<Args>{whisper_args(good.string(), "English", "-otxt", audio / "good", false)}), runs());
  EXPECT_TRUE(temp_files().empty());
  EXPECT_EQ(concat({events_of(iw, Status::Error), events_of(im, Status::Error), events_of(ig, Status::Done)}),
            app->events());
}

// The same for a FIFO where the result goes: the recogniser would wait to write it.
TEST_F(WorkerTest, FifoWhereTheResultGoesEndsErrorWithoutARun) {
  const auto source = ready_wav("a.wav");
  const auto good = ready_wav("good.wav");
  const auto ia = add(source, "auto", "srt"), ig = add(good);
  testing::FifoGuard result(audio / "a.srt");
  run_all();

  EXPECT_EQ((std::vector<Status>{Status::Error, Status::Done}), statuses());
  EXPECT_FALSE(result.fired()) << "the recogniser waited for a reader";
  EXPECT_EQ((std::vector<Args>{whisper_args(good.string(), "English", "-otxt", audio / "good", false)}), runs());
  EXPECT_EQ(concat({events_of(ia, Status::Error), events_of(ig, Status::Done)}), app->events());
}

// The model goes to the recogniser by name too: anything but a regular file there (a FIFO would
// keep it waiting for a writer) ends the task Error without a run.
TEST_F(WorkerTest, ModelThatIsNoRegularFileEndsErrorWithoutARun) {
  const auto model = model_dir / "ggml-tiny.bin";
  fs::remove(model);
  const auto source = ready_wav("a.wav");
  {
    testing::FifoGuard fifo(model);
    const auto id = add(source);
    run_all();
    EXPECT_EQ(Status::Error, task(id).status);
    EXPECT_FALSE(fifo.fired()) << "the recogniser waited for a writer";
  }
  fs::remove(model);
  fs::create_directory(model);
  const auto id = add(source);
  run_all();
  EXPECT_EQ(Status::Error, task(id).status);
  EXPECT_TRUE(runs().empty());
}

// sox reads rules of its own into an input's name: a playlist (also the part before a "?"),
// whose web address it fetches through a shell command line, and wildcards and braces that name
// other files. Each task still transcribes exactly its own file, and no command runs.
TEST_F(WorkerTest, EachNameIsTranscribedAsTheOneFileItNames) {
  const fs::path pwned = audio / "PWNED";
  const std::string address = fmt::format("http://a\"||touch '{}'||\"", pwned.string());
  const auto tone = env.root() / "tone.mp3";
  make_audio(tone, 44100, 16, 2, 2);
  const std::string mp3 = read_file(tone);
  // Other files that a wildcard or a brace in the names below would match.
  make_audio(audio / "a1.wav", 44100, 16, 2, 3);
  make_audio(audio / "b.wav", 44100, 16, 2, 2);
  make_audio(audio / "c.wav", 44100, 16, 2, 2);
  struct Case {
    const char* name;
    std::string content;  // empty: a second of 44.1 kHz stereo WAV
    std::int32_t seconds;
  } cases[] = {
      {"a[1].wav", "", 1},
      {"{b,c}.wav", "", 1},
      {"talk.pls?.mp3", mp3 + "\n[playlist]\nFile1=" + address + "\n", 2},
      {"b.m3u?x.mp3", mp3 + "\n" + address + "\n", 2},
      {"x.m3u", mp3, 2},  // an MP3 under a playlist's name is converted as the MP3 it is
  };
  const auto plain = env.root() / "plain.wav";
  make_audio(plain, 44100, 16, 2, 1);
  for (const auto& c : cases) {
    if (c.content.empty())
      fs::copy_file(plain, audio / c.name);
    else
      write_file(audio / c.name, c.content);
    add(audio / c.name);
  }
  const auto kept = keep_inputs();
  run_all();

  EXPECT_EQ(std::vector<Status>(std::size(cases), Status::Done), statuses());
  std::vector<std::pair<std::string, std::int32_t>> expected;
  for (const auto& c : cases) expected.emplace_back(c.name, c.seconds);
  expect_converted(kept, expected);
  EXPECT_FALSE(fs::exists(pwned));
}

// A file queued while its disk was fast and read once it is slow (spun down, a share that no
// longer holds it in its cache): the worker's reader once ended it early, and the task Error.
// Each is converted, and the recogniser gets all of its audio.
TEST_F(WorkerTest, SourceOnASlowMediumIsConvertedAsOnAFastOne) {
  const auto plain = env.root() / "plain.wav";
  make_audio(plain, 44100, 16, 2, 2);
  const std::string wav = read_file(plain);
  const std::pair<const char*, std::string> sources[] = {
      {"junk.wav", testing::with_chunk(wav, "fmt ", "JUNK", 300 * 1000)},
      {"list.wav", testing::with_chunk(wav, "data", "LIST", 5 << 20)},
  };
  for (const auto& [name, content] : sources) {
    write_file(audio / name, content);
    ASSERT_EQ(2, probe_duration((audio / name).string(), "wav").value_or(-1));  // as create queues it
    add(audio / name);
  }
  const auto kept = keep_inputs();
  {
    testing::SlowMedium medium(std::chrono::milliseconds(2500), 10'000'000);
    run_all();
  }

  EXPECT_EQ((std::vector<Status>{Status::Done, Status::Done}), statuses());
  expect_converted(kept, {{"junk.wav", 2}, {"list.wav", 2}});
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(WorkerTest, PathWithoutFileNameEndsErrorWithoutARun) {
  fs::create_directories(audio / "folder");
  const std::string paths[] = {(audio / "folder").string() + "/", (audio / "folder" / "..").string()};
  for (const auto& path : paths) {
    Task t;
    t.path = path;
    queue.add(t);
  }
  run_all();
  EXPECT_EQ((std::vector<Status>{Status::Error, Status::Error}), statuses());
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(temp_files().empty());
}

// A relative path lies below the current folder, and so does its result. Names that sox or the
// recogniser could read as an address, a command, a stream or an option still name the file.
TEST_F(WorkerTest, RelativePathsAreTranscribedBelowTheCurrentFolder) {
  const fs::path saved = fs::current_path();
  fs::current_path(audio);
  struct Case {
    const char* path;
    const char* base;  // as the recogniser is given it
    const char* result;
  } cases[] = {
      {"relative.mp3", "./relative", "relative.txt"},
      {"-x.mp3", "./-x", "-x.txt"},
      {"|touch x.mp3", "./|touch x", "|touch x.txt"},
      // sox would fetch these through a shell command line, the first one running "touch".
      {"http:/a\";touch PWNED;\"/t.mp3", "./http:/a\";touch PWNED;\"/t", "http:/a\";touch PWNED;\"/t.txt"},
      {"https:/b/t.mp3", "./https:/b/t", "https:/b/t.txt"},
      {"ftp:/c/t.mp3", "./ftp:/c/t", "ftp:/c/t.txt"},
  };
  for (const auto& c : cases) {
    fs::create_directories((audio / c.path).parent_path());
    make_audio(audio / c.path, 44100, 16, 2);
    add(c.path);
  }
  run_all();
  fs::current_path(saved);

  EXPECT_EQ(std::vector<Status>(std::size(cases), Status::Done), statuses());
  const auto all = runs();
  ASSERT_EQ(std::size(cases), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    // sox converted the file itself: the recogniser got the temporary WAV.
    EXPECT_EQ(temp_dir(), fs::path(all[i].at(3)).parent_path());
    EXPECT_EQ(whisper_args(all[i].at(3), "English", "-otxt", cases[i].base, false), all[i]);
    EXPECT_TRUE(fs::is_regular_file(audio / cases[i].result));
  }
  EXPECT_FALSE(fs::exists(audio / "x.mp3"));  // nothing ran "touch x.mp3"
  EXPECT_FALSE(fs::exists(audio / "PWNED"));  // nor "touch PWNED"
}

// Every choice of the New dialog, each as the page sends it: the recogniser knows them all, by
// its own name where the list's differs; the task keeps the name that was chosen.
TEST_F(WorkerTest, EveryLanguageOfTheNewDialogEndsDone) {
  const std::vector<std::string> choices = {
      "auto", "Afrikaans", "Albanian", "Amharic", "Arabic", "Armenian", "Assamese", "Azerbaijani", "Bashkir",
      "Basque", "Belarusian", "Bengali", "Bosnian", "Breton", "Bulgarian", "Burmese", "Cantonese", "Castilian",
      "Catalan", "Chinese", "Croatian", "Czech", "Danish", "Dutch", "English", "Estonian", "Faroese", "Finnish",
      "Flemish", "French", "Galician", "Georgian", "German", "Greek", "Gujarati", "Haitian", "Haitian Creole",
      "Hausa", "Hawaiian", "Hebrew", "Hindi", "Hungarian", "Icelandic", "Indonesian", "Italian", "Japanese",
      "Javanese", "Kannada", "Kazakh", "Khmer", "Korean", "Lao", "Latin", "Latvian", "Letzeburgesch", "Lingala",
      "Lithuanian", "Luxembourgish", "Macedonian", "Malagasy", "Malay", "Malayalam", "Maltese", "Mandarin",
      "Maori", "Marathi", "Moldavian", "Moldovan", "Mongolian", "Myanmar", "Nepali", "Norwegian", "Nynorsk",
      "Occitan", "Panjabi", "Pashto", "Persian", "Polish", "Portuguese", "Punjabi", "Pushto", "Romanian",
      "Russian", "Sanskrit", "Serbian", "Shona", "Sindhi", "Sinhala", "Sinhalese", "Slovak", "Slovenian",
      "Somali", "Spanish", "Sundanese", "Swahili", "Swedish", "Tagalog", "Tajik", "Tamil", "Tatar", "Telugu",
      "Thai", "Tibetan", "Turkish", "Turkmen", "Ukrainian", "Urdu", "Uzbek", "Valencian", "Vietnamese", "Welsh",
      "Yiddish", "Yoruba",
  };
  ASSERT_EQ(113u, choices.size());
  const std::map<std::string, std::string> renamed = {
      {"Burmese", "myanmar"},  {"Castilian", "spanish"}, {"Flemish", "dutch"},
      {"Haitian", "haitian creole"}, {"Letzeburgesch", "luxembourgish"}, {"Mandarin", "chinese"},
      {"Moldavian", "romanian"}, {"Moldovan", "romanian"}, {"Panjabi", "punjabi"},
      {"Pushto", "pashto"},    {"Sinhalese", "sinhala"}, {"Valencian", "catalan"},
  };
  const auto source = ready_wav("source.wav");
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const auto copy = audio / fmt::format("l{}.wav", i);
    fs::copy_file(source, copy);
    add(copy, choices[i], "txt");
  }
  run_all();

  const auto list = queue.list();
  const auto all = runs();
  ASSERT_EQ(choices.size(), all.size());
  for (std::size_t i = 0; i < choices.size(); ++i) {
    SCOPED_TRACE(choices[i]);
    EXPECT_EQ(Status::Done, list[i].status);
    EXPECT_EQ(choices[i], list[i].lang);
    const auto it = renamed.find(choices[i]);
    EXPECT_EQ(it == renamed.end() ? choices[i] : it->second, all[i].at(5));
  }
}

TEST_F(WorkerTest, UnusableTemporaryFolderFailsTheTask) {
  fs::create_directories(env.tmp());
  write_file(temp_dir(), "a file where the folder belongs");
  const auto id = add(ready_wav("a.wav"));
  run_all();
  EXPECT_EQ(Status::Error, task(id).status);
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(events_of(id, Status::Error), app->events());
}

TEST_F(WorkerTest, TaskAddedWhileBusyIsTakenWithoutANewStart) {
  const auto first = add(ready_wav("a.wav"));
  const auto gate = app->hold(first);
  queue.start();
  ASSERT_TRUE(gate->wait_reached());
  const auto second = add(ready_wav("b.wav"));
  gate->open();
  queue.join();

  EXPECT_EQ((std::vector<Status>{Status::Done, Status::Done}), statuses());
  EXPECT_EQ(concat({events_of(first, Status::Done), events_of(second, Status::Done)}), app->events());
  EXPECT_EQ(2u, runs().size());
}

TEST_F(WorkerTest, StopLetsTheCurrentTaskEndAndLeavesTheRestWaiting) {
  const auto first = add(ready_wav("a.wav"));
  const auto second = add(ready_wav("b.wav"));
  const auto third = add(ready_wav("c.wav"));
  const auto gate = app->hold(first);
  queue.start();
  ASSERT_TRUE(gate->wait_reached());
  queue.stop();
  gate->open();
  queue.join();

  EXPECT_EQ((std::vector<Status>{Status::Done, Status::Wait, Status::Wait}), statuses());
  EXPECT_EQ(events_of(first, Status::Done), app->events());
  EXPECT_EQ((std::vector<std::string>{" INFO vocalith::task: starting task 1", " INFO vocalith::task: task processing stopped",
                                      " INFO vocalith::task: task 1 finished successfully"}),
            log.lines());
  EXPECT_EQ(1u, runs().size());

  // A later start goes on with the first waiting task.
  app->clear_events();
  run_all();
  EXPECT_EQ((std::vector<Status>{Status::Done, Status::Done, Status::Done}), statuses());
  EXPECT_EQ(concat({events_of(second, Status::Done), events_of(third, Status::Done)}), app->events());
}

TEST_F(WorkerTest, TasksStillEndWhenTheirEventsCannotGo) {
  for (const bool window_missing : {true, false}) {
    SCOPED_TRACE(window_missing ? "no window main" : "emit refused");
    auto lost = std::make_shared<GatedApp>(env.app_data(), !window_missing);
    lost->manage(config);
    if (!window_missing)
      std::static_pointer_cast<testing::FakeWindow>(lost->FakeApp::get_window("main"))->fail_emit = true;
    TaskQueue q = TaskQueue::new_(lost, model_dir.string());
    const auto broken = audio / "broken.wav";
    write_file(broken, "not audio");
    q.add(make_task(broken, "English", "txt"));
    q.add(make_task(ready_wav("good.wav"), "English", "txt"));
    LogTail lines;
    q.start();
    q.join();
    std::vector<Status> got;
    for (const auto& t : q.list()) got.push_back(t.status);
    EXPECT_EQ((std::vector<Status>{Status::Error, Status::Done}), got);
    EXPECT_FALSE(*q.running->lock());
    EXPECT_TRUE(lost->events().empty());
    EXPECT_EQ(concat({lines_of(1, Status::Error), lines_of(2, Status::Done)}), lines.lines());
  }
}

TEST_F(WorkerTest, SettingsAreReadAfterTheTaskIsAnnounced) {
  const auto source = ready_wav("a.wav");
  const auto id = add(source);
  const auto gate = app->hold(id);
  queue.start();
  ASSERT_TRUE(gate->wait_reached());
  // The worker reads the device and the model only now; the model file is missing.
  set_config("CPU", Model::Base);
  gate->open();
  queue.join();
  EXPECT_EQ((std::vector<Args>{whisper_args(source.string(), "English", "-otxt", audio / "a", true, "ggml-base.bin")}),
            runs());
  EXPECT_EQ(Status::Error, task(id).status);
}

TEST_F(WorkerTest, StopThenStartRunsTwoWorkersSideBySide) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(add(ready_wav(fmt::format("s{}.wav", i))));
  const auto gate_a = app->hold(ids[0]);
  const auto gate_b = app->hold(ids[1]);
  queue.start();
  ASSERT_TRUE(gate_a->wait_reached());
  queue.stop();
  queue.start();  // the first worker is let go and a second one takes the next waiting task
  ASSERT_TRUE(gate_b->wait_reached());
  EXPECT_EQ((std::vector<Status>{Status::Pending, Status::Pending, Status::Wait, Status::Wait}), statuses());

  // join waits for the second worker only: the first is still held at its gate.
  gate_b->open();
  queue.join();
  EXPECT_EQ((std::vector<Status>{Status::Pending, Status::Done, Status::Done, Status::Done}), statuses());
  EXPECT_FALSE(*queue.running->lock());

  const EmittedEvent first_done = events_of(ids[0], Status::Done)[1];
  gate_a->open();
  ASSERT_TRUE(app->wait_for([&](const std::vector<EmittedEvent>& events) {
    return std::count(events.begin(), events.end(), first_done) == 1;
  }));
  for (int i = 0; i < 20000 && queue.tasks.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(1, queue.tasks.use_count());
  EXPECT_EQ((std::vector<Status>{Status::Done, Status::Done, Status::Done, Status::Done}), statuses());
  const auto events = app->events();
  for (const auto id : ids) {
    for (const auto& e : events_of(id, Status::Done)) EXPECT_EQ(1, std::count(events.begin(), events.end(), e));
  }
  EXPECT_EQ(8u, events.size());
  std::set<std::string> inputs;
  for (const auto& r : runs()) inputs.insert(r.at(3));
  EXPECT_EQ(4u, inputs.size());
  EXPECT_EQ(4u, runs().size());
}

TEST(SplitPathExtension, GivesThePathAndTheFileNamesExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/talk.final.mp3", "mp3"}, {"/a/b.WAV", "WAV"}, {"/a/.hidden", ""},   {"/a/..hidden", "hidden"},
      {"/a/noext", ""},             {"/a.d/noext", ""},  {"/a/talk.", ""},     {"/a/folder/", ""},
      {"", ""},                     {"/", ""},           {"/a/..", ""},        {"plain.flac", "flac"},
  };
  for (const auto& [path, extension] : cases) {
    EXPECT_EQ(std::make_pair(path, extension), split_path_extension(path)) << path;
  }
}

}  // namespace
}  // namespace vocalith
