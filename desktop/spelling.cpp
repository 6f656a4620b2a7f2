/*
 * Turns the locale variables of the environment into a short list of language tags. The first
 * non-empty one of LC_ALL, LC_MESSAGES and LANG decides whether there is a list at all. LANGUAGE's
 * entries then go in ahead of that locale, and both pass the same filter for form, duplicates and
 * length.
 */
#include "desktop/spelling.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quenlo::desktop {

namespace {

// "en_US.UTF-8@euro" -> "en_US"; empty when what is left is not a language tag (two or
// three letters, optionally "_" and a two- or three-character region).
std::string language_tag(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  const size_t underscore = locale.find('_');
  const std::string_view language = locale.substr(0, underscore);
  auto letters = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalpha(c) != 0; });
  };
  if (language.size() < 2 || language.size() > 3 || !letters(language)) {
    return {};
  }
  if (underscore != std::string_view::npos) {
    const std::string_view region = locale.substr(underscore + 1);
    // Digits are accepted here, so "es_419" is kept, while "zh_Hant" fails on its four-character
    // region.
    if (region.size() < 2 || region.size() > 3 ||
        !std::all_of(region.begin(), region.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; })) {
      return {};
    }
  }
  return std::string(locale);
}

std::string first_set(const GetEnv& getenv, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = getenv(name);
    // An empty value counts as unset, so LC_ALL="" falls through to the next name.
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> spelling_languages(const GetEnv& getenv) {
  std::vector<std::string> languages;
  auto add = [&](std::string_view locale) {
    std::string tag = language_tag(locale);
    // Entries are added in order of preference, so once the list is full it is the least preferred
    // that are dropped.
    if (!tag.empty() && languages.size() < kMaxSpellingLanguages &&
        std::find(languages.begin(), languages.end(), tag) == languages.end()) {
      languages.push_back(std::move(tag));
    }
  };
  const std::string messages = first_set(getenv, {"LC_ALL", "LC_MESSAGES", "LANG"});
  // Cuts the codeset off before comparing, so that "C.UTF-8" is recognised as "C".
  const std::string_view base = std::string_view(messages).substr(0, messages.find_first_of(".@"));
  if (messages.empty() || base == "C" || base == "POSIX") {
    return languages;
  }
  if (const char* list = getenv("LANGUAGE"); list != nullptr) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      // After "de_CH" is taken from "de_CH:de", "de" remains; without a further colon the rest
      // becomes empty and the loop ends. An empty entry, as in "de::en", yields no tag and is
      // skipped.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  add(messages);
  return languages;
}

}  // namespace quenlo::desktop
