#pragma once
// ULIDs: 48-bit millisecond time and 80 random bits, 26 Crockford base32 characters. Any thread.
#include <string>

namespace vocalith {

std::string new_ulid();  // upper case, as the format writes it

}  // namespace vocalith
