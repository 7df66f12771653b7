#include "runner/runner.hpp"

#include <sys/wait.h>

#include "runner/process.hpp"
#include "utils/children.hpp"
#include "utils/platform.hpp"

namespace vocalith {

namespace runner {

Result<void> run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::string& failure_text, int handed) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = children::start(argv, handed);
  if (!pid) return tl::unexpected(pid.error());
  auto status = children::wait(*pid);
  if (!status) return tl::unexpected(status.error());
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return fail(failure_text);
}

}  // namespace runner

Result<std::filesystem::path> exe_dir() {
  auto exe = platform::exe_path();
  if (!exe) return tl::unexpected(exe.error());
  return exe->parent_path();
}

Result<WhisperArgs> WhisperArgsBuilder::build() && {
  if (!input_) return fail("Input is required");
  if (!model_) return fail("Model is required");
  if (!output_) return fail("Output is required");
  WhisperArgs args;
  args.input = std::move(*input_);
  args.model = std::move(*model_);
  args.language = language_ ? std::move(*language_) : std::string("auto");
  args.format = format_ ? std::move(*format_) : std::string("-otxt");
  args.output = std::move(*output_);
  args.no_gpu = no_gpu_.value_or(false);
  return args;
}

Result<SoxArgs> SoxArgsBuilder::build() && {
  if (!input_) return fail("Input is required");
  if (!output_) return fail("Output is required");
  SoxArgs args;
  args.input = std::move(*input_);
  args.output = std::move(*output_);
  args.channels = channels_.value_or(1);
  args.bits = bits_.value_or(16);
  args.rate = rate_.value_or(44100);
  args.type = type_ ? std::move(*type_) : std::string();
  return args;
}

namespace {

// sox takes an input name that begins with "http:", "https:" or "ftp:" for an address it fetches
// through a shell command line, "|" for a command and "-" for a stream, and both programs read
// "-..." as an option: every relative path gets "./", which names the same file and none of
// those. The empty text stays empty rather than come to name the current folder.
std::string file_argument(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return "./" + path;
}

}  // namespace

std::vector<std::string> whisper_arguments(const WhisperArgs& args) {
  std::vector<std::string> list{"-m", file_argument(args.model), "-f",  file_argument(args.input),
                                "-l", args.language,               args.format, "-of",
                                file_argument(args.output)};
  if (args.no_gpu) list.emplace_back("-ng");
  return list;
}

// The name of the file handed to sox: its descriptor 3, opened again as the same file (and,
// unlike a pipe, seekable). No rule of sox's reads anything more into it.
constexpr const char* kOpenInput = "/proc/self/fd/3";

std::vector<std::string> sox_arguments(const SoxArgs& args, bool open_input) {
  std::vector<std::string> list;
  if (!args.type.empty()) list = {"-t", args.type};
  list.insert(list.end(), {"--no-glob", open_input ? std::string(kOpenInput) : file_argument(args.input),
                           "-b", std::to_string(args.bits), "-c", std::to_string(args.channels), "-r",
                           std::to_string(args.rate), "--no-glob", file_argument(args.output)});
  return list;
}

Result<void> run_whisper(const WhisperArgs& args) {
  auto dir = exe_dir();
  if (!dir) return tl::unexpected(dir.error());
  return runner::run_program(*dir / "whisper", whisper_arguments(args),
                             "whisper command execution failed");
}

Result<void> run_sox(const SoxArgs& args, int input_file) {
  auto dir = exe_dir();
  if (!dir) return tl::unexpected(dir.error());
  return runner::run_program(*dir / "sox", sox_arguments(args, input_file >= 0),
                             "Sox command execution failed", input_file);
}

}  // namespace vocalith
