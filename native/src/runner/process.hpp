#pragma once
// The process layer under run_whisper and run_sox, reachable by tests with any program path.
// Worker thread (and tests); blocks until the program has ended.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vocalith::runner {

// Starts `program` (no PATH search, no shell) with `args` after argv[0], inheriting the
// environment, folder and standard streams and no other descriptor but `handed` (an open file
// it gets as its descriptor 3; -1: none), in a process group of its own that the end of the
// program takes along (utils/children.hpp), and waits for it. Exit code 0 is success; any other
// end, a signal included, gives `failure_text`; a failure to start gives the OS error.
Result<void> run_program(const std::filesystem::path& program,
                         const std::vector<std::string>& args, const std::string& failure_text,
                         int handed = -1);

}  // namespace vocalith::runner
