#pragma once
// JSON texts shared by the decoders: the found-value forms of "invalid type"/"invalid value"
// refusals and the compact string writer. Any thread.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vocalith::json_text {

// null, "boolean `true`", "integer `5`", "floating point `7.0`", "string \"a\"", "sequence", "map".
std::string describe_found(const nlohmann::ordered_json& value);

// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx, the rest as is.
void write_string(std::string& out, std::string_view text);

// "invalid type: <found>, expected <expected>"
std::string invalid_type(const nlohmann::ordered_json& found, std::string_view expected);

// Compact text of a value in insertion order, invalid UTF-8 replaced rather than thrown.
std::string dump(const nlohmann::ordered_json& value);

// Appends the code point `cp` in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace vocalith::json_text
