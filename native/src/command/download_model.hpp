#pragma once
// The model download task: fetch, rename into place, log, and tell the calling window.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace vocalith {

// The base address of the model download server, fixed at build time.
std::string_view model_base_url();
// base + "?model=" + file name, unencoded.
std::string model_download_url(std::string_view file_name);

// Runs on the calling thread to the end; emits "model/downloaded" or "model/error" on `window`.
void download_model(std::filesystem::path model_path, std::string url, std::string_view file_name,
                    shell::WindowHandle window);

// Starts download_model on a thread of its own unless a download of `model_path` is under way,
// in which case `window` is told the running download's outcome as well. Never waits.
void spawn_model_download(std::filesystem::path model_path, std::string url,
                          std::string_view file_name, shell::WindowHandle window);

}  // namespace vocalith
