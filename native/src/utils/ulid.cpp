#include "utils/ulid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>

namespace vocalith {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

void random_bytes(std::uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device device;
      for (; done < size; ++done) out[done] = static_cast<std::uint8_t>(device());
    }
  }
}

}  // namespace

std::string new_ulid() {
  using namespace std::chrono;
  auto ms = static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());

  // 128 bits: 48 of time, then 80 random, written from the top in groups of 5 bits.
  std::array<std::uint8_t, 16> bits{};
  for (int i = 0; i < 6; ++i) bits[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  random_bytes(bits.data() + 6, 10);

  std::string text(26, '0');
  // 26 characters carry 130 bits: the first stands for the top 3 bits, after 2 zero bits.
  for (int c = 0; c < 26; ++c) {
    int first = c * 5 - 2;  // bit index (from the top) of this character's highest bit
    unsigned value = 0;
    for (int b = first; b < first + 5; ++b) {
      unsigned bit = b < 0 ? 0 : (bits[b / 8] >> (7 - b % 8)) & 1u;
      value = (value << 1) | bit;
    }
    text[c] = kAlphabet[value];
  }
  return text;
}

}  // namespace vocalith
