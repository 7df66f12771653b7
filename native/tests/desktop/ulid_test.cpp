/*
 * Checks new_ulid from the outside. Five thousand ids must each be 26 characters from the
 * 32-symbol alphabet and all differ. The first ten characters, read as base 32, must give a
 * millisecond time between two clock readings taken around the call.
 */
#include "utils/ulid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

namespace vocalith {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

TEST(Ulid, FormatTimeAndUniqueness) {
  std::set<std::string> seen;
  std::set<char> last_chars;
  for (int i = 0; i < 5000; ++i) {
    std::string id = new_ulid();
    ASSERT_EQ(26u, id.size()) << id;
    ASSERT_EQ(std::string::npos, id.find_first_not_of(kAlphabet)) << id;
    ASSERT_LE(id[0], '7') << id;  // 128 bits: the first character holds only 3
    seen.insert(id);
    last_chars.insert(id.back());
  }
  EXPECT_EQ(5000u, seen.size());
  EXPECT_GT(last_chars.size(), 16u);  // the random part reaches the last character

  const std::uint64_t start = now_ms();
  std::string id = new_ulid();
  std::uint64_t ms = 0;
  // Most significant character first: "01" gives 0*32+1 = 1 after two steps. Ten characters carry
  // 50 bits.
  for (int i = 0; i < 10; ++i) ms = ms * 32 + kAlphabet.find(id[i]);
  EXPECT_LE(start, ms);
  EXPECT_LE(ms, now_ms());
}

}  // namespace
}  // namespace vocalith
