// The watcher of a restart in a process of its own, with the times given on the command
// line instead of the program's own:
//   quenlo-watch-helper PROBATION_MS START_ALLOWANCE_MS DATA_FOLDER EXECUTABLE [ARGS...]
// Exit status as the program's watcher: 0 healthy, 1 rolled back, 2 no way back.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "update/rollback.h"

int main(int argc, char** argv) {
  using namespace quenlo::update;
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s PROBATION_MS START_ALLOWANCE_MS DATA_FOLDER EXECUTABLE [ARGS...]\n",
                 argv[0]);
    return 64;
  }
  WatchRequest request;
  request.probation = std::chrono::milliseconds(std::atoll(argv[1]));
  request.start_allowance = std::chrono::milliseconds(std::atoll(argv[2]));
  request.data_folder = argv[3];
  request.executable = argv[4];
  for (int i = 5; i < argc; ++i) request.arguments.emplace_back(argv[i]);
  return watch_exit_status(watch_restart(request));
}
