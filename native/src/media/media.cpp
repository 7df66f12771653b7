#include "media/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/container.hpp"
#include "runner/runner.hpp"

namespace vocalith {

namespace {

namespace fs = std::filesystem;

// True when the default track is already 16 kHz, 16-bit, mono.
Result<bool> is_whisper_ready(media::Container& container) {
  auto track = container.default_track();
  if (!track) return tl::unexpected(track.error());
  const AVCodecParameters* par = (*track)->codecpar;
  // 0 stands for a value the container does not state.
  int bits = par->bits_per_coded_sample ? par->bits_per_coded_sample : par->bits_per_raw_sample;
  return par->sample_rate == 16000 && bits == 16 && par->ch_layout.nb_channels == 1;
}

// sox's name for what the reader found, or nothing where sox has no reader for it. sox is told
// the type, as the name it reads tells it nothing.
std::optional<std::string> sox_type(media::Container& container) {
  const std::string_view name = container.format_name();
  if (name == "wav" || name == "mp3" || name == "flac") return std::string(name);
  if (name == "ogg") {
    auto track = container.default_track();
    return track && (*track)->codecpar->codec_id == AV_CODEC_ID_OPUS ? "opus" : "ogg";
  }
  return std::nullopt;
}

// The source itself is to go to the recogniser, and nothing at the target. The recogniser would
// wait without end to open a FIFO put where the queued file was: look again before it gets the
// name.
Result<bool> source_itself(const std::string& path, const fs::path& target) {
  if (auto regular = media::refuse_non_regular(path); !regular) return tl::unexpected(regular.error());
  std::error_code ignored;
  fs::remove(target, ignored);  // what a failed run may have left; nothing else would remove it
  return false;
}

// True when the RIFF chunks from the head lead to "data" and the file holds all of the data
// that chunk states.
bool data_is_whole(int fd, off_t size) {
  char riff[12];
  if (::pread(fd, riff, sizeof riff, 0) != static_cast<ssize_t>(sizeof riff) ||
      std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return false;
  for (off_t at = sizeof riff; at + 8 <= size;) {
    unsigned char chunk[8];
    if (::pread(fd, chunk, sizeof chunk, at) != static_cast<ssize_t>(sizeof chunk)) return false;
    const std::uint32_t length = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | std::uint32_t{chunk[7]} << 24;
    if (std::memcmp(chunk, "data", 4) == 0) return size - (at + 8) >= off_t{length};
    at += 8 + off_t{length} + (length & 1);  // chunks are padded to an even length
  }
  return false;
}

// sox ends with 0 also when the disk filled up under it ("error writing output file"): the WAV
// then holds less than its header states, or its file system has no block left.
bool holds_whole_wav(const fs::path& target) {
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  struct statvfs disk {};
  const bool whole = ::fstat(fd, &st) == 0 && ::fstatvfs(fd, &disk) == 0 && disk.f_bavail > 0 &&
                     data_is_whole(fd, st.st_size);
  ::close(fd);
  return whole;
}

}  // namespace

Result<std::int32_t> probe_duration(const std::string& path, const std::string& extension) {
  auto container = media::Container::open(path, extension);
  if (!container) return tl::unexpected(container.error());
  auto track = container->default_track();
  if (!track) return tl::unexpected(track.error());
  auto frames = container->frame_count(*track);
  if (!frames) return tl::unexpected(frames.error());
  auto rate = static_cast<std::uint32_t>((*track)->codecpar->sample_rate);
  return media::seconds_from_frames(*frames, rate);
}

Result<bool> convert_to_wav(const std::pair<std::string, std::string>& source,
                            const std::filesystem::path& target) {
  const auto& [path, extension] = source;
  // sox reads its input names by rules of its own (a playlist, also before a "?"; wildcards and
  // braces that name other files): it gets the file opened and judged here instead, which no
  // rename since can change.
  auto container = media::Container::open(path, extension);
  if (!container) {
    if (extension == "wav") return tl::unexpected(container.error());
    return source_itself(path, target);  // sox could read it no more than the reader
  }
  if (extension == "wav") {
    auto ready = is_whisper_ready(*container);
    if (!ready) return tl::unexpected(ready.error());
    if (*ready) return false;
  }
  const auto type = sox_type(*container);
  if (!type) return source_itself(path, target);

  SoxArgsBuilder builder;
  builder.channels(1).input(path).output(target.string()).bits(16).rate(16000).type(*type);
  auto args = std::move(builder).build();
  if (!args) return tl::unexpected(args.error());
  if (run_sox(*args, container->descriptor()) && holds_whole_wav(target)) return true;
  return source_itself(path, target);
}

}  // namespace vocalith
