#pragma once
// The Vulkan drivers of this machine, as the loader finds them through their manifests, and a
// way to keep them loaded: the loader unloads each driver at vkDestroyInstance, and whatever the
// driver still holds in a global of its own is then reported by LeakSanitizer as a leak of ours.
#include <filesystem>
#include <string>
#include <vector>

namespace vocalith::testing {

// The system's manifest folders that the loader reads.
std::vector<std::filesystem::path> system_vulkan_manifest_folders();

// The libraries named by the manifests (*.json) in `folders`, as the loader would open them: a
// relative path is taken from the manifest's folder, a bare name is left to dlopen's search.
std::vector<std::string> vulkan_driver_libraries(const std::vector<std::filesystem::path>& folders);

// Opens each library for the life of the process (RTLD_NODELETE) before the loader does, so that
// the loader's dlclose leaves it mapped. A library that can't be opened is passed over, as the
// loader passes over a driver it can't load.
void keep_loaded(const std::vector<std::string>& libraries);

}  // namespace vocalith::testing
