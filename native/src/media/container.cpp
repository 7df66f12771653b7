#include "media/container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "media/av_api.hpp"
#include "media/media.hpp"

namespace vocalith::media {

namespace {

constexpr int kBufferSize = 65536;

// The only containers the program reads; a probe that names any other is refused.
constexpr std::array<std::string_view, 5> kFormats{"wav", "mp3", "flac", "ogg", "matroska,webm"};

Error av_error(const AvApi& av, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av.av_strerror(code, text, sizeof text);
  return Error{text, 0};
}

// The probe runs on the UI thread, and a demuxer may step through whatever follows the audio
// (zeros after a WAV's data chunk are read 8 bytes at a time, an MP3 without frames to its end):
// past these limits the file ends, and the reader keeps what its header said. Only bytes count,
// never time: a slow disk or share makes the answer come later, never makes it another.
// Cover art and other tags are read in full up to this size.
constexpr std::int64_t kHeaderBudget = std::int64_t{32} << 20;
// The first packets follow the header at once in a file that has them.
constexpr std::int64_t kPacketBudget = std::int64_t{1} << 20;

std::atomic<ReadCall> read_call{::read};

// The open file as the reader sees it.
struct Source {
  int fd = -1;
  std::int64_t size = 0;   // taken once: the WAV demuxer asks for it at every chunk
  std::int64_t read = 0;   // bytes handed to the reader so far
  std::int64_t limit = 0;  // reads end the file past this many bytes
};

int read_fd(void* opaque, std::uint8_t* buf, int size) {
  auto& source = *static_cast<Source*>(opaque);
  const std::int64_t left = source.limit - source.read;
  if (left <= 0) return AVERROR_EOF;
  const auto want = static_cast<size_t>(std::min<std::int64_t>(size, left));
  const ReadCall read = read_call.load();
  for (;;) {
    ssize_t n = read(source.fd, buf, want);
    if (n > 0) {
      source.read += n;
      return static_cast<int>(n);
    }
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
  auto& source = *static_cast<Source*>(opaque);
  if (whence & AVSEEK_SIZE) return source.size;
  off_t at = lseek(source.fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

// Only a regular file is read: opening or reading a FIFO, a socket or a device may block
// without end. A folder keeps the text that reading it gives.
Result<void> regular_or_refused(const AvApi& av, mode_t mode) {
  if (S_ISREG(mode)) return {};
  return tl::unexpected(av_error(av, S_ISDIR(mode) ? AVERROR(EISDIR) : AVERROR_INVALIDDATA));
}

}  // namespace

ReadCall replace_read_for_tests(ReadCall read) { return read_call.exchange(read); }

Result<void> refuse_non_regular(const std::string& path) {
  auto api = av_api();
  if (!api) return tl::unexpected(api.error());
  if (path.find('\0') != std::string::npos) return tl::unexpected(os_error(ENOENT));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return regular_or_refused(**api, st.st_mode);
}

std::int32_t seconds_from_frames(std::uint64_t frames, std::uint32_t rate) {
  double seconds = static_cast<double>(frames) / static_cast<double>(rate);
  if (std::isnan(seconds)) return 0;
  if (seconds < static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (seconds > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(seconds);
}

struct Container::Impl {
  const AvApi& av;
  Source source;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  std::int64_t first_packet_pos = -1;
  // Where and how large the track's second packet was; -1 when none was read.
  std::int64_t second_packet_pos = -1;
  std::int64_t second_packet_size = 0;
  bool packets_read = false;

  explicit Impl(const AvApi& api) : av(api) {}

  ~Impl() {
    av.avformat_close_input(&format);  // leaves our own io alone
    if (io) av.av_freep(&io->buffer);  // the reader may have replaced the buffer we gave it
    av.avio_context_free(&io);
    if (source.fd >= 0) ::close(source.fd);
  }

  // Lets the parser fill in what the header left open (an MP3's rate, a FLAC's parameters).
  // A tag's cover art comes first, as a packet of a picture stream of its own. The MP3 parser
  // states the rate only once it has seen three frames in a row: when its first packet holds
  // what precedes the first frame (see audio_start), that may be after the first packet.
  // `want_second`: the second packet's place is needed too.
  void read_first_packets(AVStream* track, bool want_second) {
    if (packets_read) return;
    packets_read = true;
    source.limit = source.read + kPacketBudget;
    AVPacket* packet = av.av_packet_alloc();
    if (!packet) return;
    int ours = 0;
    while (av.av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == track->index) {
        if (++ours == 1) {
          first_packet_pos = packet->pos;
        } else if (ours == 2) {
          second_packet_pos = packet->pos;
          second_packet_size = packet->size;
        }
      }
      av.av_packet_unref(packet);
      if (ours >= (want_second ? 2 : 1) && track->codecpar->sample_rate > 0) break;
    }
    av.av_packet_free(&packet);
  }

  // Where the audio's bytes begin. Anything before an MP3's first frame that the reader did not
  // skip itself (it looks no further than 64 KiB) comes in the first packet, with that frame:
  // the first packet counts as a frame the size of the second.
  std::int64_t audio_start() const {
    const std::int64_t first = std::max<std::int64_t>(first_packet_pos, 0);
    if (second_packet_pos < 0) return first;
    return std::max(first, second_packet_pos - second_packet_size);
  }
};

Container::Container(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Container::Container(Container&&) noexcept = default;
Container& Container::operator=(Container&&) noexcept = default;
Container::~Container() = default;

Result<Container> Container::open(const std::string& path, const std::string& extension) {
  auto api = av_api();
  if (!api) return tl::unexpected(api.error());
  const AvApi& av = **api;
  // The system would read the name only up to a NUL, and open another file: it names none.
  if (path.find('\0') != std::string::npos) return tl::unexpected(os_error(ENOENT));
  auto impl = std::make_unique<Impl>(av);
  // Non-blocking, so that a FIFO is refused rather than waited on (the flag does nothing to a
  // regular file's reads); the kind is judged on what was opened, which no rename can change.
  Source& source = impl->source;
  source.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (source.fd < 0) return tl::unexpected(last_os_error());
  struct stat st;
  if (::fstat(source.fd, &st) != 0) return tl::unexpected(last_os_error());
  if (auto regular = regular_or_refused(av, st.st_mode); !regular)
    return tl::unexpected(regular.error());
  source.size = st.st_size;
  source.limit = kHeaderBudget;

  auto* buffer = static_cast<unsigned char*>(av.av_malloc(kBufferSize));
  if (!buffer) return tl::unexpected(av_error(av, AVERROR(ENOMEM)));
  impl->io = av.avio_alloc_context(buffer, kBufferSize, 0, &source, read_fd, nullptr, seek_fd);
  if (!impl->io) {
    av.av_free(buffer);
    return tl::unexpected(av_error(av, AVERROR(ENOMEM)));
  }

  // The reader takes its format hint from a name's extension; this made-up name carries only that.
  const std::string hint = extension.empty() ? std::string() : "hint." + extension;
  const AVInputFormat* input_format = nullptr;
  if (int rc = av.av_probe_input_buffer2(impl->io, &input_format, hint.c_str(), nullptr, 0, 0);
      rc < 0)
    return tl::unexpected(av_error(av, rc));
  bool known = false;
  for (auto name : kFormats) known = known || name == input_format->name;
  if (!known) return tl::unexpected(av_error(av, AVERROR_INVALIDDATA));

  impl->format = av.avformat_alloc_context();
  if (!impl->format) return tl::unexpected(av_error(av, AVERROR(ENOMEM)));
  impl->format->pb = impl->io;
  // Frees the context on failure and leaves impl->format null.
  if (int rc = av.avformat_open_input(&impl->format, hint.c_str(), input_format, nullptr); rc < 0)
    return tl::unexpected(av_error(av, rc));
  return Container(std::move(impl));
}

Result<AVStream*> Container::default_track() {
  // av_find_best_stream would pass over an audio stream whose header leaves the rate or the
  // channels open, as an MP3's does: take the audio stream marked default, else the first.
  AVStream* first = nullptr;
  for (unsigned i = 0; i < impl_->format->nb_streams; ++i) {
    AVStream* stream = impl_->format->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (stream->disposition & AV_DISPOSITION_DEFAULT) return stream;
    if (!first) first = stream;
  }
  if (!first) return tl::unexpected(av_error(impl_->av, AVERROR_STREAM_NOT_FOUND));
  return first;
}

Result<std::uint64_t> Container::frame_count(AVStream* track) {
  const AvApi& av = impl_->av;
  AVFormatContext* format = impl_->format;
  const bool no_length = track->duration == AV_NOPTS_VALUE && format->duration == AV_NOPTS_VALUE;
  if (track->codecpar->sample_rate <= 0 || no_length) impl_->read_first_packets(track, no_length);

  const int rate = track->codecpar->sample_rate;
  // Not even the first packets gave a rate: no frame of audio was found (zeros under an MP3's
  // name), so the file holds no length to read, like any other file without audio.
  if (rate <= 0) return tl::unexpected(av_error(av, AVERROR_INVALIDDATA));
  const AVRational per_frame{1, rate};
  std::int64_t frames = -1;
  if (track->duration != AV_NOPTS_VALUE) {
    frames = av.av_rescale_q(track->duration, track->time_base, per_frame);
  } else if (format->duration != AV_NOPTS_VALUE) {
    frames = av.av_rescale_q(format->duration, AV_TIME_BASE_Q, per_frame);
  } else if (track->codecpar->bit_rate > 0) {
    // No length in the header (an MP3 without a Xing or VBRI frame): the audio bytes at the
    // stated bit rate, as the reader itself would estimate it.
    std::int64_t size = av.avio_size(impl_->io);
    std::int64_t start = impl_->audio_start();
    if (size > start) frames = av.av_rescale(size - start, 8LL * rate, track->codecpar->bit_rate);
  }
  return frames > 0 ? static_cast<std::uint64_t>(frames) : 0;
}

const char* Container::format_name() const { return impl_->format->iformat->name; }

int Container::descriptor() const { return impl_->source.fd; }

}  // namespace vocalith::media
