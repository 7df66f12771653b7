#include "task/worker.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/locked.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "media/media.hpp"
#include "runner/runner.hpp"
#include "utils/children.hpp"
#include "utils/desktop.hpp"
#include "utils/platform.hpp"
#include "utils/ulid.hpp"

namespace vocalith {

namespace {

namespace fs = std::filesystem;

// The last component of a POSIX path; "." and ".." name no file.
std::optional<std::string_view> file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Position of the dot before the extension, when the file name has one.
std::optional<std::size_t> extension_dot(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

struct Format {
  std::string_view flag;
  std::string_view extension;
};

Format format_of(const std::string& output) {
  if (output == "srt") return {"-osrt", "srt"};
  if (output == "lrc") return {"-olrc", "lrc"};
  return {"-otxt", "txt"};
}

// parent / stem of the task's path, or nothing when it has no file name. A bare name's parent is
// the empty text, so its base is the stem alone, in the current folder.
std::optional<std::string> output_base_of(const std::string& path) {
  const auto name = file_name_of(path);
  if (!name) return std::nullopt;
  const auto dot = extension_dot(*name);
  const std::string_view stem = dot ? name->substr(0, *dot) : *name;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(stem);
  // The parent keeps its own form; only the root needs no separator added.
  std::string base(path, 0, slash == 0 ? 1 : slash);
  if (base.back() != '/') base += '/';
  base += stem;
  return base;
}

// The New dialog offers some names the recogniser doesn't know (it reads "-l" in lower case);
// it gets its own name for the same language. Any other text goes unchanged.
std::string recogniser_language(const std::string& lang) {
  struct Alias {
    std::string_view chosen, known;
  };
  static constexpr Alias kAliases[] = {
      {"burmese", "myanmar"},         {"castilian", "spanish"}, {"flemish", "dutch"},
      {"haitian", "haitian creole"},  {"letzeburgesch", "luxembourgish"},
      {"mandarin", "chinese"},        {"moldavian", "romanian"}, {"moldovan", "romanian"},
      {"panjabi", "punjabi"},         {"pushto", "pashto"},     {"sinhalese", "sinhala"},
      {"valencian", "catalan"},
  };
  const std::string lower = ascii_lower(lang);
  for (const auto& alias : kAliases)
    if (alias.chosen == lower) return std::string(alias.known);
  return lang;
}

// What identifies one writing of a file; a result file that still matches the one seen
// before the run was not written by it.
struct FileMark {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
  struct timespec ctime;
};

std::optional<FileMark> mark_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileMark{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_mark(const FileMark& a, const FileMark& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
         a.ctime.tv_nsec == b.ctime.tv_nsec;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Steps from the device read to the removal of the temporary WAV; success only when the
// recogniser ran and left a result written by this run.
Result<void> transcribe(const Task& task, const shell::AppHandle& app, const std::string& model_dir) {
  auto config = app->state<Locked<Config>>();
  if (!config) return fail("the configuration is not available");

  bool no_gpu = false;
  {
    auto cfg = config->lock();
    no_gpu = ascii_lower(cfg->device) == "cpu";
  }

  const auto source = split_path_extension(task.path);
  auto temp_dir = temp_wav_dir();
  if (!temp_dir) return tl::unexpected(temp_dir.error());
  // Made here and held while the task runs, removed as it ends, whatever its result.
  const auto new_name = [] { return ascii_lower(new_ulid()) + ".wav"; };
  std::optional<children::TempFile> temp_file;
  fs::path temp_wav;
  if (auto made = children::TempFile::create(*temp_dir, new_name)) {
    temp_file.emplace(std::move(*made));
    temp_wav = temp_file->path();
  } else {
    // A folder that takes no new file takes no conversion either: sox fails there as it always
    // did, and the source goes itself.
    temp_wav = *temp_dir / new_name();
  }

  auto converted = convert_to_wav(source, temp_wav);
  if (!converted) return tl::unexpected(converted.error());
  if (!*converted) temp_file.reset();  // the source goes itself: no empty file waits on the run
  const std::string input = *converted ? temp_wav.string() : task.path;

  auto run = [&]() -> Result<void> {
    std::string model_path;
    {
      auto cfg = config->lock();
      model_path = (fs::path(model_dir) / std::string(Model::file_name(cfg->model))).string();
    }
    // The recogniser would wait without end to read a FIFO there; a missing file is its to report.
    if (auto regular = media::refuse_non_regular(model_path); !regular) return regular;
    const Format format = format_of(task.output);
    const auto base = output_base_of(task.path);
    if (!base) return fail("the task's path has no file name");

    WhisperArgsBuilder builder;
    builder.model(std::move(model_path))
        .input(input)
        .language(recogniser_language(task.lang))
        .format(std::string(format.flag))
        .no_gpu(no_gpu)
        .output(*base);
    auto args = std::move(builder).build();
    if (!args) return tl::unexpected(args.error());

    const std::string result_file = *base + "." + std::string(format.extension);
    // A FIFO where the result goes would keep the recogniser waiting to write it.
    if (auto regular = media::refuse_non_regular(result_file); !regular) return regular;
    const auto before = mark_of(result_file);
    if (auto ran = run_whisper(*args); !ran) return ran;
    const auto after = mark_of(result_file);
    if (!after || (before && same_mark(*before, *after)))
      return fail("whisper wrote no result file");
    // The recogniser ends with 0 also when its result could not be written whole, and an empty
    // result is what silence gives too: a disk left without room is the sign. Looked at while
    // the temporary WAV, perhaps on the same disk, still takes its room.
    if (platform::file_system_full(result_file)) {
      logger::error(logger::kTask, "result file {} may be incomplete: no space left on its file system",
                    result_file);
      return fail("no space left for the result file");
    }
    return {};
  };
  Result<void> outcome = run();
  if (*converted && !temp_file) remove_quietly(temp_wav);
  return outcome;
}

// A temporary WAV's name: a lower-case ULID and ".wav".
bool is_temp_wav_name(std::string_view name) {
  constexpr std::string_view kDigits = "0123456789abcdefghjkmnpqrstvwxyz", kExtension = ".wav";
  return name.size() == 26 + kExtension.size() && name.ends_with(kExtension) &&
         name.substr(0, 26).find_first_not_of(kDigits) == std::string_view::npos;
}

void emit_changed(const shell::WindowHandle& window, const Task& task) {
  if (!window) return;
  std::string payload;
  write_task_changed_payload(task, payload);
  (void)window->emit("task/changed", std::move(payload));
}

}  // namespace

std::pair<std::string, std::string> split_path_extension(const std::string& path) {
  std::string extension;
  if (const auto name = file_name_of(path)) {
    if (const auto dot = extension_dot(*name)) extension = name->substr(*dot + 1);
  }
  return {path, std::move(extension)};
}

void remove_left_temp_wavs() { children::remove_unheld(temp_wav_dir_path(), is_temp_wav_name); }

void run_worker(SharedTasks tasks, SharedFlag running, shell::AppHandle app,
                std::shared_ptr<const std::string> model_dir) {
  for (;;) {
    if (!*running->lock()) return;

    std::optional<Task> task;
    {
      auto list = tasks->lock();
      auto it = std::find_if(list->begin(), list->end(), [](const Task& t) { return t.status == Status::Wait; });
      if (it != list->end()) {
        it->status = Status::Pending;
        logger::info(logger::kTask, "starting task {}", it->id);
        task = *it;
      }
    }
    if (!task) {
      *running->lock() = false;
      continue;
    }

    // The window is looked up once and serves both events of the task.
    const shell::WindowHandle window = app->get_window("main");
    emit_changed(window, *task);

    const Result<void> outcome = transcribe(*task, app, *model_dir);

    auto list = tasks->lock();
    auto it = std::find_if(list->begin(), list->end(), [&](const Task& t) { return t.id == task->id; });
    if (it == list->end()) continue;
    if (outcome) {
      it->status = Status::Done;
      logger::info(logger::kTask, "task {} finished successfully", it->id);
    } else {
      it->status = Status::Error;
      logger::error(logger::kTask, "task {} failed", it->id);
    }
    emit_changed(window, *it);
  }
}

}  // namespace vocalith
