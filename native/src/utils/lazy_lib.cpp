#include "utils/lazy_lib.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace vocalith::lazy {

namespace {

Error load_error(const char* soname) {
  const char* text = dlerror();
  return Error{fmt::format("cannot load {}: {}", soname, text != nullptr ? text : "unknown error"), 0};
}

}  // namespace

Library::Library(const char* soname) : soname_(soname) {
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) error_ = load_error(soname_);
}

void* Library::find(const char* name) {
  if (error_) return nullptr;
  dlerror();  // clears an older text, so that the one read on failure is this call's
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) error_ = load_error(soname_);
  return symbol;
}

}  // namespace vocalith::lazy
