#pragma once
// One running instance per user: an flock'ed lock file "<id>-sim" and a Unix-domain socket
// "<id>-siw", both in the user's runtime folder. A later launch sends the running instance its
// working folder and arguments and waits for the acknowledgement, which comes once the focus
// callback has run on the running instance's UI thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

class QLocalServer;
class QLocalSocket;

namespace vocalith::shell::qt {

// The data identifier of the hand-over message; messages with any other are acknowledged and ignored.
inline constexpr std::uint32_t kHandOverId = 1542;

// The whole message: identifier and data length (both u32, little-endian), then the data
// "<cwd>|<arg0>|<arg1>..." with its closing NUL (counted in the length).
std::string encode_hand_over(std::uint32_t id, std::string_view cwd, const std::vector<std::string>& args);

struct HandOver {
  std::string cwd;
  std::vector<std::string> args;
};
// The data part: cut at its NUL, decoded as UTF-8 with invalid bytes replaced, split at "|".
HandOver decode_hand_over(std::string_view data);

// Decides, before any window or QApplication exists, whether this process is the first
// instance. Main thread.
class InstanceGuard {
 public:
  enum class Outcome {
    First,       // holds the lock and the bound socket
    HandedOver,  // the running instance took the hand-over: end the process with 0
    Alone,       // no guard could be had, or no one answered: run without one
  };

  InstanceGuard() = default;
  InstanceGuard(InstanceGuard&&) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) = delete;
  ~InstanceGuard();

  static InstanceGuard acquire(std::string_view identifier, const std::vector<std::string>& args);

  Outcome outcome() const { return outcome_; }
  // Why no guard could be had at all (Alone); empty when there was one to ask.
  const std::string& problem() const { return problem_; }
  // Why the guard is not in $XDG_RUNTIME_DIR although that names a folder; empty when it is.
  const std::string& passed_over() const { return passed_over_; }
  // Gives up the listening socket (to the server below); -1 when there is none.
  int take_listen_fd();

 private:
  Outcome outcome_ = Outcome::Alone;
  std::string problem_;
  std::string passed_over_;
  int lock_fd_ = -1;  // held open (and so locked) for the whole run
  int listen_fd_ = -1;
};

// The running instance's side: accepts hand-over messages on the UI thread.
class HandOverServer : public QObject {
  Q_OBJECT
 public:
  using Callback = std::function<void(const HandOver&)>;
  // Takes over `listen_fd`.
  HandOverServer(int listen_fd, Callback callback, QObject* parent = nullptr);

 private:
  void accept_pending();
  void read_from(QLocalSocket* socket);

  QLocalServer* server_;
  Callback callback_;
};

}  // namespace vocalith::shell::qt
