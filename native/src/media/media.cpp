#include "media/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "logger/logger.hpp"
#include "media/container.hpp"
#include "runner/runner.hpp"
#include "utils/platform.hpp"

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

// The bytes of audio in the WAV's "data" chunk, when the RIFF chunks from the head lead to it
// and the file holds all of the data it states.
std::optional<std::uint32_t> whole_data_bytes(int fd, off_t size) {
  char riff[12];
  if (::pread(fd, riff, sizeof riff, 0) != static_cast<ssize_t>(sizeof riff) ||
      std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::nullopt;
  for (off_t at = sizeof riff; at + 8 <= size;) {
    unsigned char chunk[8];
    if (::pread(fd, chunk, sizeof chunk, at) != static_cast<ssize_t>(sizeof chunk)) return std::nullopt;
    const std::uint32_t length = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | std::uint32_t{chunk[7]} << 24;
    if (std::memcmp(chunk, "data", 4) == 0)
      return size - (at + 8) >= off_t{length} ? std::optional(length) : std::nullopt;
    at += 8 + off_t{length} + (length & 1);  // chunks are padded to an even length
  }
  return std::nullopt;
}

constexpr std::uint32_t kWavRate = 16000;

// The source's length as its reader states it, and how much of it a whole conversion may lack.
struct StatedLength {
  std::uint64_t frames;
  std::uint32_t rate;
  std::uint64_t allowance;  // in the source's frames
};

// sox's MPEG audio decoder leaves out the last frame when nothing follows it in the file, and
// up to a fiftieth of a frame more where the length is the bit rate's estimate (measured): a
// whole conversion may lack a frame and a sixteenth. Everything else converts to the sample, but
// for the resampler's rounding.
std::uint64_t mpeg_allowance(const AVCodecParameters& par) {
  std::uint64_t frame = 0;
  switch (par.codec_id) {
    case AV_CODEC_ID_MP1: frame = 384; break;
    case AV_CODEC_ID_MP2: frame = 1152; break;
    case AV_CODEC_ID_MP3: frame = par.sample_rate < 32000 ? 576 : 1152; break;  // MPEG-2 and 2.5
    default: return 0;
  }
  return frame + frame / 16;
}

// Nothing when the source states no length; then only what sox left can tell a conversion cut
// short.
std::optional<StatedLength> stated_length(media::Container& container) {
  auto track = container.default_track();
  if (!track) return std::nullopt;
  auto frames = container.frame_count(*track);
  const AVCodecParameters& par = *(*track)->codecpar;
  if (!frames || *frames == 0 || par.sample_rate <= 0) return std::nullopt;
  return StatedLength{*frames, static_cast<std::uint32_t>(par.sample_rate), mpeg_allowance(par)};
}

// Why the WAV at `target` is no whole conversion, or nothing when it is. sox ends with 0 also
// when the disk filled up under it ("error writing output file"): the WAV then holds less than
// its header states, or a header that matches the part that was written; and the disk may have
// room again by the time this looks.
std::optional<std::string> why_cut_short(const fs::path& target, const std::optional<StatedLength>& stated) {
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "sox left no WAV";
  struct stat st {};
  const auto bytes = ::fstat(fd, &st) == 0 ? whole_data_bytes(fd, st.st_size) : std::nullopt;
  ::close(fd);
  if (!bytes) return "the WAV holds less than its header states";
  if (!stated) {
    if (platform::file_system_full(target)) return "the WAV's file system is full";
    return std::nullopt;
  }
  const std::uint64_t frames = *bytes / 2;  // 16-bit mono, as sox was told
  const std::uint64_t needed = stated->frames - std::min(stated->allowance, stated->frames);
  // Within one sample of the resampler's rounding; no product here can overflow.
  if (needed <= (frames + 1) * stated->rate / kWavRate) return std::nullopt;
  return fmt::format("the WAV holds {:.2f} s of the {:.2f} s that the source states",
                     static_cast<double>(frames) / kWavRate,
                     static_cast<double>(stated->frames) / stated->rate);
}

std::atomic<media::AfterSoxCall> after_sox{nullptr};

}  // namespace

media::AfterSoxCall media::replace_after_sox_for_tests(AfterSoxCall call) { return after_sox.exchange(call); }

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
  const auto stated = stated_length(*container);
  if (!run_sox(*args, container->descriptor())) return source_itself(path, target);
  if (const auto call = after_sox.load()) call(target);
  const auto why = why_cut_short(target, stated);
  if (!why) return true;
  logger::warn(logger::kTask, "conversion of {} cut short ({}); the recogniser gets the source itself",
               path, *why);
  return source_itself(path, target);
}

}  // namespace vocalith
