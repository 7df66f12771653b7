// download_model and spawn_model_download: files, log lines and the windows' events.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/download_model.hpp"
#include "https_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/temp_env.hpp"
#include "utils/download.hpp"

namespace vocalith::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Unlike DownloadFile, the CA comes from SSL_CERT_FILE, because download_model takes no options.
// The expected events are "main" window events whose payload is "null".
class DownloadModel : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("SSL_CERT_FILE", server.ca_file().string());
    env.set("no_proxy", "127.0.0.1,localhost");
    env.set("NO_PROXY", "127.0.0.1,localhost");
  }

  // Blocks until at least n events are recorded, because spawn_model_download reports from another
  // thread, then returns all of them.
  std::vector<EmittedEvent> wait_events(std::size_t n) {
    app->wait_for([&](const auto& e) { return e.size() >= n; });
    return app->events();
  }

  // These give log lines as LogCapture returns them. INFO lines keep the leading space that pads
  // them to the width of ERROR.
  static std::string utils(const std::string& m) { return " INFO vocalith::utils: " + m; }
  static std::string command(const std::string& m) { return " INFO vocalith::command: " + m; }
  static std::string failed(const std::string& m) {
    return "ERROR vocalith::command: failed to download model ggml-tiny.bin: " + m;
  }

  HttpsServer& server = HttpsServer::get();
  TempEnv env;
  LogCapture log;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>(env.app_data());
  fs::path models = env.app_data() / "model";
  fs::path model = models / "ggml-tiny.bin";
  fs::path partial = models / "ggml-tiny.tmp";
  const EmittedEvent downloaded{"main", "model/downloaded", "null"};
  const EmittedEvent error{"main", "model/error", "null"};
};

// The address is model_base_url() followed by "?model=" and the file name, with no
// percent-encoding.
TEST_F(DownloadModel, TheAddressCarriesTheFileNameUnencoded) {
  const std::string url = model_download_url("ggml-large-v3.bin");
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/whisper?model=ggml-large-v3.bin")) << url;
  EXPECT_EQ(std::string(model_base_url()) + "?model=ggml-large-v3.bin", url);
}

// The body goes to the ".tmp" name beside the model and is then renamed to the ".bin" name. A
// success leaves no ".tmp" file and sends one downloaded event.
TEST_F(DownloadModel, AFirstDownloadCreatesTheFolderAndRenamesIntoPlace) {
  const std::string url = server.url("/whisper?model=ggml-large-v3.bin");
  const fs::path large = models / "ggml-large-v3.bin";
  download_model(large, url, "ggml-large-v3.bin", app->get_window("main"));
  EXPECT_EQ("weights of ggml-large-v3.bin\n", content_of(large));
  EXPECT_FALSE(fs::exists(models / "ggml-large-v3.tmp"));
  EXPECT_THAT(app->events(), ElementsAre(downloaded));
  EXPECT_THAT(log.lines(), ElementsAre(utils("downloading from " + url), utils("resolved download url " + url),
                                       command("model ggml-large-v3.bin downloaded")));
  EXPECT_EQ(1u, server.requests_of("/whisper?model=ggml-large-v3.bin").size());
}

// A bad status leaves the older partial file unchanged. The utils ERROR line is followed by the
// command's own failure line, which repeats the same message after the model name.
TEST_F(DownloadModel, A404LeavesTheEarlierPartialFileAlone) {
  fs::create_directories(models);
  write_file(partial, "earlier attempt");
  const std::string url = server.url("/status/404");
  download_model(model, url, "ggml-tiny.bin", app->get_window("main"));
  EXPECT_EQ("earlier attempt", content_of(partial));
  EXPECT_FALSE(fs::exists(model));
  EXPECT_THAT(app->events(), ElementsAre(error));
  EXPECT_THAT(log.lines(),
              ElementsAre(utils("downloading from " + url),
                          "ERROR vocalith::utils: download request for " + url + " returned status 404 Not Found",
                          failed("download failed with status 404 Not Found")));
}

// The failure names the starting URL, the one whose redirect was refused. The plain server is
// never asked.
TEST_F(DownloadModel, ARedirectToPlainHttpWritesNoModel) {
  fs::create_directories(models);
  write_file(partial, "earlier attempt");
  const std::string url = server.url("/goto?to=" + server.plain_url("/whisper/plain?model=ggml-tiny.bin"));
  download_model(model, url, "ggml-tiny.bin", app->get_window("main"));
  EXPECT_FALSE(fs::exists(model));
  EXPECT_EQ("earlier attempt", content_of(partial));
  EXPECT_THAT(app->events(), ElementsAre(error));
  EXPECT_THAT(log.lines(), ElementsAre(utils("downloading from " + url),
                                       failed("error following redirect for url (" + url + ")")));
  EXPECT_THAT(server.requests_of("/whisper/plain?model=ggml-tiny.bin"), IsEmpty());
}

// A cut body leaves the 1000 bytes that arrived in the partial file. The next attempt rewrites it
// from the start and renames it, so the partial file is gone and the events are error then
// downloaded.
TEST_F(DownloadModel, ACutBodyStaysAsPartialAndTheNextAttemptStartsAfresh) {
  const std::string cut = server.url("/cut");
  download_model(model, cut, "ggml-tiny.bin", app->get_window("main"));
  EXPECT_EQ("pattern(1000)", content_of(partial));
  EXPECT_FALSE(fs::exists(model));

  const std::string good = server.url("/whisper?model=ggml-tiny.bin");
  download_model(model, good, "ggml-tiny.bin", app->get_window("main"));
  EXPECT_EQ("weights of ggml-tiny.bin\n", content_of(model));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_THAT(app->events(), ElementsAre(error, downloaded));
  EXPECT_THAT(log.lines(),
              ElementsAre(utils("downloading from " + cut), utils("resolved download url " + cut),
                          failed("error decoding response body"), utils("downloading from " + good),
                          utils("resolved download url " + good), command("model ggml-tiny.bin downloaded")));
}

// Renaming onto a directory that is not empty fails with "Is a directory". The full 262144-byte
// body stays in the partial file.
TEST_F(DownloadModel, AFailedRenameKeepsTheWholePartialFile) {
  fs::create_directories(model / "inside");  // a folder that is not empty holds the name
  const std::string url = server.url("/body");
  download_model(model, url, "ggml-tiny.bin", app->get_window("main"));
  EXPECT_EQ("pattern(262144)", content_of(partial));
  EXPECT_TRUE(fs::is_directory(model));
  EXPECT_THAT(app->events(), ElementsAre(error));
  EXPECT_THAT(log.lines(), ElementsAre(utils("downloading from " + url), utils("resolved download url " + url),
                                       failed("Is a directory (os error 21)")));
}

// A relative address fails with "builder error", and no "resolved" line follows.
TEST_F(DownloadModel, ABaseThatIsNotAbsoluteFailsWithBuilderError) {
  download_model(model, "whisper?model=ggml-tiny.bin", "ggml-tiny.bin", app->get_window("main"));
  EXPECT_THAT(app->events(), ElementsAre(error));
  EXPECT_THAT(log.lines(), ElementsAre(utils("downloading from whisper?model=ggml-tiny.bin"), failed("builder error")));
  EXPECT_TRUE(fs::is_empty(models));  // the folder comes first, then the request is built
}

// When the emit to the window fails, the model is still renamed into place and no event is
// recorded. The success line is still the last log line, so the failed emit logs nothing.
TEST_F(DownloadModel, AWindowThatCannotBeToldIsLeftAlone) {
  auto window = app->add_window("gone");
  window->fail_emit = true;
  download_model(model, server.url("/whisper?model=ggml-tiny.bin"), "ggml-tiny.bin", window);
  EXPECT_TRUE(fs::exists(model));
  EXPECT_THAT(app->events(), IsEmpty());
  EXPECT_EQ(command("model ggml-tiny.bin downloaded"), log.lines().back());
}

// Three requests come from two windows, yet the server sees only one request. The expected events
// hold one for "main" and one for "other", even though "main" asked twice while the download ran.
TEST_F(DownloadModel, ARequestDuringTheDownloadJoinsIt) {
  const std::string url = server.url("/hold/join");
  auto other = app->add_window("other");
  spawn_model_download(model, url, "ggml-tiny.bin", app->get_window("main"));
  spawn_model_download(model, url, "ggml-tiny.bin", other);
  spawn_model_download(model, url, "ggml-tiny.bin", app->get_window("main"));
  // The first download can only answer once every request above has been made.
  ASSERT_TRUE(download_file(server.url("/release/join"), env.root() / "released"));

  EXPECT_THAT(wait_events(2), ElementsAre(downloaded, EmittedEvent{"other", "model/downloaded", "null"}));
  EXPECT_EQ("held join\n", content_of(model));
  EXPECT_EQ(1u, server.requests_of("/hold/join").size());

  // Once it has ended, a request starts a download of its own.
  fs::remove(model);
  // The first download has ended, so this request makes a second server request rather than
  // joining.
  spawn_model_download(model, url, "ggml-tiny.bin", app->get_window("main"));
  EXPECT_THAT(wait_events(3), ElementsAre(downloaded, EmittedEvent{"other", "model/downloaded", "null"}, downloaded));
  EXPECT_EQ(2u, server.requests_of("/hold/join").size());
  EXPECT_EQ("held join\n", content_of(model));
}

// Both the starting window and the joined one get model/error, from a single server request.
TEST_F(DownloadModel, AJoinedRequestHearsOfTheFailureToo) {
  const std::string url = server.url("/hold/fail");
  const fs::path folder_model = models / "ggml-base.bin";
  fs::create_directories(folder_model / "inside");  // the rename fails
  auto other = app->add_window("other");
  spawn_model_download(folder_model, url, "ggml-base.bin", app->get_window("main"));
  spawn_model_download(folder_model, url, "ggml-base.bin", other);
  // Releases the held response, which then fails at the rename.
  ASSERT_TRUE(download_file(server.url("/release/fail"), env.root() / "released"));
  EXPECT_THAT(wait_events(2), ElementsAre(error, EmittedEvent{"other", "model/error", "null"}));
  EXPECT_EQ(1u, server.requests_of("/hold/fail").size());
}

}  // namespace
}  // namespace vocalith::testing
