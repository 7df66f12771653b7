#pragma once
// The machine's processes as /proc shows them, for tests that look at children from outside.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vocalith::testing {

struct ProcessStat {
  pid_t pid = 0;
  std::string name;  // the command name
  char state = 0;    // 'Z' for a zombie
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// Every process whose /proc entry could be read.
std::vector<ProcessStat> processes();

// The processes of group `pgrp` that still run; zombies don't count.
std::vector<pid_t> running_in_group(pid_t pgrp);

}  // namespace vocalith::testing
