#include "shell/qt/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "utils/platform.hpp"

namespace vocalith::shell::qt {
namespace {

// Far above any working folder and argument list the kernel lets a process have.
constexpr std::uint32_t kMaxDataLength = 16u << 20;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

std::string current_dir() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return json_text::valid_utf8(buf) ? buf : std::string();
}

bool fill_address(sockaddr_un& addr, const std::filesystem::path& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// True when the lock was taken; false when another process holds it (or flock failed).
bool try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Binds and listens on `path`, removing a stale socket first. Only called with the lock held,
// so the file removed can only be one a finished instance left behind.
Result<int> bind_listener(const std::filesystem::path& path) {
  auto failed = [&path](Error e) {
    e.message = fmt::format("could not listen on {}: {}", path.string(), e.message);
    return tl::unexpected(std::move(e));
  };
  sockaddr_un addr;
  if (!fill_address(addr, path)) return failed(Error{"the path is too long for a socket address"});
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(last_os_error());
  ::unlink(path.c_str());
  // The socket file gets mode 0600 from the start: the process has no other thread yet.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 16) != 0) {
    Error e = last_os_error();
    ::close(fd);
    return failed(std::move(e));
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// Sends the message and waits for the one-byte acknowledgement. The wait has no bound of its
// own: a running instance busy in a long command answers when it is done, and one that ends
// closes the connection, which ends the wait.
bool hand_over(const std::filesystem::path& path, const std::string& message) {
  sockaddr_un addr;
  if (!fill_address(addr, path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool acknowledged = false;
  int r;
  do r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (r != 0 && errno == EINTR);
  if (r == 0 && send_all(fd, message)) {
    char ack;
    ssize_t n;
    do n = ::read(fd, &ack, 1);
    while (n < 0 && errno == EINTR);
    acknowledged = n == 1;
  }
  ::close(fd);
  return acknowledged;
}

}  // namespace

std::string encode_hand_over(std::uint32_t id, std::string_view cwd, const std::vector<std::string>& args) {
  std::string data(cwd);
  for (const auto& arg : args) {
    data += '|';
    data += arg;
  }
  data += '\0';
  std::string out;
  out.reserve(8 + data.size());
  put_u32(out, id);
  put_u32(out, std::uint32_t(data.size()));
  out += data;
  return out;
}

HandOver decode_hand_over(std::string_view data) {
  if (const auto nul = data.find('\0'); nul != std::string_view::npos) data = data.substr(0, nul);
  const std::string text = QString::fromUtf8(data.data(), qsizetype(data.size())).toStdString();
  HandOver out;
  std::size_t start = 0;
  std::size_t bar = text.find('|');
  out.cwd = text.substr(0, bar);
  while (bar != std::string::npos) {
    start = bar + 1;
    bar = text.find('|', start);
    out.args.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
  }
  return out;
}

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : outcome_(other.outcome_),
      problem_(std::move(other.problem_)),
      passed_over_(std::move(other.passed_over_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)) {}

InstanceGuard::~InstanceGuard() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

int InstanceGuard::take_listen_fd() { return std::exchange(listen_fd_, -1); }

InstanceGuard InstanceGuard::acquire(std::string_view identifier, const std::vector<std::string>& args) {
  InstanceGuard guard;
  const std::string id(identifier);
  auto runtime = platform::runtime_dir(id + "-siw");
  guard.passed_over_ = std::move(runtime.passed_over);
  const auto& dir = runtime.dir;
  if (!dir) {
    guard.problem_ = dir.error().message;
    return guard;
  }
  const auto lock_path = *dir / (id + "-sim");
  const auto socket_path = *dir / (id + "-siw");

  guard.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard.lock_fd_ < 0) {
    const Error e = last_os_error();
    guard.problem_ = fmt::format("could not open {}: {}", lock_path.string(), e.message);
    return guard;
  }

  auto become_first = [&] {
    auto listening = bind_listener(socket_path);
    if (listening) {
      guard.outcome_ = Outcome::First;
      guard.listen_fd_ = *listening;
      return;
    }
    // No later launch could reach us: give the lock up, so that each finds this out for itself.
    guard.problem_ = listening.error().message;
    ::close(std::exchange(guard.lock_fd_, -1));
  };
  if (try_lock(guard.lock_fd_)) {
    become_first();
    return guard;
  }
  if (hand_over(socket_path, encode_hand_over(kHandOverId, current_dir(), args))) {
    guard.outcome_ = Outcome::HandedOver;
    return guard;
  }
  // No one answered: the running instance may have ended meanwhile and freed the lock.
  if (try_lock(guard.lock_fd_)) {
    become_first();
    return guard;
  }
  ::close(std::exchange(guard.lock_fd_, -1));
  return guard;
}

HandOverServer::HandOverServer(int listen_fd, Callback callback, QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)), callback_(std::move(callback)) {
  connect(server_, &QLocalServer::newConnection, this, &HandOverServer::accept_pending);
  if (!server_->listen(qintptr(listen_fd))) ::close(listen_fd);
}

void HandOverServer::accept_pending() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_from(socket); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (socket->bytesAvailable() > 0) read_from(socket);
  }
}

void HandOverServer::read_from(QLocalSocket* socket) {
  // Bytes of an unfinished message wait on the socket itself.
  if (socket->bytesAvailable() < 8) return;
  const QByteArray head = socket->peek(8);
  const std::uint32_t id = get_u32(head.constData());
  const std::uint32_t length = get_u32(head.constData() + 4);
  if (length > kMaxDataLength) {
    socket->abort();
    return;
  }
  if (socket->bytesAvailable() < qint64(8) + length) return;
  socket->read(8);
  const QByteArray data = socket->read(length);
  if (id == kHandOverId) callback_(decode_hand_over(std::string_view(data.constData(), std::size_t(data.size()))));
  socket->write("\x01", 1);
  socket->flush();
  socket->disconnectFromServer();
}

}  // namespace vocalith::shell::qt
