#include "utils/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

#include "logger/logger.hpp"
#include "utils/lazy_lib.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using logger::kUtils;

// The first request and at most 9 redirects: 10 requests in all.
constexpr long kMaxRedirects = 9;

std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(long code) { return fmt::format("{} {}", code, reason_phrase(code)); }

// The statuses whose Location the client follows; any other 3xx is a final answer.
bool is_followed_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The functions of libcurl that the client calls, opened on the first download rather than at
// the program's start (libcurl brings its TLS, ssh, ldap and idn libraries along).
struct CurlApi {
  decltype(&::curl_global_init) curl_global_init = nullptr;
  decltype(&::curl_free) curl_free = nullptr;
  decltype(&::curl_url) curl_url = nullptr;
  decltype(&::curl_url_set) curl_url_set = nullptr;
  decltype(&::curl_url_get) curl_url_get = nullptr;
  decltype(&::curl_url_cleanup) curl_url_cleanup = nullptr;
  decltype(&::curl_easy_init) curl_easy_init = nullptr;
  decltype(&::curl_easy_setopt) curl_easy_setopt = nullptr;
  decltype(&::curl_easy_perform) curl_easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) curl_easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) curl_easy_cleanup = nullptr;
};

Result<CurlApi> load_curl() {
  CurlApi api;
  lazy::Library curl("libcurl.so.4");
  VOCALITH_LAZY_BIND(curl, api, curl_global_init);
  VOCALITH_LAZY_BIND(curl, api, curl_free);
  VOCALITH_LAZY_BIND(curl, api, curl_url);
  VOCALITH_LAZY_BIND(curl, api, curl_url_set);
  VOCALITH_LAZY_BIND(curl, api, curl_url_get);
  VOCALITH_LAZY_BIND(curl, api, curl_url_cleanup);
  VOCALITH_LAZY_BIND(curl, api, curl_easy_init);
  VOCALITH_LAZY_BIND(curl, api, curl_easy_setopt);
  VOCALITH_LAZY_BIND(curl, api, curl_easy_perform);
  VOCALITH_LAZY_BIND(curl, api, curl_easy_getinfo);
  VOCALITH_LAZY_BIND(curl, api, curl_easy_cleanup);
  if (curl.error()) return tl::unexpected(*curl.error());
  return api;
}

// libcurl opened and initialised on the first call; null when either failed.
const CurlApi* curl_api() {
  static const Result<CurlApi> api = load_curl();
  // A library that can't be loaded fails like a client that can't be built ("builder error").
  static const bool ready = api && api->curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready ? &*api : nullptr;
}

// An absolute https address with a host; anything else never reaches the network.
bool is_https_url(const CurlApi& api, const std::string& url) {
  CURLU* u = api.curl_url();
  if (u == nullptr) return false;
  bool ok = false;
  if (api.curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (api.curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        api.curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string_view s(scheme);
      ok = s == "https" && host[0] != '\0';
    }
    api.curl_free(scheme);
    api.curl_free(host);
  }
  api.curl_url_cleanup(u);
  return ok;
}

struct CurlDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What one transfer has seen so far; touched only by curl's callbacks on the calling thread.
struct Transfer {
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  const fs::path* destination = nullptr;

  bool in_head = false;     // between a status line and the blank line that ends its head
  long status = 0;          // of the head being read or last read
  bool has_location = false;
  std::string head_url;     // the address of the request whose head is being read or last read
  bool following = false;   // the last complete head was a redirect that the client follows
  bool final_head = false;  // the answer's own head has arrived
  int fd = -1;
  std::optional<Error> failure;  // our own failure (status, file, write), set before aborting curl

  std::string effective_url() const {
    char* url = nullptr;
    api->curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    return url != nullptr ? std::string(url) : std::string();
  }

  // The answer's head is in: steps of the status, the log line and the destination file.
  bool on_final_head() {
    final_head = true;
    std::string url = effective_url();
    if (status < 200 || status > 299) {
      std::string text = status_text(status);
      logger::error(kUtils, "download request for {} returned status {}", url, text);
      failure = Error{"download failed with status " + text, 0};
      return false;
    }
    logger::info(kUtils, "resolved download url {}", url);
    fd = ::open(destination->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      failure = last_os_error();
      return false;
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  if (t.final_head) return len;  // trailers

  if (line.starts_with("HTTP/")) {
    std::size_t space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos)
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
    t.in_head = true;
    t.status = code;
    t.has_location = false;
    t.following = false;
    t.head_url = t.effective_url();
    return len;
  }
  if (!t.in_head) return len;
  if (line == "\r\n" || line == "\n") {
    t.in_head = false;
    if (t.status < 200) return len;  // an interim answer; the real head follows
    if (is_followed_redirect(t.status) && t.has_location) {
      t.following = true;
      return len;
    }
    return t.on_final_head() ? len : 0;  // 0 aborts: a refused answer's body is never read
  }
  if (starts_with_nocase(line, "location:") && !trim(line.substr(9)).empty()) t.has_location = true;
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t.fd < 0) {
    // Body bytes without a head we saw; curl always gives the head first.
    t.failure = Error{"error decoding response body", 0};
    return 0;
  }
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(t.fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      t.failure = last_os_error();
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  return len;
}

// Everything the client is built with; false when curl refuses any of it.
bool configure(CURL* c, const std::string& url, const DownloadOptions& options, Transfer& t) {
  const std::string* ca = nullptr;
  std::string env_ca;
  if (!options.ca_file.empty()) {
    ca = &options.ca_file;
  } else if (const char* v = std::getenv("SSL_CERT_FILE"); v != nullptr && *v != '\0') {
    // curl reads no CA variable of its own. Its CA path (the system's hashed roots) stays.
    env_ca = v;
    ca = &env_ca;
  }
  const auto setopt = t.api->curl_easy_setopt;
  bool ok = setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str()) == CURLE_OK &&
            setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            // TLS end to end: a redirect to any other scheme fails the request.
            setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
            setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s) == CURLE_OK &&
            setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            setopt(c, CURLOPT_LOW_SPEED_TIME, options.low_speed_time_s) == CURLE_OK &&
            // A proxy's CONNECT answer must not pass for the server's head.
            setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            setopt(c, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
            setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
            setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (ok && ca != nullptr) ok = setopt(c, CURLOPT_CAINFO, ca->c_str()) == CURLE_OK;
  return ok;
}

}  // namespace

Result<void> download_file(std::string_view url_view, const fs::path& destination,
                           const DownloadOptions& options) {
  const std::string url(url_view);

  if (destination.relative_path().empty() || destination.parent_path().empty())
    return fail("destination must have a parent directory");
  const fs::path parent = destination.parent_path();
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tl::unexpected(os_error(ec.value()));
  }

  logger::info(kUtils, "downloading from {}", url);

  const CurlApi* api = curl_api();
  if (api == nullptr || !is_https_url(*api, url)) return fail("builder error");
  CurlHandle handle(api->curl_easy_init(), CurlDeleter{api});
  if (!handle) return fail("builder error");
  Transfer t;
  t.api = api;
  t.curl = handle.get();
  t.destination = &destination;
  if (!configure(handle.get(), url, options, t)) return fail("builder error");

  const CURLcode rc = api->curl_easy_perform(handle.get());

  // A transfer that ended without a head we took for the answer's (none of ours is expected).
  if (rc == CURLE_OK && !t.final_head) {
    api->curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &t.status);
    t.on_final_head();
  }
  if (t.fd >= 0) ::close(t.fd);

  if (t.failure) return tl::unexpected(*t.failure);
  if (rc == CURLE_OK) return {};
  if (t.final_head) return fail("error decoding response body");
  if (t.following &&
      (rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT))
    return fail(fmt::format("error following redirect for url ({})", t.head_url));
  return fail(fmt::format("error sending request for url ({})", t.effective_url()));
}

}  // namespace vocalith
