// A library that, as some Vulkan drivers do, keeps an allocation of its own in a global until
// the process ends, and never frees it.
#include <cstdlib>

namespace {
void* held = nullptr;
}

extern "C" void vocalith_hold_allocation() {
  held = std::realloc(held, 128);
}
