#pragma once
// Shared libraries opened when first needed instead of by the dynamic linker at start-up, where
// each one and its dependencies would cost the start even when never used. Any thread; callers
// keep what they resolve in a function-local static, so each library is opened once.
#include <optional>

#include "common/result.hpp"

namespace vocalith::lazy {

class Library {
 public:
  // Opens `soname` (a string literal: kept, not copied) with every symbol bound now. It is never
  // closed: what is resolved from it stays valid to the end of the process.
  explicit Library(const char* soname);

  // Resolves `name` into the function pointer `fn`; nothing once an earlier step has failed.
  template <class Fn>
  void bind(Fn& fn, const char* name) {
    if (void* symbol = find(name)) fn = reinterpret_cast<Fn>(symbol);
  }

  // The first failure, "cannot load <soname>: <the loader's text>"; nullopt when all went well.
  const std::optional<Error>& error() const { return error_; }

 private:
  void* find(const char* name);

  const char* soname_;
  void* handle_ = nullptr;
  std::optional<Error> error_;
};

}  // namespace vocalith::lazy

// library.bind(api.name, "name"): a member named as the symbol it holds.
#define VOCALITH_LAZY_BIND(library, api, name) (library).bind((api).name, #name)
