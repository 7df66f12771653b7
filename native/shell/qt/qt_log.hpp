#pragma once
// Qt's own messages go into the program's log (target "qt"), through its filter and formatter.
// Until the log is set up they are discarded.

namespace vocalith::shell::qt {

// Installs the handler. Main thread, before QApplication.
void install_message_handler();

// While starting (until the event loop runs), a fatal Qt message means the window or its web
// view can't be made: it ends the process with the start-failure report and exit code 101.
void set_starting(bool starting);

}  // namespace vocalith::shell::qt
