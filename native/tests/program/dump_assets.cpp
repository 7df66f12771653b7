// Test tool: writes every entry of the program's embedded asset table, decompressed, under
// OUT (OUT/assets/index-....js, OUT/index.html, ...), for the tests to compare with what the
// program serves. Usage: vocalith_dump_assets OUT
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "assets/assets.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  for (const auto& asset : vocalith::assets::embedded()) {
    auto bytes = vocalith::assets::decompress(asset);
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().message.c_str());
      return 1;
    }
    const auto file = out / std::filesystem::path(asset.path).relative_path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *bytes;
  }
  return 0;
}
