#pragma once
// One HTTPS GET into one file. Blocks the calling thread (a download thread of its own).
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vocalith {

// The two time limits apply to each request, every redirect's included, so that a silent server
// doesn't keep the download waiting for ever. Reaching one before the response head fails as
// "error sending request for url (...)", in the body as "error decoding response body".
struct DownloadOptions {
  std::string ca_file;  // extra trust for tests; empty: the system's roots (and SSL_CERT_FILE)
  // Name resolution, TCP connect (to the proxy, and its tunnel, when there is one) and the TLS
  // handshake, together.
  long connect_timeout_s = 30;
  // From the sent request on: given up once the body arrives at less than 1 byte/s for this many
  // seconds on end (curl measures the rate over the last 5 s). Waiting for the response head
  // counts, and the head's own bytes are no progress, so a head must be complete within it.
  long low_speed_time_s = 60;
};

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/141.0.0.0 Safari/537.36";

Result<void> download_file(std::string_view url, const std::filesystem::path& destination,
                           const DownloadOptions& options = {});

}  // namespace vocalith
