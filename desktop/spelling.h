// The languages spell checking uses: those of the user's locale for messages, in the
// order gettext would try them (LANGUAGE's list, then LC_ALL, LC_MESSAGES or LANG).
//
// Threads: any.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quenlo::desktop {

// Reads one environment variable; null when it is not set.
using GetEnv = std::function<const char*(const char* name)>;

// Language tags such as "en_US" or "de", without codeset or modifier, each once, at most
// kMaxSpellingLanguages. Nothing for the "C" and "POSIX" locales (LANGUAGE is ignored
// there, as gettext ignores it), and nothing that is not letters and one underscore.
std::vector<std::string> spelling_languages(const GetEnv& getenv);

inline constexpr size_t kMaxSpellingLanguages = 4;

}  // namespace quenlo::desktop
