#pragma once
// Gives a top-level window the input focus on an X server, as the user's own request: with a
// fresh server time stamp (the server, and a window manager that prevents focus stealing, ignore
// a request older than the last focus change), through the window manager when one runs.
// UI thread.
#include <chrono>
#include <cstdint>

#include "common/result.hpp"

namespace vocalith::shell::qt {

// Fails when the focus is not on `window` (or inside it) once the request has been handled;
// a window manager gets up to `wm_wait` to act on it.
Result<void> focus_x11_window(std::uint32_t window, std::chrono::milliseconds wm_wait);

}  // namespace vocalith::shell::qt
