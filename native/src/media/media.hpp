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
// reader identified it (sox gets the opened file, never its name); false when the source itself
// is to be used, also after a conversion cut short, whose file is removed; an error when the
// source is there but is not a regular file. Worker thread.
Result<bool> convert_to_wav(const std::pair<std::string, std::string>& source,
                            const std::filesystem::path& target);

namespace media {

// Nothing when `path` names a regular file once links are followed, or names nothing (whoever
// opens it reports that); else the error that probing it gives. A FIFO, a socket or a device
// would keep whoever opens it waiting. Opens nothing. Any thread.
Result<void> refuse_non_regular(const std::string& path);

}  // namespace media

}  // namespace vocalith
