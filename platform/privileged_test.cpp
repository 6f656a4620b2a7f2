/*
 * Pins the exact shell text that swap_command builds from three paths, covering its quoting, its
 * fallback order and its handling of invalid UTF-8.
 */
#include "platform/privileged.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlo::platform {
namespace {

TEST(SwapCommand, MacFormIsTheOneLineScript) {
  // The single quotes keep the shell from expanding $ or ending the argument at the inner double
  // quotes.
  const std::string j =
      "'function run(argv) {\n"
      "  ObjC.import(\"stdio\");\n"
      "  return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : \"failed\";\n"
      "}'";
  // After "swapped" the second path holds the old bundle, hence its removal; after "failed" a
  // second mv that fails puts the old bundle back and exits 1.
  const std::string expected = "case \"$(/usr/bin/osascript -l JavaScript -e " + j +
                               " '/tmp/s'\\''1' '/Applications/Q.app' 2>/dev/null)\" in swapped) "
                               "rm -rf '/tmp/s'\\''1';; failed) mv -f "
                               "'/Applications/Q.app' '/tmp/b/current_app' && { mv -f "
                               "'/tmp/s'\\''1' '/Applications/Q.app' || { mv -f "
                               "'/tmp/b/current_app' '/Applications/Q.app'; exit 1; }; } && rm -rf "
                               "'/tmp/b/current_app';; *) exit 1;; esac";
  EXPECT_EQ(swap_command("/Applications/Q.app", "/tmp/s'1", "/tmp/b/current_app"), expected);
  // Bytes that are not UTF-8 reach the AppleScript text as replacement characters.
  EXPECT_NE(swap_command("/A/\xFF.app", "/s", "/c").find("'/A/\xEF\xBF\xBD.app'"),
            std::string::npos);
}

}  // namespace
}  // namespace quenlo::platform
