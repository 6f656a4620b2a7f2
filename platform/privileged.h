// Running the installer's script with administrator rights: the system asks for an
// administrator's password (polkit through pkexec on Linux), then runs the script as root.
//
// Threads: run_script is called on the main thread (the installer hands the script there,
// because the macOS scripting facility works only on that thread); it blocks its caller
// until the script has ended, password prompt included.
// Ownership: the runner keeps nothing of a script after run_script returns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace quenlo::platform {

class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  // Runs `script` as the administrator and waits for it. The script is the platform's own
  // form: a /bin/sh command line on Linux, an AppleScript source on macOS. Success only
  // when the script ran to the end with exit status 0; a cancelled or refused password
  // prompt, a launcher that cannot start and a non-zero status are all failures.
  virtual Status run_script(const std::string& script) = 0;
};

// The Linux backend: runs `launcher... /bin/sh -c script` and waits for it. The launcher
// is {"pkexec"} in the program; a launcher that exits with 126 or 127 (pkexec's codes for
// a dismissed or refused authentication) reports a cancelled prompt. An empty launcher
// runs /bin/sh directly, with the rights the caller already has.
std::unique_ptr<PrivilegedRunner> make_pkexec_runner(std::vector<std::string> launcher = {
                                                         "pkexec"});

}  // namespace quenlo::platform
