// Unpacking the update package into the staging folder (declared in update/install.h).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/files.h"
#include "update/bundle.h"
#include "update/install.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;

// The archive is read from memory in slices of this size, the granularity at which the
// gzip decoder is fed.
constexpr size_t kReadChunk = 32 * 1024;

// ---- Unpacking -----------------------------------------------------------------------

struct MemorySource {
  std::span<const uint8_t> bytes;
  size_t offset = 0;
};

la_ssize_t read_memory(struct archive*, void* opaque, const void** buffer) {
  auto* source = static_cast<MemorySource*>(opaque);
  const size_t n = std::min(kReadChunk, source->bytes.size() - source->offset);
  *buffer = source->bytes.data() + source->offset;
  source->offset += n;
  return static_cast<la_ssize_t>(n);
}

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// The file's data starts on its way to the disk while the next entries are unpacked; the
// flush before the installation swaps the tree in then waits for little.
void start_file_writeback(int staging_fd, const std::string& name) {
  const int fd =
      openat(staging_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  platform::start_writeback(fd);
  close(fd);
}

std::string archive_message(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// Normally runs with the staging folder as this thread's own working directory
// (`staging` is "."): every name given to libarchive is then relative, so its checks
// against absolute paths and ".." apply to the whole name. Where the thread cannot have a
// working directory of its own, `staging` is the folder's absolute real path and names
// are joined to it; the entry checks above still refuse absolute names and "..".
tl::expected<void, std::string> unpack_entries(std::span<const uint8_t> bytes, int staging_fd,
                                               const fs::path& staging) {
  using Error = tl::unexpected<std::string>;
  std::unique_ptr<struct archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<struct archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return Error("cannot set up the archive reader");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  MemorySource source{bytes};
  if (archive_read_open(in.get(), &source, nullptr, read_memory, nullptr) != ARCHIVE_OK) {
    return Error("the package is not a gzip-compressed tar archive: " + archive_message(in.get()));
  }
  // The package is gzip by definition: a bare tar (which the reader would also take) or
  // a gzip file inside gzip is not one of the program's packages.
  if (archive_filter_count(in.get()) != 2 ||
      archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
    return Error("the package is not a gzip-compressed tar archive");
  // Permission bits are applied exactly as given (after the special bits are cleared);
  // owners, ACLs, extended attributes and file flags are never restored.
  const bool relative = staging == ".";
  const std::string prefix = relative ? std::string() : staging.string() + "/";
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                     (relative ? ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS : 0));

  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN: for instance a name that cannot be converted to the current locale;
    // the raw bytes of the name are used.
    if (r < ARCHIVE_WARN) return Error("the package cannot be read: " + archive_message(in.get()));

    // The rules every bundle entry follows, shared with the release tool.
    const char* raw_name = archive_entry_pathname(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    BundleEntry checked{raw_name ? raw_name : "", EntryType::kOther, ""};
    if (hardlink != nullptr) {
      checked.type = EntryType::kHardlink;
      checked.link = hardlink;
    } else if (type == AE_IFREG) {
      checked.type = EntryType::kFile;
    } else if (type == AE_IFDIR) {
      checked.type = EntryType::kFolder;
    } else if (type == AE_IFLNK) {
      checked.type = EntryType::kSymlink;
      const char* target = archive_entry_symlink(entry);
      checked.link = target ? target : "";
    }
    std::string hardlink_target;
    auto name = check_bundle_entry(checked, &hardlink_target);
    if (!name) return Error("the package holds " + name.error());
    if (name->empty()) continue;  // the bundle folder: that is the staging folder itself

    std::string link_name;
    if (hardlink != nullptr) {
      // The target must be a file unpacked before, not something reached through a link.
      if (passes_through_link(staging_fd, hardlink_target)) {
        return Error("the package holds a hard link to something outside the bundle: " + *name);
      }
      link_name = prefix + hardlink_target;
      archive_entry_set_hardlink(entry, link_name.c_str());
    }
    const std::string path = prefix + *name;
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    r = archive_write_header(out.get(), entry);
    if (r < ARCHIVE_WARN)
      return Error("cannot unpack " + *name + ": " + archive_message(out.get()));
    if (archive_entry_size(entry) > 0) {
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
          return Error("the package cannot be read: " + archive_message(in.get()));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return Error("cannot unpack " + *name + ": " + archive_message(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return Error("cannot unpack " + *name + ": " + archive_message(out.get()));
    }
    if (checked.type == EntryType::kFile) start_file_writeback(staging_fd, *name);
  }
  // Folder permissions and times are set last, once their contents are in place.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return Error("cannot finish unpacking: " + archive_message(out.get()));
  }
  return links_stay_inside(staging_fd, staging);
}

}  // namespace

tl::expected<void, std::string> unpack_package(std::span<const uint8_t> bytes,
                                               const fs::path& staging, UnpackNames names) {
  const int fd = open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return tl::unexpected("cannot open " + staging.string() + ": " + std::strerror(errno));
  tl::expected<void, std::string> result;
  try {
    std::thread worker([&] {
      fs::path where = ".";
      // A working directory of this thread's own; the rest of the program keeps its own.
      bool own_directory = false;
      if (names == UnpackNames::kThreadWorkingDirectory) {
        own_directory = !platform::use_own_working_directory(fd);
      }
      if (!own_directory) {
        // For instance a sandbox that forbids unshare: absolute names instead.
        std::unique_ptr<char, decltype(&std::free)> real(realpath(staging.c_str(), nullptr),
                                                         &std::free);
        if (!real) {
          result = tl::unexpected("cannot find " + staging.string() + ": " + std::strerror(errno));
          return;
        }
        where = real.get();
      }
      try {
        result = unpack_entries(bytes, fd, where);
      } catch (const std::exception& e) {
        result = tl::unexpected(std::string("cannot unpack the package: ") + e.what());
      }
    });
    worker.join();
  } catch (const std::exception& e) {
    result = tl::unexpected(std::string("cannot start the unpacking thread: ") + e.what());
  }
  close(fd);
  return result;
}

}  // namespace quenlo::update
