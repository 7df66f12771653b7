#include "config/config.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "utils/platform.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

struct ModelRow {
  std::string_view name;
  std::string_view file;
};
constexpr std::array<ModelRow, 6> kModels{{
    {"Tiny", "ggml-tiny.bin"},
    {"Base", "ggml-base.bin"},
    {"Small", "ggml-small.bin"},
    {"Medium", "ggml-medium.bin"},
    {"Large", "ggml-large-v3.bin"},
    {"Turbo", "ggml-large-v3-turbo.bin"},
}};

tl::unexpected<JsonError> refuse(std::string message) { return tl::unexpected(JsonError{std::move(message)}); }

// Writes all of `text` to `fd`, through short writes and interruptions.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The file a save should replace: `path` itself, or what its chain of links ends at, so that a
// linked configuration file stays linked.
Result<fs::path> final_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return tl::unexpected(os_error(ec.value()));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return tl::unexpected(os_error(ELOOP));
}

// Writes `text` over the file at `target` in place, creating it when absent. The new length is
// reserved before the first byte is written and the old tail cut off only after the last, so a
// save that can't finish (a full disk) leaves the old text whole.
Result<void> rewrite_file(const fs::path& target, std::string_view text) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(last_os_error());
  struct stat st {};
  int err = ::fstat(fd, &st) == 0 ? 0 : errno;
  // Anything but a regular file (a device) has no length to reserve or cut.
  const bool regular = err == 0 && S_ISREG(st.st_mode);
  if (regular) {
    // fallocate itself, not posix_fallocate: where the file system can't reserve, glibc's
    // emulation reads every block, which a write-only descriptor refuses.
    do err = ::fallocate(fd, 0, 0, off_t(text.size())) == 0 ? 0 : errno;
    while (err == EINTR);
    // Nothing to reserve with (ramfs, NFS 3): write without the reservation.
    if (err == EOPNOTSUPP || err == ENOSYS) err = 0;
  }
  if (err == 0 && !write_all(fd, text)) err = errno;
  if (err == 0 && regular && ::ftruncate(fd, off_t(text.size())) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return tl::unexpected(os_error(err));
  return {};
}

// Removes what killed saves left beside `target`: regular files named `<name>.<pid>.tmp`, as
// `replace_file` names them, whose process is gone.
void remove_dead_leftovers(const fs::path& target) {
  const std::string prefix = target.filename().string() + ".";
  constexpr std::string_view suffix = ".tmp";
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
      continue;
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Decimal as getpid() prints it: no sign, no leading zero, within pid_t.
    if (digits.size() > 9 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const pid_t pid = pid_t(std::stol(std::string(digits)));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

// Puts `text` in place of the file at `target` in one step: written beside it under a
// temporary name, flushed, then renamed over it. A failure leaves the previous file whole.
// Where the folder refuses a file beside it (a folder the user can't write, holding a file the
// user can), the file is rewritten in place; any other refusal, a full disk among them, fails
// the save and leaves the file alone.
Result<void> replace_file(const fs::path& target, std::string_view text) {
  remove_dead_leftovers(target);
  fs::path temp = target;
  temp += fmt::format(".{}.tmp", ::getpid());
  // Whatever stands at our own name (a link, a FIFO) is not ours to write through: the file must
  // be a new one of our own.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    if (err == EACCES || err == EPERM) return rewrite_file(target, text);
    return tl::unexpected(os_error(err));
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM) return rewrite_file(target, text);
    return tl::unexpected(os_error(err));
  }

  // Keep the mode of the file being replaced, as a rewrite in place would.
  struct stat old {};
  bool ok = ::stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode) || ::fchmod(fd, old.st_mode & 07777) == 0;
  ok = ok && write_all(fd, text) && ::fsync(fd) == 0;
  Error error;
  if (!ok) error = last_os_error();
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = last_os_error();
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    error = last_os_error();
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return tl::unexpected(std::move(error));
  }
  return {};
}

// No settings file comes near this; a longer one is not read at all.
constexpr off_t kMaxConfigBytes = 1 << 20;

tl::unexpected<Error> too_large(const fs::path& path) {
  return fail(fmt::format("the configuration file {} is larger than 1 MiB", path.string()));
}

// Whether the file `st` describes can be read as the settings file. A folder keeps the error that
// reading it gives; a FIFO or a device would block the start or never end.
Result<void> readable_config(const fs::path& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return tl::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("the configuration file {} is not a regular file", path.string()));
  if (st.st_size > kMaxConfigBytes) return too_large(path);
  return {};
}

// Reads the settings file, which `st` (its metadata, links followed) says may be read.
Result<std::string> read_config_file(const fs::path& path, const struct stat& st) {
  if (auto ok = readable_config(path, st); !ok) return tl::unexpected(ok.error());
  // Not blocking in open should a FIFO have taken the file's place since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_os_error());
  struct stat opened {};
  Result<void> ok;
  if (::fstat(fd, &opened) != 0) ok = tl::unexpected(last_os_error());
  else ok = readable_config(path, opened);
  if (!ok) {
    ::close(fd);
    return tl::unexpected(ok.error());
  }
  std::string text;
  char buf[8192];
  // A file that grows while it is read is read no further than just past the bound, and refused.
  while (text.size() <= std::size_t(kMaxConfigBytes)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = last_os_error();
      ::close(fd);
      return tl::unexpected(std::move(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.size() > std::size_t(kMaxConfigBytes)) return too_large(path);
  return text;
}

}  // namespace

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string_view Model::name() const { return kModels[value_].name; }
std::string_view Model::file_name() const { return kModels[value_].file; }

tl::expected<Model, JsonError> Model::from_name(std::string_view name) {
  for (std::size_t i = 0; i < kModels.size(); ++i)
    if (kModels[i].name == name) return Model(static_cast<Value>(i));
  return refuse(fmt::format(
      "unknown variant `{}`, expected one of `Tiny`, `Base`, `Small`, `Medium`, `Large`, `Turbo`", name));
}

tl::expected<Model, JsonError> Model::from_json_value(const json& value) {
  if (value.is_string()) return from_name(value.get_ref<const std::string&>());
  if (!value.is_object()) return refuse(json_text::invalid_type(value, "string or map"));
  if (value.size() != 1) return refuse("invalid value: map, expected map with a single key");
  const auto member = value.items().begin();
  auto model = from_name(member.key());
  if (!model) return model;
  if (!member.value().is_null()) return refuse(json_text::invalid_type(member.value(), "unit"));
  return model;
}

json Model::to_json_value() const { return json(std::string(name())); }

void Model::write_json(std::string& out) const { json_text::write_string(out, name()); }

Config Config::default_() { return Config{"GPU", Model::Tiny}; }

Result<fs::path> Config::file_path() {
  auto profile = platform::profile_dir();
  if (!profile) return tl::unexpected(profile.error());
  fs::path path = *profile / "vocalith.json";
  if (!json_text::valid_utf8(path.native()))
    return fail(fmt::format("the configuration file's path is not valid UTF-8: {}", json_text::dump(path.native())));
  return path;
}

Result<void> Config::save() const {
  auto path = file_path();
  if (!path) return tl::unexpected(path.error());
  const std::string text = to_json_text();
  auto target = final_target(*path);
  if (!target) return tl::unexpected(target.error());
  return replace_file(*target, text);
}

Result<Config> Config::load() {
  auto path = file_path();
  if (!path) return tl::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    Config config = default_();
    if (auto saved = config.save(); !saved) return tl::unexpected(saved.error());
    return config;
  }
  auto text = read_config_file(*path, st);
  if (!text) return tl::unexpected(text.error());
  if (!json_text::valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  auto config = parse_json(*text);
  if (!config) return fail(config.error().to_string());
  return *config;
}

tl::expected<Config, JsonError> Config::from_json_object(const json& object) {
  if (!object.is_object()) return refuse(json_text::invalid_type(object, describe_expected()));
  const std::string* device = nullptr;
  std::optional<Model> model;
  for (const auto& [key, value] : object.items()) {
    if (key == "device") {
      if (!value.is_string()) return refuse(json_text::invalid_type(value, "a string"));
      device = &value.get_ref<const std::string&>();
    } else if (key == "model") {
      auto m = Model::from_json_value(value);
      if (!m) return tl::unexpected(m.error());
      model = *m;
    }
  }
  if (!device) return refuse("missing field `device`");
  if (!model) return refuse("missing field `model`");
  return Config{*device, *model};
}

tl::expected<Config, JsonError> Config::from_json_array(const json& array) {
  if (!array.is_array()) return refuse(json_text::invalid_type(array, describe_expected()));
  if (array.empty()) return refuse("invalid length 0, expected struct Config with 2 elements");
  if (!array[0].is_string()) return refuse(json_text::invalid_type(array[0], "a string"));
  if (array.size() == 1) return refuse("invalid length 1, expected struct Config with 2 elements");
  auto model = Model::from_json_value(array[1]);
  if (!model) return tl::unexpected(model.error());
  if (array.size() > 2) return refuse(fmt::format("invalid length {}, expected fewer elements in array", array.size()));
  return Config{array[0].get<std::string>(), *model};
}

tl::expected<Config, JsonError> Config::from_command_arg(const json& value) {
  if (value.is_object()) return from_json_object(value);
  if (value.is_array()) return from_json_array(value);
  return refuse(json_text::invalid_type(value, describe_expected()));
}

json Config::to_json_value() const {
  json value = json::object();
  value["device"] = device;
  value["model"] = model.to_json_value();
  return value;
}

std::string Config::to_json_text() const {
  std::string out = "{\"device\":";
  json_text::write_string(out, device);
  out += ",\"model\":";
  model.write_json(out);
  out += '}';
  return out;
}

}  // namespace vocalith
