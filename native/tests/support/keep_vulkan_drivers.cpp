// Linked into the tests of the sanitizer builds only: every Vulkan driver of the machine stays
// loaded from before the first test, so that what a driver allocates into its own globals stays
// reachable (Mesa's software driver does so on some processors) and only our leaks are reported.
#include <gtest/gtest.h>

#include "support/vulkan_drivers.hpp"

namespace {

class KeepVulkanDrivers : public ::testing::Environment {
 public:
  void SetUp() override {
    vocalith::testing::keep_loaded(
        vocalith::testing::vulkan_driver_libraries(vocalith::testing::system_vulkan_manifest_folders()));
  }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new KeepVulkanDrivers);

}  // namespace
