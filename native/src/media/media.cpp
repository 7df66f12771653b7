#include "media/media.hpp"

#include <string_view>
#include <system_error>

extern "C" {
#include <libavformat/avformat.h>
}

#include "common/ascii.hpp"
#include "media/container.hpp"
#include "runner/runner.hpp"

namespace vocalith {

namespace {

// True when the source's default track is already 16 kHz, 16-bit, mono.
Result<bool> is_whisper_ready(const std::string& path) {
  auto container = media::Container::open(path, "wav");
  if (!container) return tl::unexpected(container.error());
  auto track = container->default_track();
  if (!track) return tl::unexpected(track.error());
  const AVCodecParameters* par = (*track)->codecpar;
  // 0 stands for a value the container does not state.
  int bits = par->bits_per_coded_sample ? par->bits_per_coded_sample : par->bits_per_raw_sample;
  return par->sample_rate == 16000 && bits == 16 && par->ch_layout.nb_channels == 1;
}

// sox reads an input whose name ends in ".m3u" or ".pls", in any case, as a playlist and opens
// the names it lists, a web address through a shell command line: a file's content could then
// run a command.
bool read_as_playlist(std::string_view path) {
  return ends_with_ci(path, ".m3u") || ends_with_ci(path, ".pls");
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
  if (extension == "wav") {
    auto ready = is_whisper_ready(path);  // the reader is closed again when this returns
    if (!ready) return tl::unexpected(ready.error());
    if (*ready) return false;
  }

  // sox, and the recogniser after a failed conversion, would wait without end to open a FIFO
  // put where the queued file was: look again before each gets the name.
  if (auto regular = media::refuse_non_regular(path); !regular)
    return tl::unexpected(regular.error());
  if (read_as_playlist(path)) return false;  // as after a failed conversion
  SoxArgsBuilder builder;
  builder.channels(1).input(path).output(target.string()).bits(16).rate(16000);
  auto args = std::move(builder).build();
  if (!args) return tl::unexpected(args.error());
  if (run_sox(*args)) return true;
  // A failed run may leave a partial file; nothing else would ever remove it.
  std::error_code ignored;
  std::filesystem::remove(target, ignored);
  if (auto regular = media::refuse_non_regular(path); !regular)
    return tl::unexpected(regular.error());
  return false;
}

}  // namespace vocalith
