#pragma once
// A fresh temporary folder per test, with HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR and TMPDIR
// pointed inside it; everything is put back and removed afterwards.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith::testing {

class TempEnv {
 public:
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path runtime() const { return root_ / "run"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }
  std::filesystem::path app_data() const { return data_home() / "Vocalith"; }

  // Sets (or with nullopt unsets) a variable until the end of the test.
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Reads a whole file; empty when it can't be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);

// Runs a program (no shell) and gives its exit code, or -1 when it can't start or was killed.
int exit_code_of(const std::vector<std::string>& argv);

// What the stand-in recogniser takes as a model (the ggml magic) and as audio (a WAV header).
inline constexpr std::string_view kModelBytes = "lmgg a stand-in model";
inline constexpr std::string_view kWavBytes{
    "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44};

// A port on 127.0.0.1 where nothing listens: one just bound and closed again.
int closed_port();

}  // namespace vocalith::testing
