/*
 * Turns each numeric /proc entry's stat line into a ProcessStat, and running_in_group filters that
 * snapshot. Entries that vanish or cannot be parsed between listing and reading are skipped.
 */
#include "support/processes.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace vocalith::testing {

std::vector<ProcessStat> processes() {
  std::vector<ProcessStat> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Names such as "self" are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid pgrp ...": the name may hold anything, ')' too.
    const auto open = line.find('('), close = line.rfind(')');
    ProcessStat p;
    // Fields are read after the last ')', so "12 (a) b) S 1 12" gives the name "a) b", state 'S',
    // ppid 1 and pgrp 12.
    if (open == std::string::npos || close == std::string::npos ||
        std::sscanf(line.c_str() + close + 1, " %c %d %d", &p.state, &p.ppid, &p.pgrp) != 3)
      continue;
    p.pid = std::stoi(name);
    p.name = line.substr(open + 1, close - open - 1);
    found.push_back(std::move(p));
  }
  return found;
}

std::vector<pid_t> running_in_group(pid_t pgrp) {
  std::vector<pid_t> found;
  for (const auto& p : processes())
    if (p.pgrp == pgrp && p.state != 'Z' && p.state != 'X') found.push_back(p.pid);
  return found;
}

}  // namespace vocalith::testing
