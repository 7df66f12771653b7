#pragma once
// Pieces of the desktop operations that tests reach directly. Test code only, but for
// folder_to_open, which open_folder uses.
#include <optional>
#include <string>
#include <string_view>

namespace vocalith::desktop {

// The folder open_folder hands to the opener: the path without its last component, from the
// text alone; nullopt for an empty text or the root itself. A bare name gives "".
std::optional<std::string> folder_to_open(std::string_view path);

// Replaces "xdg-open" (looked up in PATH) with another program. Not thread-safe; set it before
// the calls it should affect. An empty text restores xdg-open.
void set_opener_for_tests(std::string program);

}  // namespace vocalith::desktop
