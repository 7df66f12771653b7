// The process entry, the built-in settings and the run of the application. Kept out of the
// core library: it ties the core to the Qt shell and to the embedded page.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "assets/assets.hpp"
#include "command/commands.hpp"
#include "common/locked.hpp"
#include "config/config.hpp"
#include "icons/window_icon.hpp"
#include "main/setup.hpp"
#include "utils/children.hpp"
#include "app/builder.hpp"

namespace vocalith {

shell::AppSettings built_in_settings() {
  shell::AppSettings settings;
  settings.product_name = kProductName;
  settings.identifier = kProductName;
  settings.version = kVersion;
  settings.description = kDescription;
  shell::WindowSettings main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = kProductName;
  main_window.width = main_window.min_width = 1000;
  main_window.height = main_window.min_height = 618;
  main_window.resizable = true;
  main_window.file_drop = true;
  settings.windows.push_back(main_window);
  settings.assets = assets::embedded();
  settings.icon_rgba = icons::kWindowIconRgba;
  settings.icon_width = settings.icon_height = icons::kWindowIconSize;
  return settings;
}

Result<void> main() {
  // First, so that it sees the signals as the program was started with them, before the
  // shell's web engine is up.
  children::catch_end_signals();
  auto config = Config::load();
  if (!config) return tl::unexpected(config.error());

  shell::Builder builder;
  builder.manage(std::make_shared<Locked<Config>>(std::move(*config)))
      .setup(setup)
      .invoke_handler(dispatch_command)
      .single_instance(focus_main_window);
  auto run = builder.run(built_in_settings());
  if (!run) {
    const std::string report = std::string(shell::kRunFailureReport) + run.error().message + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
    // The shell's objects are still alive; nothing of them may run at exit.
    std::_Exit(101);
  }
  return {};
}

}  // namespace vocalith

int main(int argc, char** argv) {
  vocalith::shell::set_process_args(argc, argv);
  auto outcome = vocalith::main();
  if (!outcome) {
    const std::string text = "Error: " + outcome.error().message + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
  return 0;
}
