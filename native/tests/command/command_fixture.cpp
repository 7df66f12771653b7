#include "command/command_fixture.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/json_read.hpp"
#include "logger/logger.hpp"

extern char** environ;

namespace vocalith::testing {
namespace {

// The logger can be installed once per process, so the whole test binary shares one log file.
class World : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vocalith-command-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    dir = tmpl;
    unsetenv(logger::kFilterVariable);  // the default filter: INFO and above
    auto app = std::make_shared<FakeApp>(dir / "Vocalith");
    auto path = logger::init(app);
    ASSERT_TRUE(path) << path.error().message;
    log_path = *path;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  std::filesystem::path log_path;
  std::streamoff read_up_to = 0;
};

World* const world = static_cast<World*>(::testing::AddGlobalTestEnvironment(new World));

}  // namespace

const std::filesystem::path& world_dir() { return world->dir; }

std::vector<std::string> take_log_lines() {
  std::ifstream in(world->log_path, std::ios::binary);
  in.seekg(world->read_up_to);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written has no line feed yet
    world->read_up_to += static_cast<std::streamoff>(line.size() + 1);
    // "2025-06-01T08:15:30.123456Z" and one space come first.
    lines.push_back(line.size() > 28 && line[27] == ' ' ? line.substr(28) : line);
  }
  return lines;
}

void run_sox(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "/usr/bin/sox";
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sox failed";
}

void make_wav(const std::filesystem::path& path, int seconds) {
  std::filesystem::create_directories(path.parent_path());
  // -t wav: the file's own name may carry another extension.
  run_sox({"-n", "-r", "16000", "-c", "1", "-b", "16", "-t", "wav", path.string(), "synth",
           std::to_string(seconds), "sine", "440"});
}

CommandTest::CommandTest()
    : app(std::make_shared<FakeApp>(env.app_data())),
      main_window(std::static_pointer_cast<FakeWindow>(app->get_window("main"))),
      config(std::make_shared<command::ConfigState>(Config::default_())),
      queue(std::make_shared<command::QueueState>(TaskQueue::new_(app, model_dir().string()))) {
  app->manage(config);
  app->manage(queue);
  // A download that `start` begins goes to a proxy on a closed port and is refused at once,
  // whatever base address the build has.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.set(name, proxy);
  for (const char* name : {"all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);
  take_log_lines();  // what earlier tests left
}

CommandTest::~CommandTest() {
  queue->lock()->join();
  // The queue holds the app, which manages the queue: break the cycle.
  app->manage<command::QueueState>(nullptr);
  app->manage<command::ConfigState>(nullptr);
}

shell::InvokeAnswer CommandTest::invoke(const std::string& command, const std::string& args_json,
                                        shell::WindowHandle window) {
  shell::InvokeRequest request;
  request.command = command;
  // Read as the shell reads the page's text (ASCII here, so one code unit a byte).
  std::u16string text;
  for (const char c : args_json) {
    if (static_cast<unsigned char>(c) >= 0x80) ADD_FAILURE() << "not ASCII: " << args_json;
    text += char16_t(c);
  }
  request.args = json_text::read_message(text, 512).value;
  request.window = window ? window : main_window;
  request.app = app;
  return dispatch_command(request);
}

std::vector<Task> CommandTest::tasks() { return queue->lock()->list(); }

}  // namespace vocalith::testing
