#include "common/result.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vocalith {

Error os_error(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error{fmt::format("{} (os error {})", text, code), code};
}

Error last_os_error() { return os_error(errno); }

}  // namespace vocalith
