#pragma once
// The one result type of the program: a value or an Error. Any thread.
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace vocalith {

struct Error {
  std::string message;
  int os_code = 0;  // errno when the operating system reported it, else 0
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error{std::move(message), 0});
}

// The system's text for errno `code`, followed by " (os error N)".
Error os_error(int code);
// os_error(errno), read at the call.
Error last_os_error();

}  // namespace vocalith
