#include "utils/desktop.hpp"

#include <fmt/format.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
// The loader is opened on first use: its entry points come from dlsym, not from the link.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "utils/desktop_internal.hpp"
#include "utils/lazy_lib.hpp"
#include "utils/platform.hpp"

namespace vocalith {

namespace desktop {

namespace {

std::string& opener() {
  static std::string program;
  return program;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The target goes to the opener as its one argument; no shell sees it. The opener may wait for
// the program it starts, so a thread of its own reaps it.
void spawn_opener(const std::string& target) {
  auto spawned = platform::spawn({opener().empty() ? std::string("xdg-open") : opener(), target}, true);
  if (!spawned) return;
  const pid_t pid = *spawned;
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to reap it: the child stays a zombie until the program ends.
  }
}

// The Vulkan loader's entry points the adapter listing calls.
struct VulkanApi {
  PFN_vkCreateInstance vkCreateInstance = nullptr;
  PFN_vkEnumeratePhysicalDevices vkEnumeratePhysicalDevices = nullptr;
  PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties = nullptr;
  PFN_vkDestroyInstance vkDestroyInstance = nullptr;
};

std::optional<VulkanApi> load_vulkan() {
  VulkanApi api;
  lazy::Library vulkan("libvulkan.so.1");
  VOCALITH_LAZY_BIND(vulkan, api, vkCreateInstance);
  VOCALITH_LAZY_BIND(vulkan, api, vkEnumeratePhysicalDevices);
  VOCALITH_LAZY_BIND(vulkan, api, vkGetPhysicalDeviceProperties);
  VOCALITH_LAZY_BIND(vulkan, api, vkDestroyInstance);
  if (vulkan.error()) return std::nullopt;
  return api;
}

// Opened on the first call; null without a loader, which lists no adapter, as no driver does.
const VulkanApi* vulkan_api() {
  static const std::optional<VulkanApi> api = load_vulkan();
  return api ? &*api : nullptr;
}

}  // namespace

std::optional<std::string> folder_to_open(std::string_view path) {
  std::string_view text = trim_trailing_slashes(path);
  if (text.empty()) return std::nullopt;  // empty, or the root folder alone
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = trim_trailing_slashes(text.substr(0, slash));
  return parent.empty() ? std::string("/") : std::string(parent);
}

void set_opener_for_tests(std::string program) { opener() = std::move(program); }

}  // namespace desktop

void open_folder(std::string_view path) {
  if (auto folder = desktop::folder_to_open(path)) desktop::spawn_opener(*folder);
}

void open_link(std::string_view target) { desktop::spawn_opener(std::string(target)); }

std::filesystem::path temp_wav_dir_path() { return platform::temp_root() / fmt::format("vocalith-{}", getuid()); }

Result<std::filesystem::path> temp_wav_dir() {
  const std::filesystem::path root = platform::temp_root();
  std::filesystem::path dir = temp_wav_dir_path();
  auto made = platform::ensure_private_dir(dir);
  if (!made && made.error().os_code == ENOENT) {
    // The temporary root is missing: make it, and the folders above it, first.
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) {
      Error e = os_error(ec.value());
      e.message = fmt::format("could not create the folder {}: {}", root.string(), e.message);
      return tl::unexpected(std::move(e));
    }
    made = platform::ensure_private_dir(dir);
  }
  if (!made) return tl::unexpected(made.error());
  return dir;
}

std::vector<GpuAdapter> list_gpu_adapters() {
  const desktop::VulkanApi* vk = desktop::vulkan_api();
  if (vk == nullptr) return {};
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "Vocalith";
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;

  VkInstance instance = VK_NULL_HANDLE;
  if (vk->vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return {};

  std::vector<VkPhysicalDevice> devices;
  VkResult rc;
  do {
    std::uint32_t count = 0;
    rc = vk->vkEnumeratePhysicalDevices(instance, &count, nullptr);
    if (rc != VK_SUCCESS) break;
    devices.resize(count);
    rc = vk->vkEnumeratePhysicalDevices(instance, &count, devices.data());
    devices.resize(count);
  } while (rc == VK_INCOMPLETE);  // the set changed between the two calls

  std::vector<GpuAdapter> adapters;
  if (rc == VK_SUCCESS) {
    for (VkPhysicalDevice device : devices) {
      VkPhysicalDeviceProperties properties{};
      vk->vkGetPhysicalDeviceProperties(device, &properties);
      adapters.push_back(GpuAdapter{properties.deviceName});
    }
  }
  vk->vkDestroyInstance(instance, nullptr);
  return adapters;
}

std::vector<std::string> collect_adapter_names(const std::vector<GpuAdapter>& adapters) {
  std::vector<std::string> names;
  names.reserve(adapters.size());
  for (const auto& adapter : adapters) names.push_back(adapter.name);
  return names;
}

}  // namespace vocalith
