#pragma once
// The settings record, its file and its JSON forms. Decoders and encoders: any thread.
// `Config::save` and `Config::load` do blocking file work on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace vocalith {

// A refusal of the JSON reader; `line`/`column` are set for file text only (0 otherwise).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "<message> at line L column C" for file text, the bare message otherwise.
  std::string to_string() const;
};

class Model {
 public:
  enum Value : std::uint8_t { Tiny, Base, Small, Medium, Large, Turbo };

  constexpr Model(Value v = Tiny) : value_(v) {}
  constexpr operator Value() const { return value_; }

  std::string_view name() const;       // "Tiny" ... "Turbo"
  std::string_view file_name() const;  // "ggml-tiny.bin" ... "ggml-large-v3-turbo.bin"
  static std::string_view file_name(Model m) { return m.file_name(); }

  static tl::expected<Model, JsonError> from_name(std::string_view name);
  static tl::expected<Model, JsonError> from_json_value(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json_value() const;
  void write_json(std::string& out) const;
  static std::string_view describe_expected() { return "variant identifier"; }

 private:
  Value value_;
};

struct Config {
  std::string device;
  Model model;

  static Config default_();  // device "GPU", model Tiny

  static Result<std::filesystem::path> file_path();  // <profile>/vocalith.json
  // Replaces the file in one step (a temporary file beside it, renamed over it), so a failed
  // save leaves the previous file whole. A linked file stays linked. The temporary file is always
  // a new one; the temporary files of earlier saves whose process is gone are removed.
  Result<void> save() const;
  // Looks for the file; writes and returns the default when its metadata can't be read. Refuses,
  // unread, a file that is not a regular one (links followed) or is over 1 MiB.
  static Result<Config> load();

  static tl::expected<Config, JsonError> parse_json(std::string_view text);
  static tl::expected<Config, JsonError> from_json_object(const nlohmann::ordered_json& object);
  static tl::expected<Config, JsonError> from_json_array(const nlohmann::ordered_json& array);
  // The decoder of the `config` argument: object, array, or the "struct Config" type refusal.
  static tl::expected<Config, JsonError> from_command_arg(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json_value() const;
  std::string to_json_text() const;  // the compact file form
  static std::string_view describe_expected() { return "struct Config"; }

  bool operator==(const Config&) const = default;
};

}  // namespace vocalith
