#pragma once
// Operations that reach outside the program. open_* and the GPU listing: UI thread;
// temp_wav_dir: worker thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vocalith {

// Opens the folder that holds `path` with xdg-open; nothing when it has no parent.
void open_folder(std::string_view path);
// Hands `target` unchanged to xdg-open.
void open_link(std::string_view target);
// vocalith-<uid> under the temporary root, the user's own, 0700.
Result<std::filesystem::path> temp_wav_dir();
// The path of temp_wav_dir's folder, neither made nor checked. Any thread.
std::filesystem::path temp_wav_dir_path();

struct GpuAdapter {
  std::string name;
};
std::vector<GpuAdapter> list_gpu_adapters();
std::vector<std::string> collect_adapter_names(const std::vector<GpuAdapter>& adapters);

}  // namespace vocalith
