// What the whole-process benchmarks read of a running process in /proc: its processor
// time, its memory figures and its name.
//
// Threads: any; each call reads the files anew.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace quenlo::bench {

// Processor time (user and system) a process has used so far, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the first, utime the
  // 12th and stime the 13th of them.
  auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12 || i == 13) {
      ticks += std::atof(field.c_str());
    }
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:   1234 kB" line of /proc/<pid>/status, in MiB.
inline double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
  }
  return 0;
}

// The "Pss:   1234 kB" line of /proc/<pid>/smaps_rollup, in MiB: the process's resident
// pages with each shared page divided among the processes that map it, so the figures of
// a program and its helpers add up without counting shared libraries twice.
// `field` "Pss_Anon" gives the anonymous part alone, which other programs of the machine
// mapping the same libraries do not change.
inline double pss_mib(pid_t pid, const std::string& field = "Pss") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
  }
  return 0;
}

// The process's name (/proc/<pid>/comm, at most 15 characters).
inline std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace quenlo::bench
