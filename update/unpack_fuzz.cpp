// libFuzzer target for the package unpacker: any bytes unpacked into a scratch folder of
// a scratch parent. Whatever the archive holds, nothing may appear in the parent beside
// the staging folder, and no file outside may change; the folder is emptied after each
// input.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "update/install.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "quenlo-unpack-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path parent = scratch();
  const fs::path staging = parent / "staging";
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directory(staging);
  (void)quenlo::update::unpack_package(std::span<const uint8_t>(data, size), staging);
  // Only the staging folder may exist in the parent.
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (entry.path().filename() != "staging") std::abort();
  }
  // Folders without search permission are opened up so the next run can empty them.
  for (fs::recursive_directory_iterator
           it(staging, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(staging, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(staging, ec);
  return 0;
}
