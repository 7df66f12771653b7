#pragma once
// Audio files through libavformat (wav, mp3, flac, ogg, matroska demuxers only; no decoding).
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace vocalith {

// The audio's length in whole seconds. UI thread (inside `create`).
Result<std::int32_t> probe_duration(const std::string& path, const std::string& extension);

// True when `target` now holds a whole 16 kHz 16-bit mono WAV made by sox from the source as the
// reader identified it (sox gets the opened file, never its name): as long as the source states
// it is, or, where it states no length, on a file system that is not full. False when the source
// itself is to be used, also after a conversion cut short, whose file is removed and whose cause
// is logged; an error when the source is there but is not a regular file. Worker thread.
Result<bool> convert_to_wav(const std::pair<std::string, std::string>& source,
                            const std::filesystem::path& target);

namespace media {

// Nothing when `path` names a regular file once links are followed, or names nothing (whoever
// opens it reports that); else the error that probing it gives. A FIFO, a socket or a device
// would keep whoever opens it waiting. Opens nothing. Any thread.
Result<void> refuse_non_regular(const std::string& path);

// Called with convert_to_wav's target once sox has ended, before what it left is judged: where a
// test cuts the result short, or frees the disk that sox filled. For tests only. Gives the call
// it replaced; none at first.
using AfterSoxCall = void (*)(const std::filesystem::path& target);
AfterSoxCall replace_after_sox_for_tests(AfterSoxCall call);

}  // namespace media

}  // namespace vocalith
