#pragma once
// The container reader under probe_duration and convert_to_wav, and the seconds conversion.
// Any thread; each Container belongs to the thread that opened it.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"

struct AVFormatContext;
struct AVStream;

namespace vocalith::media {

// frames / rate in double precision, to int32: NaN gives 0, out-of-range values are clamped,
// the rest truncated toward zero.
std::int32_t seconds_from_frames(std::uint64_t frames, std::uint32_t rate);

// The call every Container reads its file with: ::read, unless a test has put a slower medium
// in its place (a disk spinning up, a network share). For tests only; any thread may be in it.
// Gives the call it replaced.
using ReadCall = ssize_t (*)(int fd, void* buf, std::size_t count);
ReadCall replace_read_for_tests(ReadCall read);

class Container {
 public:
  // Opens `path`, refusing at once anything but a regular file, and identifies its container
  // among wav, mp3, flac, ogg and matroska, with `extension` as the format hint. Reads the
  // header only, and of any file no more than a bounded amount, however slowly it comes.
  static Result<Container> open(const std::string& path, const std::string& extension);

  Container(Container&&) noexcept;
  Container& operator=(Container&&) noexcept;
  ~Container();

  // The default track: the audio stream marked default, else the first one; or an error.
  Result<AVStream*> default_track();
  // The track's length in frames, 0 when the container states none; an error when the track
  // has no sample rate. May read the first packets when the header left the sample rate or the
  // length open (the codec parameters follow them).
  Result<std::uint64_t> frame_count(AVStream* track);
  // The container's short name among those above: "wav", "mp3", "flac", "ogg", "matroska,webm".
  const char* format_name() const;
  // The file it reads, open until the container goes.
  int descriptor() const;

 private:
  struct Impl;
  explicit Container(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vocalith::media
