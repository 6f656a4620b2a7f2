// Unpacking the update package into the staging folder (declared in update/install.h).
// libarchive reads the archive; the tree is written here, through descriptors only: every
// name is resolved below the staging folder's descriptor with no symbolic link on the way
// (platform::open_no_links_beneath), so neither an entry of the archive nor another user
// who swaps names in the folder meanwhile can make a write land outside it.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "update/bundle.h"
#include "update/install.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using Error = tl::unexpected<std::string>;

// The archive is read from memory in slices of this size, the granularity at which the
// gzip decoder is fed.
constexpr size_t kReadChunk = 32 * 1024;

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

std::string archive_message(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

std::string error_text(int value = errno) { return std::strerror(value); }

std::string errc_text(std::error_code ec) {
  if (ec == std::errc::function_not_supported)
    return "this system cannot open files strictly below a folder, so nothing is unpacked";
  return ec.message();
}

// The most any unpacked file or folder may allow: no write bit for group or others, and
// no set-user-ID, set-group-ID or sticky bit, whatever the archive says. A tree that
// others could write would let them replace the program the next start runs.
constexpr mode_t kTreeModeMask = 0755;

// The size a file entry's header declares (for a sparse entry, its whole size with the
// holes); 0 when none is given.
uint64_t declared_size(struct archive_entry* entry) {
  if (archive_entry_size_is_set(entry) == 0) return 0;
  const la_int64_t size = archive_entry_size(entry);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

std::string mib_text(uint64_t bytes) {
  return std::to_string((bytes + (1ULL << 20) - 1) >> 20) + " MiB";
}

using Reader = std::unique_ptr<struct archive, ReadDeleter>;

// A reader of the gzip-compressed tar archive in `source`.
tl::expected<Reader, std::string> open_archive(MemorySource& source) {
  Reader in(archive_read_new());
  if (!in) return Error("cannot set up the archive reader");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open(in.get(), &source, nullptr, read_memory, nullptr) != ARCHIVE_OK) {
    return Error("the package is not a gzip-compressed tar archive: " + archive_message(in.get()));
  }
  // The package is gzip by definition: a bare tar (which the reader would also take) or
  // a gzip file inside gzip is not one of the program's packages.
  if (archive_filter_count(in.get()) != 2 ||
      archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
    return Error("the package is not a gzip-compressed tar archive");
  return in;
}

std::string too_large(uint64_t limit) {
  return "the package unpacks to more than " + mib_text(limit) + ", the most an update may take";
}

// What unpacking will take, read from the headers alone (the data is skipped, never
// written): the files' declared sizes and the number of entries. A package that declares
// more than `limit` is refused as soon as the sum passes it.
struct Needs {
  uint64_t bytes = 0;
  uint64_t entries = 0;
};
tl::expected<Needs, std::string> measure(std::span<const uint8_t> bytes, uint64_t limit) {
  MemorySource source{bytes};
  auto in = open_archive(source);
  if (!in) return tl::unexpected(in.error());
  Needs needs;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Error("the package cannot be read: " + archive_message(in->get()));
    ++needs.entries;
    if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
      const uint64_t size = declared_size(entry);
      if (size > limit - needs.bytes) return Error(too_large(limit));
      needs.bytes += size;
    }
  }
  return needs;
}

// Whether the file system of `folder_fd` has room for `needs`: the bytes, rounded up to
// whole blocks per entry, and an inode per entry where the file system counts them. The
// space counted is what an unprivileged user may use, for root too.
tl::expected<void, std::string> check_free_space(int folder_fd, const Needs& needs) {
  struct statvfs fs {};
  if (fstatvfs(folder_fd, &fs) != 0)
    return Error("cannot read the free space for the update: " + error_text());
  const uint64_t block = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  const uint64_t wanted = needs.bytes + needs.entries * block;
  const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * block;
  if (wanted > free_bytes) {
    return Error("not enough free space to unpack the update: it needs " + mib_text(wanted) +
                 ", and " + mib_text(free_bytes) + " are free");
  }
  if (fs.f_files != 0 && needs.entries > static_cast<uint64_t>(fs.f_favail)) {
    return Error("not enough free space to unpack the update: it holds " +
                 std::to_string(needs.entries) + " entries, and the file system has room for " +
                 std::to_string(fs.f_favail) + " more");
  }
  return {};
}

// A name below the staging folder split into its folder part ("" for the top) and its
// last component.
struct SplitName {
  std::string folder;
  std::string leaf;
};
SplitName split(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {"", name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// The writing side: the tree below the staging folder's descriptor.
class TreeWriter {
 public:
  explicit TreeWriter(int staging_fd) : m_staging(staging_fd) {}

  // The folder `name` below the staging folder, opened with no link on the way; missing
  // folders are made (mode 0755 at most) when `make` is set.
  tl::expected<UniqueFd, std::string> open_folder(const std::string& name, bool make) {
    UniqueFd folder(dup(m_staging));
    if (!folder.valid()) return Error("cannot open the staging folder: " + error_text());
    size_t start = 0;
    while (start < name.size()) {
      size_t end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      const std::string part = name.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      auto next =
          platform::open_no_links_beneath(folder.get(), part, O_PATH | O_DIRECTORY | O_NOFOLLOW);
      if (!next && next.error() == std::errc::no_such_file_or_directory && make) {
        if (mkdirat(folder.get(), part.c_str(), kTreeModeMask) != 0 && errno != EEXIST)
          return Error("cannot make the folder " + name + ": " + error_text());
        next =
            platform::open_no_links_beneath(folder.get(), part, O_PATH | O_DIRECTORY | O_NOFOLLOW);
      }
      if (!next) return Error("cannot open the folder " + name + ": " + errc_text(next.error()));
      folder.reset(*next);
    }
    return folder;
  }

  // Makes room for a new entry `leaf` in `folder`: whatever is there goes, except a
  // folder, which stays (an entry may only replace a folder with a folder).
  tl::expected<void, std::string> clear(int folder, const std::string& leaf,
                                        const std::string& name) {
    struct stat st {};
    if (fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return Error("cannot unpack " + name + ": " + error_text());
    }
    if (S_ISDIR(st.st_mode)) return Error("cannot unpack " + name + ": a folder is in the way");
    if (unlinkat(folder, leaf.c_str(), 0) != 0 && errno != ENOENT)
      return Error("cannot unpack " + name + ": " + error_text());
    return {};
  }

  // A regular file: made afresh (replacing an existing file), written, its permission
  // bits and times set on its descriptor. Its writeback starts at once; the flush before
  // the installation swaps the tree in then waits for little.
  tl::expected<void, std::string> file(struct archive* in, struct archive_entry* entry,
                                       const std::string& name) {
    const SplitName where = split(name);
    auto folder = open_folder(where.folder, true);
    if (!folder) return Error(folder.error());
    if (auto cleared = clear(folder->get(), where.leaf, name); !cleared) return cleared;
    auto opened = platform::open_no_links_beneath(
        folder->get(), where.leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
    if (!opened) return Error("cannot unpack " + name + ": " + errc_text(opened.error()));
    const UniqueFd file(*opened);
    const uint64_t declared = declared_size(entry);
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(in, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return Error("the package cannot be read: " + archive_message(in));
      // Nothing is written past the size the header declared (which the cap counted).
      if (offset < 0 || static_cast<uint64_t>(offset) > declared ||
          size > declared - static_cast<uint64_t>(offset))
        return Error("the package holds more data for " + name + " than its header declares");
      const auto* bytes = static_cast<const char*>(block);
      while (size > 0) {
        const ssize_t n = pwrite(file.get(), bytes, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Error("cannot unpack " + name + ": " + error_text());
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += n;
      }
    }
    // A file that ends in a hole (a sparse entry) still has its whole size.
    if (archive_entry_size_is_set(entry) != 0 &&
        ftruncate(file.get(), static_cast<off_t>(declared)) != 0)
      return Error("cannot unpack " + name + ": " + error_text());
    if (fchmod(file.get(), archive_entry_perm(entry) & kTreeModeMask) != 0)
      return Error("cannot set the mode of " + name + ": " + error_text());
    const struct timespec times[2] = {entry_atime(entry), entry_mtime(entry)};
    if (futimens(file.get(), times) != 0)
      return Error("cannot set the time of " + name + ": " + error_text());
    platform::start_writeback(file.get());
    return {};
  }

  // A folder: made if missing; its mode and times wait until its contents are in place.
  tl::expected<void, std::string> folder(struct archive_entry* entry, const std::string& name) {
    const SplitName where = split(name);
    auto parent = open_folder(where.folder, true);
    if (!parent) return Error(parent.error());
    struct stat st {};
    if (fstatat(parent->get(), where.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
      if (unlinkat(parent->get(), where.leaf.c_str(), 0) != 0)
        return Error("cannot unpack " + name + ": " + error_text());
    }
    if (mkdirat(parent->get(), where.leaf.c_str(), 0700) != 0 && errno != EEXIST)
      return Error("cannot make the folder " + name + ": " + error_text());
    m_folders.push_back({name, static_cast<mode_t>(archive_entry_perm(entry) & kTreeModeMask),
                         entry_atime(entry), entry_mtime(entry)});
    return {};
  }

  // A symbolic link, its text as the archive gives it (check_bundle_entry has checked it
  // stays inside); its own times are set, never its target's.
  tl::expected<void, std::string> symlink(struct archive_entry* entry, const std::string& name,
                                          const std::string& target) {
    const SplitName where = split(name);
    auto folder = open_folder(where.folder, true);
    if (!folder) return Error(folder.error());
    if (auto cleared = clear(folder->get(), where.leaf, name); !cleared) return cleared;
    if (symlinkat(target.c_str(), folder->get(), where.leaf.c_str()) != 0)
      return Error("cannot unpack " + name + ": " + error_text());
    const struct timespec times[2] = {entry_atime(entry), entry_mtime(entry)};
    (void)utimensat(folder->get(), where.leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return {};
  }

  // A hard link to a regular file unpacked before, reached with no link on the way.
  tl::expected<void, std::string> hardlink(const std::string& name, const std::string& target) {
    const SplitName from = split(target);
    auto from_folder = open_folder(from.folder, false);
    struct stat st {};
    if (!from_folder ||
        fstatat(from_folder->get(), from.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      return Error("a hard link to something outside the bundle: " + name);
    }
    const SplitName where = split(name);
    auto folder = open_folder(where.folder, true);
    if (!folder) return Error(folder.error());
    if (auto cleared = clear(folder->get(), where.leaf, name); !cleared) return cleared;
    if (linkat(from_folder->get(), from.leaf.c_str(), folder->get(), where.leaf.c_str(), 0) != 0)
      return Error("cannot unpack " + name + ": " + error_text());
    return {};
  }

  // The folders' modes and times, deepest first, once everything is in place (a folder
  // without write permission can then still have been filled).
  tl::expected<void, std::string> finish_folders() {
    std::stable_sort(m_folders.begin(), m_folders.end(), [](const auto& a, const auto& b) {
      return std::count(a.name.begin(), a.name.end(), '/') >
             std::count(b.name.begin(), b.name.end(), '/');
    });
    for (const auto& f : m_folders) {
      auto opened =
          platform::open_no_links_beneath(m_staging, f.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!opened)
        return Error("cannot open the folder " + f.name + ": " + errc_text(opened.error()));
      const UniqueFd folder(*opened);
      if (fchmod(folder.get(), f.mode) != 0)
        return Error("cannot set the mode of " + f.name + ": " + error_text());
      const struct timespec times[2] = {f.atime, f.mtime};
      if (futimens(folder.get(), times) != 0)
        return Error("cannot set the time of " + f.name + ": " + error_text());
    }
    return {};
  }

 private:
  static struct timespec entry_mtime(struct archive_entry* entry) {
    if (archive_entry_mtime_is_set(entry) == 0) return {0, UTIME_NOW};
    return {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  }
  static struct timespec entry_atime(struct archive_entry* entry) {
    if (archive_entry_atime_is_set(entry) == 0) return entry_mtime(entry);
    return {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
  }

  struct Folder {
    std::string name;
    mode_t mode;
    struct timespec atime;
    struct timespec mtime;
  };
  int m_staging;
  // One record per folder entry (not per file): a bundle has far fewer folders than files.
  std::vector<Folder> m_folders;
};

}  // namespace

tl::expected<void, std::string> unpack_package(std::span<const uint8_t> bytes, int staging_fd,
                                               const std::function<void()>& after_entry,
                                               uint64_t max_unpacked_bytes) {
  // The whole archive's needs first, from its headers: nothing is written for a package
  // that is larger than the cap or than the free space.
  auto needs = measure(bytes, max_unpacked_bytes);
  if (!needs) return tl::unexpected(needs.error());
  if (auto room = check_free_space(staging_fd, *needs); !room) return room;

  MemorySource source{bytes};
  auto reader = open_archive(source);
  if (!reader) return tl::unexpected(reader.error());
  Reader in = std::move(*reader);
  // The cap holds while writing too: the bytes are read again, and what they say now is
  // what counts.
  uint64_t unpacked = 0;

  // Owners, ACLs, extended attributes and file flags are never restored; permission bits
  // are applied without the special bits and without write bits for group and others.
  TreeWriter writer(staging_fd);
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

    tl::expected<void, std::string> written;
    switch (checked.type) {
      case EntryType::kFile: {
        const uint64_t size = declared_size(entry);
        if (size > max_unpacked_bytes - unpacked) {
          written = Error(too_large(max_unpacked_bytes));
          break;
        }
        unpacked += size;
        written = writer.file(in.get(), entry, *name);
        break;
      }
      case EntryType::kFolder:
        written = writer.folder(entry, *name);
        break;
      case EntryType::kSymlink:
        written = writer.symlink(entry, *name, std::string(checked.link));
        break;
      case EntryType::kHardlink:
        written = writer.hardlink(*name, hardlink_target);
        break;
      case EntryType::kOther:
        written = Error("the package holds a device file, FIFO or socket: " + *name);
        break;
    }
    if (!written) return written;
    if (after_entry) after_entry();
  }
  if (auto finished = writer.finish_folders(); !finished) return finished;
  return links_stay_inside(staging_fd);
}

tl::expected<void, std::string> unpack_package(std::span<const uint8_t> bytes,
                                               const fs::path& staging,
                                               uint64_t max_unpacked_bytes) {
  const UniqueFd folder(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return Error("cannot open " + staging.string() + ": " + error_text());
  return unpack_package(bytes, folder.get(), {}, max_unpacked_bytes);
}

}  // namespace quenlo::update
