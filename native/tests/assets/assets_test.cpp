/*
 * Tests of the assets module: `resolve` maps a request path to an asset, `decompress` gives back
 * an asset's bytes or a message, and `content_type` picks a media type from the path. A single
 * Table compresses a fixed set of files with Brotli once and keeps the originals, so every
 * decompressed asset can be checked byte for byte. Tests find an original by its position in that
 * table.
 */
#include "assets/assets.hpp"

#include <brotli/encode.h>

#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vocalith::assets {
namespace {

// The buffer is the encoder's worst case plus slack, and `size` comes back as the bytes actually
// written. EXPECT, not ASSERT, because a helper that returns a value cannot use ASSERT; a failure
// still fails the test.
std::vector<std::uint8_t> compress(std::string_view raw, int quality = 9) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const std::uint8_t*>(raw.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A large text that compresses poorly enough to need several rounds of output.
std::string big_text() {
  std::string s;
  std::uint32_t x = 12345;
  // A fixed-seed linear congruential sequence, so the text is the same on every run. Each step
  // adds 9 characters (8 hex digits and a space), so the loop ends after 44445 steps at 400005
  // characters.
  while (s.size() < 400000) {
    x = x * 1103515245 + 12345;
    s += fmt::format("{:08x} ", x);
  }
  return s;
}

// Assets with their original bytes, compressed once for the whole suite.
class Table {
 public:
  Table(std::initializer_list<std::pair<std::string, std::string>> files) {
    for (auto& [path, raw] : files) {
      paths_.push_back(path);
      raw_.push_back(raw);
      packed_.push_back(compress(raw));
    }
    // The Assets are made only once every file is stored. A deque never moves its elements on
    // push_back, so whatever an Asset takes from paths_ and packed_ stays where it was.
    for (std::size_t i = 0; i < paths_.size(); ++i) assets_.push_back({paths_[i], packed_[i]});
  }
  std::span<const Asset> assets() const { return assets_; }
  const std::string& raw(std::size_t i) const { return raw_[i]; }

 private:
  std::deque<std::string> paths_, raw_;
  std::deque<std::vector<std::uint8_t>> packed_;
  std::vector<Asset> assets_;
};

// Built on the first call and shared by every test. raw(3) elsewhere relies on "/index.html" being
// the fourth entry.
const Table& table() {
  static const Table t{
      {"/assets/index-1d10a6f0.css", "body{margin:0}"},
      {"/assets/index-00d07fc7.js", "export const a = 1;\n"},
      {"/vocalith.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/index.html", "<!DOCTYPE html>\n<html lang=\"en\"><body><div id=\"app\"></div></body></html>\n"},
      {"/docs.html", "<p>docs</p>"},
      {"/notes", "bare"},
      {"/notes.html", "<p>notes</p>"},
      {"/guide/index.html", "<p>guide</p>"},
      {"/a b.svg", "<svg/>"},
      {"/caf\xc3\xa9.svg", "<svg/>"},
      {"/100%", "percent"},
      {"/big.json", big_text()},
      {"/empty.css", ""},
  };
  return t;
}

TEST(Resolve, RequestPaths) {
  // Worked case: "/docs/" loses its one trailing slash, "/docs" is no asset, and "/docs.html" is.
  // Worked case: "/100%2" is a malformed escape, so it stays as written, matches nothing and falls
  // to the document.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/index", "/index.html"},
      {"/assets/index-00d07fc7.js", "/assets/index-00d07fc7.js"},
      {"/assets/index-00d07fc7.js/", "/assets/index-00d07fc7.js"},
      // The path itself, then with ".html", then with "/index.html".
      {"/notes", "/notes"},
      {"/docs", "/docs.html"},
      {"/docs/", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      // Anything else is the document.
      {"/unknown", "/index.html"},
      {"/unknown/", "/index.html"},
      {"/deep/unknown/path.js", "/index.html"},
      {"/../index.html", "/index.html"},
      {"/%2E%2E/%2E%2E/etc/passwd", "/index.html"},
      // Only one trailing "/" is dropped.
      {"/guide//", "/index.html"},
      {"//", "/index.html"},
      // Percent escapes, either case of hex digit; malformed ones stay as written.
      {"/assets/index%2D00d07fc7%2ejs", "/assets/index-00d07fc7.js"},
      {"/a%20b.svg", "/a b.svg"},
      {"/caf%C3%A9.svg", "/caf\xc3\xa9.svg"},
      {"/caf%c3%a9.svg", "/caf\xc3\xa9.svg"},
      {"/100%", "/100%"},
      {"/100%25", "/100%"},
      {"/100%2", "/index.html"},
      {"/%zz", "/index.html"},
      // Decoded after the slash is dropped: an escaped one stays.
      {"/docs%2F", "/index.html"},
  };
  for (const auto& [request, served] : cases) {
    const Asset* asset = resolve(table().assets(), request);
    // ASSERT stops the test at the first request that finds nothing, before `asset->path` is read.
    ASSERT_NE(nullptr, asset) << request;
    EXPECT_EQ(served, asset->path) << "request " << request;
  }
}

// The fallback to "/index.html" exists only when that asset does. Requests that match exactly or
// with ".html" still resolve without it, and an empty list resolves nothing.
TEST(Resolve, WithoutADocumentUnknownPathsFindNothing) {
  const auto all = table().assets();
  std::vector<Asset> no_document;
  for (const auto& a : all)
    if (a.path != "/index.html") no_document.push_back(a);
  EXPECT_EQ(nullptr, resolve(no_document, "/"));
  EXPECT_EQ(nullptr, resolve(no_document, "/unknown"));
  ASSERT_NE(nullptr, resolve(no_document, "/docs"));
  EXPECT_EQ("/docs.html", resolve(no_document, "/docs")->path);
  EXPECT_EQ(nullptr, resolve({}, "/"));
}

TEST(Decompress, EachAssetIsItsDecompressedStream) {
  const auto assets = table().assets();
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // Runs over every entry, including the empty file and the 400000-character text.
    auto bytes = decompress(assets[i]);
    ASSERT_TRUE(bytes.has_value()) << assets[i].path << ": " << bytes.error().message;
    EXPECT_EQ(table().raw(i), *bytes) << assets[i].path;
  }
}

TEST(Decompress, RootUnknownPathAndDocumentServeTheSameBytes) {
  const auto document = decompress(*resolve(table().assets(), "/index.html")).value();
  // Index 3 is "/index.html" in table()'s order.
  EXPECT_EQ(table().raw(3), document);
  for (const char* request : {"/", "/unknown", "/unknown/"})
    EXPECT_EQ(document, decompress(*resolve(table().assets(), request)).value()) << request;
}

TEST(Decompress, BrokenStreams) {
  // Quality 5 on a short text. Cutting this stream in half, adding one zero byte after its end,
  // and sending eight 0xff bytes give the three kinds of broken input. The empty vector counts as
  // a stream that ends early.
  const auto good = compress("some text that is long enough to be cut somewhere in the middle", 5);
  auto cut = good;
  cut.resize(good.size() / 2);
  auto longer = good;
  longer.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {cut, "cannot decompress /x: the stream ends early"},
      {{}, "cannot decompress /x: the stream ends early"},
      {longer, "cannot decompress /x: data after the end of the stream"},
      {garbage, "cannot decompress /x: corrupt stream (PADDING_2)"},
  };
  for (const auto& [bytes, error] : cases) {
    auto result = decompress(Asset{"/x", bytes});
    ASSERT_FALSE(result.has_value()) << error;
    EXPECT_EQ(error, result.error().message);
  }
}

TEST(ContentType, ByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-00d07fc7.js", "text/javascript"},
      {"/assets/worker.mjs", "text/javascript"},
      {"/assets/index-1d10a6f0.css", "text/css"},
      {"/vocalith.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/manifest.json", "application/json"},
      {"/favicon.ico", "image/x-icon"},
      {"/LOGO.SVG", "image/svg+xml"},
      {"/notes", "application/octet-stream"},
      {"/readme.txt", "application/octet-stream"},
      {"/scripts.js/readme", "application/octet-stream"},
      {"/style.css.map", "application/octet-stream"},
  };
  // "/LOGO.SVG" shows that case is ignored. "/scripts.js/readme" and "/style.css.map" show that
  // only the last extension of the last component counts.
  for (const auto& [path, type] : cases) EXPECT_EQ(type, content_type(path)) << path;
}

}  // namespace
}  // namespace vocalith::assets
