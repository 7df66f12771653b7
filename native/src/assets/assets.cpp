/*
 * Finds the embedded asset that answers a request path and unpacks its Brotli data. `resolve`
 * percent-decodes the path, tries the path itself, then with ".html", then with "/index.html"
 * through a linear search, and falls back to "/index.html", so a request finds an asset whenever
 * the table holds that page. `content_type` reads the type from the last path segment's extension.
 * `decompress` inflates the chosen asset into a string and grows its buffer until the stream ends.
 */
#include "assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/ascii.hpp"

namespace vocalith::assets {
namespace {

// %XX becomes its byte; a "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound makes sure both hex digits exist: in "a%41", at i = 1, 3 < 4 holds and the "%41"
    // becomes 'A'.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// First match wins; nullptr when no entry has exactly this path.
const Asset* find(std::span<const Asset> table, std::string_view path) {
  auto it = std::find_if(table.begin(), table.end(), [&](const Asset& a) { return a.path == path; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

const Asset* resolve(std::span<const Asset> table, std::string_view request_path) {
  // Only one trailing slash is dropped before decoding. "/docs/" tries "/docs", "/docs.html", then
  // "/docs/index.html", and "/" becomes "" and so "/index.html".
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) path = "/index.html";
  // Only table look-ups: no request path ever reaches the file system.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"})
    if (const Asset* asset = find(table, candidate)) return asset;
  // This is nullptr only when the table itself has no "/index.html".
  return find(table, "/index.html");
}

std::string_view content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},      {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},        {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".json", "application/json"}, {".ico", "image/x-icon"},
  };
  // When there is no '/', npos + 1 wraps to 0 and the whole path is the name. Matching ignores
  // letter case, so "APP.JS" gives "text/javascript".
  const auto name = path.substr(path.rfind('/') + 1);
  for (const auto& [extension, type] : types)
    if (ends_with_ci(name, extension)) return type;
  return "application/octet-stream";
}

Result<std::string> decompress(const Asset& asset) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return fail(fmt::format("cannot decompress {}: out of memory", asset.path));

  std::string out;
  std::size_t in_left = asset.brotli.size();
  const std::uint8_t* in = asset.brotli.data();
  std::size_t produced = 0;
  // A first guess of four times the compressed size, at least 16384 bytes: 10000 input bytes start
  // with 40000.
  out.resize(std::max<std::size_t>(4 * in_left, 16384));
  while (true) {
    std::size_t out_left = out.size() - produced;
    auto* next = reinterpret_cast<std::uint8_t*>(out.data() + produced);
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &in_left, &in, &out_left, &next, nullptr);
    // The decoder advances `in` and `in_left` itself, so each pass resumes where the last one
    // stopped; only the output count is rebuilt here.
    produced = out.size() - out_left;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // A complete stream followed by extra bytes is refused rather than cut off silently.
        if (in_left != 0) return fail(fmt::format("cannot decompress {}: data after the end of the stream", asset.path));
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // resize keeps the bytes already written, and the next pass writes from `produced` onward.
        out.resize(out.size() * 2);
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input was handed over at once, so asking for more means the stream is truncated.
        return fail(fmt::format("cannot decompress {}: the stream ends early", asset.path));
      case BROTLI_DECODER_RESULT_ERROR:
        return fail(fmt::format("cannot decompress {}: corrupt stream ({})", asset.path,
                                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
    }
  }
}

}  // namespace vocalith::assets
