#pragma once
// Reading a message text of the page (UTF-16, as the web channel delivers it) into JSON, in time
// linear in its length however wide or deep it is, and never refusing it for a fault after which
// the message can still be read and answered. Any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vocalith::json_text {

struct ReadMessage {
  nlohmann::ordered_json value;      // discarded when the text is no JSON
  bool too_deep = false;             // arrays or objects nested past the limit; left out of `value`
  bool lone_surrogate = false;       // in a string, raw or as a \u escape; read as U+FFFD
  bool number_out_of_range = false;  // past what a double holds (1e999); read as 0
};

// Objects keep their members in the text's order; of equal keys the last value counts, at the
// first one's place. Nesting past `max_depth` arrays and objects is read over but not built.
ReadMessage read_message(std::u16string_view text, std::size_t max_depth);

// Appends a member whose key `object` does not hold yet, without ordered_map's search for it,
// a linear one that makes building a wide object quadratic.
void append_new_member(nlohmann::ordered_json::object_t& object, std::string key, nlohmann::ordered_json value);

}  // namespace vocalith::json_text
