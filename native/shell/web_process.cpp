// Runs the web engine's helper process in a session of its own. The engine starts every helper
// (zygotes, renderers, the GPU process) through the program named by QTWEBENGINEPROCESS_PATH;
// the program points that here and names the engine's own helper in VOCALITH_WEB_PROCESS. Out
// of the program's process group, a signal to that group (the SIGHUP a closing terminal sends
// to a `nohup` job) reaches the program alone, which decides what ends it; the helpers still
// end with the program, when their channel to it closes.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int, char** argv) {
  const char* helper = std::getenv("VOCALITH_WEB_PROCESS");
  if (!helper || helper[0] != '/') {
    std::fprintf(stderr, "vocalith-web-process: VOCALITH_WEB_PROCESS does not name the engine's helper\n");
    return 127;
  }
  char self[PATH_MAX], named[PATH_MAX];
  if (realpath("/proc/self/exe", self) && realpath(helper, named) && std::strcmp(self, named) == 0) {
    std::fprintf(stderr, "vocalith-web-process: VOCALITH_WEB_PROCESS names this launcher itself\n");
    return 127;
  }
  // Fails only for a process that leads its group already, which a signal to the program's
  // group misses as it is.
  (void)setsid();
  argv[0] = const_cast<char*>(helper);
  execv(helper, argv);
  std::fprintf(stderr, "vocalith-web-process: %s: %s\n", helper, std::strerror(errno));
  return 127;
}
