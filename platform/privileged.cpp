#include "platform/privileged.h"

namespace quenlo::platform {

std::string quote_for_shell(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char ch : text) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

std::string exec_command(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments) {
  std::string command = "exec " + quote_for_shell(program.string());
  for (const auto& argument : arguments) command += " " + quote_for_shell(argument);
  return command;
}

std::string quote_for_applescript(std::string_view text) {
  std::string doubled;
  doubled.reserve(text.size());
  for (char ch : text) {
    if (ch == '\\') doubled += '\\';
    doubled += ch;
  }
  std::string out;
  out.reserve(doubled.size() + 2);
  out += '"';
  for (char ch : doubled) {
    if (ch == '"') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string applescript_for(std::string_view shell_command) {
  return "do shell script " + quote_for_applescript(shell_command) +
         " with administrator privileges";
}

}  // namespace quenlo::platform
