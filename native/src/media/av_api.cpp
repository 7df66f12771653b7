#include "media/av_api.hpp"

extern "C" {
#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

#include "utils/lazy_lib.hpp"

namespace vocalith::media {

namespace {

// The sonames of the headers' major versions: the structures read in place must match.
constexpr const char* kAvformat = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
constexpr const char* kAvcodec = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kAvutil = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

Result<AvApi> load() {
  AvApi api;
  // libavformat first: its own dependencies come with it, and a missing one is told in its text.
  lazy::Library avformat(kAvformat);
  VOCALITH_LAZY_BIND(avformat, api, avformat_alloc_context);
  VOCALITH_LAZY_BIND(avformat, api, avformat_open_input);
  VOCALITH_LAZY_BIND(avformat, api, avformat_close_input);
  VOCALITH_LAZY_BIND(avformat, api, av_probe_input_buffer2);
  VOCALITH_LAZY_BIND(avformat, api, av_read_frame);
  VOCALITH_LAZY_BIND(avformat, api, avio_alloc_context);
  VOCALITH_LAZY_BIND(avformat, api, avio_context_free);
  VOCALITH_LAZY_BIND(avformat, api, avio_size);
  if (avformat.error()) return tl::unexpected(*avformat.error());

  lazy::Library avcodec(kAvcodec);
  VOCALITH_LAZY_BIND(avcodec, api, av_packet_alloc);
  VOCALITH_LAZY_BIND(avcodec, api, av_packet_free);
  VOCALITH_LAZY_BIND(avcodec, api, av_packet_unref);
  if (avcodec.error()) return tl::unexpected(*avcodec.error());

  lazy::Library avutil(kAvutil);
  VOCALITH_LAZY_BIND(avutil, api, av_malloc);
  VOCALITH_LAZY_BIND(avutil, api, av_free);
  VOCALITH_LAZY_BIND(avutil, api, av_freep);
  VOCALITH_LAZY_BIND(avutil, api, av_strerror);
  VOCALITH_LAZY_BIND(avutil, api, av_rescale);
  VOCALITH_LAZY_BIND(avutil, api, av_rescale_q);
  if (avutil.error()) return tl::unexpected(*avutil.error());
  return api;
}

}  // namespace

Result<const AvApi*> av_api() {
  static const Result<AvApi> api = load();  // initialised once, whichever thread comes first
  if (!api) return tl::unexpected(api.error());
  return &*api;
}

}  // namespace vocalith::media
