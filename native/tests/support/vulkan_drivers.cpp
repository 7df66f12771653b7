/*
 * Finds the Vulkan driver libraries the way the loader does, by reading the ICD manifests in a
 * list of folders, and can open each one for good so that a driver's own globals stay mapped until
 * the process ends. The folders are read in the order given and, within each folder, manifests in
 * sorted name order.
 */
#include "support/vulkan_drivers.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "support/temp_env.hpp"

namespace vocalith::testing {

namespace fs = std::filesystem;

std::vector<fs::path> system_vulkan_manifest_folders() {
  return {"/etc/vulkan/icd.d", "/usr/local/share/vulkan/icd.d", "/usr/share/vulkan/icd.d"};
}

std::vector<std::string> vulkan_driver_libraries(const std::vector<fs::path>& folders) {
  std::vector<std::string> libraries;
  for (const auto& folder : folders) {
    std::error_code ec;
    std::vector<fs::path> manifests;
    // A folder that is missing or unreadable sets `ec` and yields no entries, so it is skipped
    // rather than throwing.
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.path().extension() == ".json") manifests.push_back(entry.path());
    // Sorting by path keeps the library order the same on every run, whatever order the directory
    // lists its entries in.
    std::sort(manifests.begin(), manifests.end());
    for (const auto& manifest : manifests) {
      const auto doc = nlohmann::json::parse(read_file(manifest), nullptr, false);  // no throw
      // A manifest that fails to parse, or has no "ICD" object, is passed over.
      if (!doc.is_object() || !doc.contains("ICD") || !doc["ICD"].is_object()) continue;
      const auto path = doc["ICD"].value("library_path", nlohmann::json());
      if (!path.is_string() || path.get<std::string>().empty()) continue;
      std::string library = path.get<std::string>();
      // For example, "lib/x.so" in /etc/vulkan/icd.d becomes /etc/vulkan/icd.d/lib/x.so. An
      // absolute path and a bare name like "libx.so" are kept as they are.
      if (library.find('/') != std::string::npos && library.front() != '/')
        library = (folder / library).string();
      libraries.push_back(std::move(library));
    }
  }
  return libraries;
}

void keep_loaded(const std::vector<std::string>& libraries) {
  // Never closed; and RTLD_NODELETE keeps the library mapped past anyone's last dlclose.
  for (const auto& library : libraries) (void)dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

}  // namespace vocalith::testing
