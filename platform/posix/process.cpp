/*
 * Reads this process's own path and arguments from /proc, and starts programs that outlive the
 * call through start_child, whose failures come back as errors.
 */
#include "platform/process.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/subprocess.h"

namespace quenlo::platform {

// Once the running file is deleted or replaced, the kernel's link text ends in " (deleted)", so
// the result may name no existing file.
Result<std::filesystem::path> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
}

ProcessIdentity capture_process_identity() {
  ProcessIdentity identity;
  // On failure the path stays empty; the arguments are still read.
  if (auto path = executable_path()) identity.executable = std::move(*path);

  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(cmdline)),
                        std::istreambuf_iterator<char>());
  size_t start = 0;
  bool first = true;
  // Each argument ends in a NUL, so empty ones survive: "app\0\0x\0" skips "app", then gives ""
  // and "x".
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) identity.arguments.emplace_back(all, start, end - start);
    first = false;
    start = end + 1;
  }
  return identity;
}

Status spawn_detached(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments) {
  ChildOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.new_session = true;
  auto child = start_child(options);
  if (!child) return tl::unexpected(child.error());
  // Leaves reaping to a background thread, so the caller never waits.
  child->detach();
  return {};
}

Status spawn_self_detached(const std::vector<std::string>& arguments) {
  // The kernel's link to the running file opens that file whatever its path has become.
  return spawn_detached("/proc/self/exe", arguments);
}

}  // namespace quenlo::platform
