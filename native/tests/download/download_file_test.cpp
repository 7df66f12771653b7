// download_file against a real HTTPS server on 127.0.0.1.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "https_fixture.hpp"
#include "support/temp_env.hpp"
#include "utils/download.hpp"

namespace vocalith::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets a fresh TempEnv and a log capture that starts at the log's current end. Its
// options trust the shared server's CA through ca_file alone.
class DownloadFile : public ::testing::Test {
 protected:
  // SSL_CERT_FILE is cleared so that only options.ca_file can make the server trusted, which
  // AServerOutsideTheTrustedRootsIsRefused depends on. Both spellings of no_proxy are set so that
  // local requests skip any proxy set in the environment.
  void SetUp() override {
    env.set("SSL_CERT_FILE", std::nullopt);
    env.set("no_proxy", "127.0.0.1,localhost");
    env.set("NO_PROXY", "127.0.0.1,localhost");
    options.ca_file = server.ca_file().string();
  }

  // Folds success and failure into one string, so each case is checked with a single EXPECT_EQ
  // against "(success)" or an exact error message.
  std::string error_of(const std::string& url) {
    auto r = download_file(url, dest, options);
    return r ? std::string("(success)") : r.error().message;
  }
  // Builds a log line as LogCapture returns it, timestamp removed. info("vocalith::utils", "x")
  // gives " INFO vocalith::utils: x". The ERROR lines below start without that leading space.
  std::string info(std::string_view target, const std::string& message) {
    return " INFO " + std::string(target) + ": " + message;
  }
  std::string downloading(const std::string& url) { return info("vocalith::utils", "downloading from " + url); }
  std::string resolved(const std::string& url) { return info("vocalith::utils", "resolved download url " + url); }

  HttpsServer& server = HttpsServer::get();
  TempEnv env;
  LogCapture log;
  DownloadOptions options;
  // Two folders deep and not created by the fixture, so the first test also shows that
  // download_file makes the missing folders.
  fs::path dest = env.root() / "data" / "model" / "ggml-tiny.tmp";
};

// Compares the whole 256 KiB body through pattern(262144). Each recorded request line holds the
// path, a space and then the user agent.
TEST_F(DownloadFile, StoresTheBodyInMissingFoldersWithOurUserAgent) {
  const std::string url = server.url("/body");
  ASSERT_EQ("(success)", error_of(url));
  EXPECT_EQ("pattern(262144)", content_of(dest));
  EXPECT_THAT(log.lines(), ElementsAre(downloading(url), resolved(url)));
  auto seen = server.requests_of("/body");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ("/body " + std::string(kUserAgent), seen.back());
}

// Each case first writes an older file, so a pass shows that any 2xx status replaces it, including
// with an empty body (204) or a partial-content body (206).
TEST_F(DownloadFile, AnyTwoHundredStatusIsStoredOverAnEarlierFile) {
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {{"/empty", ""}, {"/status/204", ""}, {"/status/299", "status 299\n"},
               {"/status/206", "status 206\n"}};
  fs::create_directories(dest.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    write_file(dest, "bytes of an earlier attempt");
    ASSERT_EQ("(success)", error_of(server.url(c.path)));
    EXPECT_EQ(c.body, content_of(dest));
  }
}

// Any status from 300 up fails with "download failed with status" and the status text, and logs
// one ERROR line. The older file stays byte for byte, and a destination that did not exist is
// never created.
TEST_F(DownloadFile, StatusOutsideTwoHundredsFailsWithoutTouchingTheFile) {
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {{"/status/300", "300 Multiple Choices"},  // its Location is not followed
               {"/status/304", "304 Not Modified"},
               {"/status/404", "404 Not Found"},
               {"/status/503", "503 Service Unavailable"},
               {"/status/599", "599 <unknown status code>"}};
  // A destination that never existed, to show that a failed status creates no file at all.
  const fs::path fresh = dest.parent_path() / "fresh.tmp";
  fs::create_directories(dest.parent_path());
  // Counted before the loop, so the final check shows that no case led to a request for /body.
  const auto followed_before = server.requests_of("/body").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Created per case, so lines() holds only this case's log lines.
    LogCapture these;
    write_file(dest, "bytes of an earlier attempt");
    const std::string url = server.url(c.path);
    EXPECT_EQ(std::string("download failed with status ") + c.text, error_of(url));
    EXPECT_EQ("bytes of an earlier attempt", content_of(dest));
    EXPECT_THAT(these.lines(),
                ElementsAre(downloading(url), "ERROR vocalith::utils: download request for " + url +
                                                  " returned status " + c.text));
    auto r = download_file(url, fresh, options);
    EXPECT_FALSE(r);
    EXPECT_FALSE(fs::exists(fresh));
  }
  EXPECT_EQ(followed_before, server.requests_of("/body").size());
}

// The expectations trace one chain: the request at step 9 leads down to step 0, which serves the
// body. That is nine redirects and ten requests, each path asked for exactly once. The "resolved"
// log line names the last URL, at(0).
TEST_F(DownloadFile, NineRedirectsAreFollowedForEachRedirectStatus) {
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    LogCapture these;
    auto at = [&](int n) { return "/redirect/" + std::to_string(code) + "/" + std::to_string(n) + "/nine"; };
    const std::string url = server.url(at(9));
    ASSERT_EQ("(success)", error_of(url));
    EXPECT_EQ("pattern(262144)", content_of(dest));
    EXPECT_THAT(these.lines(), ElementsAre(downloading(url), resolved(server.url(at(0)))));
    for (int n = 0; n <= 9; ++n) EXPECT_EQ(1u, server.requests_of(at(n)).size()) << n;
  }
}

// Starting at step 10, the redirect given at step 1 would be the tenth. It is refused, and the
// error names at(1), the URL whose redirect was not followed. Step 0 is never requested, and no
// file is created because the download never got a body.
TEST_F(DownloadFile, TheTenthRedirectFailsBeforeAnyFile) {
  for (int code : {302, 308}) {
    SCOPED_TRACE(code);
    LogCapture these;
    auto at = [&](int n) { return "/redirect/" + std::to_string(code) + "/" + std::to_string(n) + "/ten"; };
    const std::string url = server.url(at(10));
    EXPECT_EQ("error following redirect for url (" + server.url(at(1)) + ")", error_of(url));
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_THAT(these.lines(), ElementsAre(downloading(url)));
    EXPECT_EQ(1u, server.requests_of(at(1)).size());
    EXPECT_THAT(server.requests_of(at(0)), IsEmpty());  // 10 requests, not 11
  }
}

// The error names the URL of the request that failed, which after a redirect is the target, not
// the starting address. None of these cases gets a response, so only the "downloading" line is
// logged.
TEST_F(DownloadFile, RequestFailuresNameTheFailedRequest) {
  const std::string refused = "https://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {refused, "error sending request for url (" + refused + ")"},
      // The redirect was followed; the next request is the one that failed.
      {server.url("/goto?to=" + refused), "error sending request for url (" + refused + ")"},
      {server.url("/goto?to=ftp://127.0.0.1/x"),
       "error following redirect for url (" + server.url("/goto?to=ftp://127.0.0.1/x") + ")"},
      {server.url("/stall-head"), "error sending request for url (" + server.url("/stall-head") + ")"},
  };
  // Set to 2 for the /stall-head case, which must end as a request error naming its URL.
  options.low_speed_time_s = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture these;
    EXPECT_EQ(c.error, error_of(c.url));
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_THAT(these.lines(), ElementsAre(downloading(c.url)));
  }
}

TEST_F(DownloadFile, RedirectsAreFollowedToHttpsAddressesOnly) {
  const std::string other_host = "https://localhost:" + std::to_string(server.port()) + "/body";
  ASSERT_EQ("(success)", error_of(server.url("/goto?to=" + other_host)));
  EXPECT_EQ("pattern(262144)", content_of(dest));
  fs::remove(dest);

  // A plain server that would answer with a model, reached by the first redirect or a later one.
  const std::string plain = server.plain_url("/whisper?model=ggml-plain.bin");
  const std::string first = server.url("/goto?to=" + plain);
  const std::string second = server.url("/goto?to=" + first);
  // Pairs the starting URL with the URL whose redirect points at plain http. For `second`, that is
  // `first`, one step further on.
  for (const auto& [url, redirected] : {std::pair{first, first}, std::pair{second, first}}) {
    SCOPED_TRACE(url);
    LogCapture these;
    EXPECT_EQ("error following redirect for url (" + redirected + ")", error_of(url));
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_THAT(these.lines(), ElementsAre(downloading(url)));
  }
  // The plain server never receives the request.
  EXPECT_THAT(server.requests_of("/whisper?model=ggml-plain.bin"), IsEmpty());
}

// With ca_file cleared, the default roots are used, and SetUp removed SSL_CERT_FILE, so the
// fixture's CA is unknown. Setting SSL_CERT_FILE then makes the same request succeed.
TEST_F(DownloadFile, AServerOutsideTheTrustedRootsIsRefused) {
  const std::string url = server.url("/body");
  options.ca_file.clear();
  EXPECT_EQ("error sending request for url (" + url + ")", error_of(url));
  EXPECT_FALSE(fs::exists(dest));

  // The usual variable adds our CA.
  env.set("SSL_CERT_FILE", server.ca_file().string());
  ASSERT_EQ("(success)", error_of(url));
  EXPECT_EQ("pattern(262144)", content_of(dest));
}

// Each case first writes 5000 'x' bytes. Afterwards the file holds exactly the 1000 pattern bytes
// that arrived, so the destination was truncated and rewritten rather than kept or appended to.
TEST_F(DownloadFile, ABrokenBodyKeepsWhatArrived) {
  options.low_speed_time_s = 2;
  for (const char* path : {"/cut", "/drop", "/stall-body"}) {
    SCOPED_TRACE(path);
    LogCapture these;
    fs::create_directories(dest.parent_path());
    write_file(dest, std::string(5000, 'x'));
    const std::string url = server.url(path);
    EXPECT_EQ("error decoding response body", error_of(url));
    EXPECT_EQ("pattern(1000)", content_of(dest));
    EXPECT_THAT(these.lines(), ElementsAre(downloading(url), resolved(url)));
  }
}

// Relative paths, a missing scheme, an empty host, ftp, plain http and the empty string all fail
// as "builder error" before any connection. The only log line is "downloading".
TEST_F(DownloadFile, AddressesThatAreNotAbsoluteHttpsNeverConnect) {
  for (const std::string& url : std::vector<std::string>{"whisper?model=ggml-tiny.bin", "/whisper?model=ggml-tiny.bin",
                                "127.0.0.1:" + std::to_string(server.port()) + "/body", "https://", "https://:443/whisper",
                                "ftp://127.0.0.1/whisper", server.plain_url("/whisper?model=ggml-direct.bin"), ""}) {
    SCOPED_TRACE(url);
    LogCapture these;
    EXPECT_EQ("builder error", error_of(url));
    EXPECT_THAT(these.lines(), ElementsAre(downloading(url)));
  }
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_THAT(server.requests_of("/whisper?model=ggml-direct.bin"), IsEmpty());
}

// A destination without a parent fails before anything is logged. A parent that cannot be created
// fails with no request either. A directory destination or /dev/full fails only after the
// response, with the OS message and errno number, so the file is opened after the request
// succeeds.
TEST_F(DownloadFile, LocalFailuresCarryTheSystemsMessage) {
  const std::string url = server.url("/body");
  write_file(env.root() / "plain", "a file");
  fs::create_directories(env.root() / "folder");
  struct Case {
    fs::path dest;
    std::string error;
    bool reached_server;
  } cases[] = {
      {"ggml-tiny.tmp", "destination must have a parent directory", false},
      {"/", "destination must have a parent directory", false},
      {env.root() / "plain" / "model" / "ggml-tiny.tmp", "Not a directory (os error 20)", false},
      {env.root() / "folder", "Is a directory (os error 21)", true},
      {"/dev/full", "No space left on device (os error 28)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    LogCapture these;
    auto r = download_file(url, c.dest, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(c.error, r.error().message);
    if (c.reached_server)
      EXPECT_THAT(these.lines(), ElementsAre(downloading(url), resolved(url)));
    else
      EXPECT_THAT(these.lines(), IsEmpty());
  }
}

}  // namespace
}  // namespace vocalith::testing
