// Starting a program with administrator rights, for an installation into a folder the user
// may not write: the system asks for an administrator's password (polkit through pkexec on
// Linux), then runs the program as root.
//
// Threads: run_as_admin is called on the main thread (the installer hands the request
// there, because the macOS scripting facility works only on that thread); it blocks its
// caller until the program has ended, password prompt included. The text builders below
// are pure and may be called anywhere.
// Ownership: the runner keeps nothing of a request after run_as_admin returns.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace quenlo::platform {

class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  // Runs `program` with `arguments` (after the program name) as the administrator and waits
  // for it. Each argument reaches the program byte for byte, whatever it holds: how the
  // command is written for the system's launcher is the runner's business. Success only
  // when the program ran to the end with exit status 0; a cancelled or refused password
  // prompt, a launcher or program that cannot start and a non-zero status are all failures.
  virtual Status run_as_admin(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments) = 0;
};

// The system's runner. On Linux it runs `launcher... /bin/sh -c "exec PROGRAM ARGS..."`,
// each word quoted for the shell, and waits for it. The launcher is {"pkexec"} in the
// program; a launcher that exits with 126 or 127 (pkexec's codes for a dismissed or
// refused authentication) reports a cancelled prompt. An empty launcher runs the command
// directly, with the rights the caller already has (tests play the administrator so).
std::unique_ptr<PrivilegedRunner> make_privileged_runner(std::vector<std::string> launcher = {
                                                             "pkexec"});

// 'text' with every single quote written as '\'' so /bin/sh reads the text back
// byte for byte.
std::string quote_for_shell(std::string_view text);

// "exec 'program' 'argument'...": the shell command that runs `program` with `arguments`.
std::string exec_command(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments);

// The macOS runner's form: "text" with backslashes doubled and then every double quote
// escaped (an AppleScript string literal), and the AppleScript that runs `shell_command`
// after the administrator prompt.
std::string quote_for_applescript(std::string_view text);
std::string applescript_for(std::string_view shell_command);

// The macOS privileged swap, as the shell command its runner wraps in the administrator
// prompt (on Linux root installs the package itself, update/root_install.h): a
// JavaScript for Automation program swaps `staging` with `bundle` (renamex_np,
// RENAME_SWAP) and prints "swapped" or "failed"; on "failed" two moves with a restore
// take its place (bundle to `backup`, staging to bundle, backup back if that fails).
// Path bytes that are not UTF-8 become U+FFFD, each maximal invalid sequence one
// replacement character.
std::string swap_command(const std::filesystem::path& bundle, const std::filesystem::path& staging,
                         const std::filesystem::path& backup);

}  // namespace quenlo::platform
