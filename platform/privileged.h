// Starting a program with administrator rights, for an installation into a folder the user
// may not write: the system asks for an administrator's password (polkit through pkexec on
// Linux), then runs the program as root.
//
// Threads: run_as_admin blocks its caller until the program has ended, password prompt
// included. A runner whose needs_main_thread() is true must be called on the main thread
// (the macOS scripting facility works only there; the installer hands the request over,
// update/privileged.h); the Linux runner may be called on any thread, and is called on
// the update thread, so the window keeps painting and answering through the prompt. The
// text builders below are pure and may be called anywhere.
// Ownership: the runner keeps nothing of a request after run_as_admin returns; the input
// descriptor stays the caller's.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace quenlo::platform {

struct PrivilegedCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program name
  int input = -1;  // read by the program as its standard input; -1: the null device
};

class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  // Runs the command's program with its arguments as the administrator and waits for it.
  // Each argument reaches the program byte for byte, whatever it holds. Success only when
  // the program ran to the end with exit status 0; a cancelled or refused password prompt,
  // a launcher or program that cannot start and a non-zero status are all failures.
  virtual Status run_as_admin(const PrivilegedCommand& command) = 0;
  // Whether run_as_admin may only be called on the main thread.
  virtual bool needs_main_thread() const { return false; }
};

// The system's runner. On Linux it runs `launcher... PROGRAM ARGS...` directly (never
// through a shell), with `input` as standard input, and waits for it. The launcher is
// {"pkexec"} in the program, found through PATH; a launcher that exits with 126 or 127
// (pkexec's codes for a dismissed or refused authentication) reports a cancelled prompt.
// An empty launcher runs the program directly, with the rights the caller already has
// (tests play the administrator so).
std::unique_ptr<PrivilegedRunner> make_privileged_runner(std::vector<std::string> launcher = {
                                                             "pkexec"});

// 'text' with every single quote written as '\'' so /bin/sh reads the text back
// byte for byte.
std::string quote_for_shell(std::string_view text);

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
