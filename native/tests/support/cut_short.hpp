#pragma once
// sox's result cut short after it ran, while a CutShort lives: once sox has ended, its 16-bit mono
// WAV keeps the first `keep` frames (or loses `drop` at its end) under a header that matches what
// is left, as sox leaves it when the disk fills up under it; and `freed` is removed, as another
// program's file may be, giving back room on the disk that sox filled. One at a time.
#include <cstdint>
#include <filesystem>
#include <string>

#include "media/media.hpp"
#include "support/temp_env.hpp"

namespace vocalith::testing {

struct Cut {
  std::int64_t keep = -1;  // -1: all but `drop`
  std::int64_t drop = 0;
  std::filesystem::path freed;
};

class CutShort {
 public:
  explicit CutShort(Cut cut) {
    cut_ = std::move(cut);
    previous_ = media::replace_after_sox_for_tests(&after_sox);
  }
  ~CutShort() { media::replace_after_sox_for_tests(previous_); }
  CutShort(const CutShort&) = delete;
  CutShort& operator=(const CutShort&) = delete;

 private:
  static void after_sox(const std::filesystem::path& target) {
    std::error_code ignored;
    if (!cut_.freed.empty()) std::filesystem::remove(cut_.freed, ignored);
    if (cut_.keep < 0 && cut_.drop == 0) return;
    std::string wav = read_file(target);
    const auto data = wav.find("data", 12);
    if (data == std::string::npos) return;
    const auto frames = static_cast<std::int64_t>(wav.size() - data - 8) / 2;
    std::int64_t keep = cut_.keep >= 0 ? cut_.keep : frames - cut_.drop;
    if (keep < 0 || keep > frames) keep = frames;
    wav.resize(data + 8 + 2 * static_cast<std::size_t>(keep));
    put_le32(wav, data + 4, static_cast<std::uint32_t>(2 * keep));
    put_le32(wav, 4, static_cast<std::uint32_t>(wav.size() - 8));
    write_file(target, wav);
  }
  static void put_le32(std::string& bytes, std::size_t at, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  }

  static inline Cut cut_;
  media::AfterSoxCall previous_;
};

}  // namespace vocalith::testing
