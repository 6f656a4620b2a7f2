// A stand-in for the program in tests of the desktop entries the program writes: started
// by a launcher, it writes how it was started into "<its own file>.launched" (one JSON
// object: "argv", the file it runs as "exe", and "cwd") and ends. Its own file is found
// through /proc/self/exe, so a launcher that started another file shows in "exe".
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  nlohmann::json record = {{"exe", exe.string()},
                           {"cwd", std::filesystem::current_path(ec).string()},
                           {"argv", nlohmann::json::array()}};
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  // Written whole under another name, then renamed: a reader never sees half of it.
  const std::filesystem::path out = exe.string() + ".launched";
  const std::filesystem::path part = exe.string() + ".part";
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    file << record.dump();
    if (!file) return 1;
  }
  std::filesystem::rename(part, out, ec);
  return ec ? 1 : 0;
}
