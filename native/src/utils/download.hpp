#pragma once
// One HTTPS GET into one file. Blocks the calling thread (a download thread of its own).
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vocalith {

struct DownloadOptions {
  std::string ca_file;          // extra trust for tests; empty: the system's roots (and SSL_CERT_FILE)
  long connect_timeout_s = 30;  // a stalled connect is given up
  long low_speed_time_s = 60;   // no byte for this long: given up
};

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/141.0.0.0 Safari/537.36";

Result<void> download_file(std::string_view url, const std::filesystem::path& destination,
                           const DownloadOptions& options = {});

}  // namespace vocalith
