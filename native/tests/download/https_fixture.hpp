#pragma once
// The real HTTPS server of the download tests (https_server.py, with a CA made at start, and the
// same paths over plain HTTP) and the lines the logger wrote. One server per test process.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith::testing {

class HttpsServer {
 public:
  // Starts the server and waits for its port; fails the test (fatally) when it can't.
  static HttpsServer& get();

  int port() const { return port_; }
  std::string url(std::string_view path) const;  // https://127.0.0.1:PORT + path
  // The same paths served over plain HTTP: http://127.0.0.1:PORT + path.
  std::string plain_url(std::string_view path) const;
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // Request lines seen so far: "<path> <User-Agent>".
  std::vector<std::string> requests() const;
  // Request lines whose path is `path`.
  std::vector<std::string> requests_of(std::string_view path) const;

  ~HttpsServer();

 private:
  HttpsServer() = default;
  bool start();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // closing it ends the server
  int port_ = 0;
  int plain_port_ = 0;
};

// The log file of this test process, opened once through the real logger.
class LogCapture {
 public:
  LogCapture();  // marks the current end of the file
  // Lines written since construction, without their time stamp: " INFO vocalith::utils: ...".
  std::vector<std::string> lines() const;

 private:
  std::size_t start_ = 0;
};

// The pattern bytes the server's bodies are made of: byte i is i % 251.
std::string pattern(std::size_t n);
// A file's content in few words: "pattern(N)" when it is N pattern bytes, the text itself
// when it is short, else its size; "(missing)" when it can't be read.
std::string content_of(const std::filesystem::path& path);

}  // namespace vocalith::testing
