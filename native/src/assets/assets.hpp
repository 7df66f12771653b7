#pragma once
// The page's files, stored Brotli-compressed in the executable, and how requests find them.
// Any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vocalith::assets {

struct Asset {
  std::string_view path;  // begins with "/"
  std::span<const std::uint8_t> brotli;
};

// The table built from dist/ at build time (generated source).
std::span<const Asset> embedded();

// The asset that answers a request path: one trailing "/" dropped, percent escapes decoded,
// "" is "/index.html", then the path, path + ".html", path + "/index.html", else "/index.html".
const Asset* resolve(std::span<const Asset> table, std::string_view request_path);

// The content type from the path's extension ("text/javascript" for scripts).
std::string_view content_type(std::string_view path);

Result<std::string> decompress(const Asset& asset);

}  // namespace vocalith::assets
