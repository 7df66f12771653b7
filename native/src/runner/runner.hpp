#pragma once
// The two external programs beside the executable, `whisper` and `sox`. Worker thread only;
// each run blocks until the program has ended.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vocalith {

Result<std::filesystem::path> exe_dir();

struct WhisperArgs {
  std::string input;
  std::string model;
  std::string language;
  std::string format;
  std::string output;
  bool no_gpu = false;
};

class WhisperArgsBuilder {
 public:
  WhisperArgsBuilder& input(std::string v) { input_ = std::move(v); return *this; }
  WhisperArgsBuilder& model(std::string v) { model_ = std::move(v); return *this; }
  WhisperArgsBuilder& language(std::string v) { language_ = std::move(v); return *this; }
  WhisperArgsBuilder& format(std::string v) { format_ = std::move(v); return *this; }
  WhisperArgsBuilder& output(std::string v) { output_ = std::move(v); return *this; }
  WhisperArgsBuilder& no_gpu(bool v) { no_gpu_ = v; return *this; }
  Result<WhisperArgs> build() &&;

 private:
  std::optional<std::string> input_, model_, language_, format_, output_;
  std::optional<bool> no_gpu_;
};

struct SoxArgs {
  std::string input;
  std::string output;
  std::uint64_t channels = 1;
  std::uint32_t bits = 16;
  std::uint32_t rate = 44100;
  // The input's type, given with "-t"; empty: sox goes by the input's name.
  std::string type{};
};

class SoxArgsBuilder {
 public:
  SoxArgsBuilder& input(std::string v) { input_ = std::move(v); return *this; }
  SoxArgsBuilder& output(std::string v) { output_ = std::move(v); return *this; }
  SoxArgsBuilder& channels(std::uint64_t v) { channels_ = v; return *this; }
  SoxArgsBuilder& bits(std::uint32_t v) { bits_ = v; return *this; }
  SoxArgsBuilder& rate(std::uint32_t v) { rate_ = v; return *this; }
  SoxArgsBuilder& type(std::string v) { type_ = std::move(v); return *this; }
  Result<SoxArgs> build() &&;

 private:
  std::optional<std::string> input_, output_, type_;
  std::optional<std::uint64_t> channels_;
  std::optional<std::uint32_t> bits_, rate_;
};

// The argument lists, without the program itself. Every relative path gets "./" before it, so
// that it can only be taken for a file, and sox expands no wildcard or brace in a name. sox
// still reads an input named like a playlist (".m3u" or ".pls", also before a "?") as one: with
// `open_input` its input is instead the file handed to it open, whatever `input` says.
std::vector<std::string> whisper_arguments(const WhisperArgs& args);
std::vector<std::string> sox_arguments(const SoxArgs& args, bool open_input = false);

Result<void> run_whisper(const WhisperArgs& args);
// `input_file`: an open file that sox reads as its input, in place of any name (-1: sox opens
// `args.input`); it stays the caller's.
Result<void> run_sox(const SoxArgs& args, int input_file = -1);

}  // namespace vocalith
