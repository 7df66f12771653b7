#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_env.hpp"
#include "support/vulkan_drivers.hpp"
#include "utils/desktop.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempEnv;
using testing::write_file;

// After a listing the loader has closed every driver again; the sanitizer builds keep them mapped.
TEST(GpuAdapters, DriversStayMappedAfterTheListing) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "only the sanitizer builds keep the drivers loaded";
#endif
  ASSERT_FALSE(list_gpu_adapters().empty());
  const std::string maps = read_file("/proc/self/maps");
  std::vector<std::string> drivers;
  for (const auto& library : testing::vulkan_driver_libraries(testing::system_vulkan_manifest_folders())) {
    std::error_code ec;
    const fs::path real = fs::canonical(library, ec);
    if (!ec) drivers.push_back(real.string());
  }
  ASSERT_TRUE(std::any_of(drivers.begin(), drivers.end(),
                          [](const std::string& d) { return d.find("libvulkan_lvp") != std::string::npos; }));
  for (const auto& driver : drivers) EXPECT_NE(std::string::npos, maps.find(driver + "\n")) << driver;
}

// In a thread of its own, so that no copy of the pointer stays on a stack LeakSanitizer scans.
void open_hold_and_close(const std::string& library) {
  std::thread([&] {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto hold = handle ? reinterpret_cast<void (*)()>(dlsym(handle, "vocalith_hold_allocation")) : nullptr;
    if (hold == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      std::_Exit(2);
    }
    hold();
    dlclose(handle);
  }).join();
}

// A library of ours named by a manifest, opened and closed as the loader does with a driver: its
// global allocation is reported at exit unless the library was kept loaded first.
TEST(KeptDrivers, AGlobalAllocationStaysReachableOnlyWhenKept) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "needs LeakSanitizer";
#endif
  TempEnv env;
  const fs::path folder = env.root() / "icd.d";
  fs::create_directories(folder);
  write_file(folder / "held.json", nlohmann::json{{"file_format_version", "1.0.0"},
                                                  {"ICD", {{"library_path", VOCALITH_HELD_ALLOCATION_LIB},
                                                           {"api_version", "1.1.0"}}}}
                                        .dump());
  const auto libraries = testing::vulkan_driver_libraries({folder});
  ASSERT_EQ(std::vector<std::string>{VOCALITH_HELD_ALLOCATION_LIB}, libraries);
  // A fresh process each time, whose exit runs LeakSanitizer's check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        open_hold_and_close(libraries.front());
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),  // the sanitizer's exit code on a leak
      ::testing::HasSubstr("Direct leak of 128 byte(s) in 1 object(s)"));
  EXPECT_EXIT(
      {
        testing::keep_loaded(libraries);
        open_hold_and_close(libraries.front());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("LeakSanitizer")));
}

}  // namespace
}  // namespace vocalith
