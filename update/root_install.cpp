#include "update/root_install.h"

#include <fcntl.h>
#include <quenlo/build_config.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "update/install.h"
#include "update/types.h"
#include "update/verify.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRootStagingPrefix = ".quenlo-staging-";
constexpr std::string_view kRootBackupPrefix = ".quenlo-backup-";
constexpr char kRequireSignedVersion[] = "--require-signed-version";

tl::unexpected<std::string> failure(std::string text) { return tl::unexpected(std::move(text)); }

std::string error_text(int value = errno) { return std::strerror(value); }

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The package file read once into memory. It may be a link or be changed while it is read:
// what is verified and unpacked afterwards is this copy, and nothing else.
tl::expected<std::vector<uint8_t>, std::string> read_package(const fs::path& path) {
  Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) return failure("cannot open the package " + path.string() + ": " + error_text());
  struct stat st {};
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return failure("the package " + path.string() + " is not a file");
  if (static_cast<uint64_t>(st.st_size) > build::kMaxPackageBytes)
    return failure("the package is larger than the largest package allowed");
  std::vector<uint8_t> bytes;
  uint8_t block[64 * 1024];
  for (;;) {
    const ssize_t n = read(file.fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("cannot read the package: " + error_text());
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > build::kMaxPackageBytes)
      return failure("the package is larger than the largest package allowed");
    bytes.insert(bytes.end(), block, block + n);
  }
  return bytes;
}

// A fresh folder "<prefix><random>" in the folder `parent_fd`, made by this process
// (root), mode 0700 until it is complete.
tl::expected<std::string, std::string> make_folder(int parent_fd, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(prefix) + random_suffix();
    if (mkdirat(parent_fd, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return failure("cannot make a work folder: " + error_text());
  }
  return failure("cannot find a free name for a work folder");
}

// Gives every entry below `root` (links themselves, never what they point at) the owner
// `uid`:`gid`.
tl::expected<void, std::string> give_tree_to(const fs::path& root, uid_t uid, gid_t gid) {
  std::error_code ec;
  if (lchown(root.c_str(), uid, gid) != 0) return failure("cannot set the owner: " + error_text());
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (lchown(it->path().c_str(), uid, gid) != 0)
      return failure("cannot set the owner of " + it->path().string() + ": " + error_text());
  }
  if (ec) return failure("cannot read " + root.string() + ": " + ec.message());
  return {};
}

// Removes a work folder of this run, whatever it holds; errors are ignored.
void remove_folder(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

tl::expected<void, std::string> install_as_administrator(const RootInstallRequest& request,
                                                         std::string_view pubkey,
                                                         const RootInstallSeams& seams) {
  // 1. The bytes, once, and their signature against this program's own key.
  auto bytes = read_package(request.package);
  if (!bytes) return tl::unexpected(bytes.error());
  AvailableUpdate update;
  update.version = request.version;
  update.signature = request.signature;
  update.pubkey = std::string(pubkey);
  update.require_signed_version = request.require_signed_version;
  if (auto verified = verify_package(update, *bytes); !verified)
    return failure("the package does not verify: " + verified.error().message);

  // 2. The bundle: a folder (not a link) in a folder this process opens once; every name
  // below is taken relative to that descriptor.
  std::string text = fs::absolute(request.bundle).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path bundle(text);
  if (!bundle.has_parent_path() || !bundle.has_filename() || bundle.filename() == "." ||
      bundle.filename() == "..")
    return failure("the app's location " + bundle.string() + " cannot be replaced");
  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();
  Fd parent_fd{open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (parent_fd.fd < 0) return failure("cannot open " + parent.string() + ": " + error_text());
  struct stat bundle_status {};
  if (fstatat(parent_fd.fd, name.c_str(), &bundle_status, AT_SYMLINK_NOFOLLOW) != 0)
    return failure("cannot read the app at " + bundle.string() + ": " + error_text());
  if (!S_ISDIR(bundle_status.st_mode))
    return failure("the app at " + bundle.string() + " is not a folder");

  // 3. The new tree, in a folder root made beside the bundle, so the user has no way into
  // it at any time.
  auto staging_name = make_folder(parent_fd.fd, kRootStagingPrefix);
  if (!staging_name) return tl::unexpected(staging_name.error());
  const fs::path staging = parent / *staging_name;
  bool keep_staging = false;
  struct Cleanup {
    const fs::path& path;
    const bool& keep;
    ~Cleanup() {
      if (!keep) remove_folder(path);
    }
  } cleanup{staging, keep_staging};
  if (auto unpacked = unpack_package(*bytes, staging); !unpacked)
    return tl::unexpected(unpacked.error());
  bytes->clear();
  bytes->shrink_to_fit();
  // The tree takes the owner of the bundle it replaces (root for a bundle root installed).
  if (bundle_status.st_uid != 0 || bundle_status.st_gid != 0) {
    if (auto given = give_tree_to(staging, bundle_status.st_uid, bundle_status.st_gid); !given)
      return tl::unexpected(given.error());
  }
  if (fchmodat(parent_fd.fd, staging_name->c_str(), 0755, 0) != 0)
    return failure("cannot set the mode of " + staging.string() + ": " + error_text());
  if (auto flushed = flush_tree(staging); !flushed) return tl::unexpected(flushed.error());

  // 4. The exchange; the old tree is then in the staging folder and goes with it.
  const std::error_code exchanged =
      seams.use_exchange ? platform::exchange_at(parent_fd.fd, *staging_name, parent_fd.fd, name)
                         : std::make_error_code(std::errc::invalid_argument);
  if (!exchanged) {
    (void)fsync(parent_fd.fd);
    (void)utimensat(parent_fd.fd, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    return {};
  }
  const int exchange_error = exchanged.value();
  if (exchange_error != EINVAL && exchange_error != ENOSYS && exchange_error != ENOTSUP)
    return failure("cannot swap the app bundles: " + error_text(exchange_error));

  // 5. A file system without the exchange: two moves, through a backup folder root made.
  auto backup_name = make_folder(parent_fd.fd, kRootBackupPrefix);
  if (!backup_name) return tl::unexpected(backup_name.error());
  const fs::path backup_folder = parent / *backup_name;
  const std::string backup = *backup_name + "/current_app";
  bool keep_backup = false;
  struct BackupCleanup {
    const fs::path& path;
    const bool& keep;
    ~BackupCleanup() {
      if (!keep) remove_folder(path);
    }
  } backup_cleanup{backup_folder, keep_backup};
  if (renameat(parent_fd.fd, name.c_str(), parent_fd.fd, backup.c_str()) != 0)
    return failure("cannot move the app aside: " + error_text());
  if (renameat(parent_fd.fd, staging_name->c_str(), parent_fd.fd, name.c_str()) != 0) {
    const int move_error = errno;
    if (renameat(parent_fd.fd, backup.c_str(), parent_fd.fd, name.c_str()) == 0) {
      (void)fsync(parent_fd.fd);
      return failure("cannot move the new app into place: " + error_text(move_error));
    }
    // Neither bundle is in place: the old one goes where the user will look for it.
    const std::string kept = previous_version_name(bundle);
    if (!platform::rename_no_replace_at(parent_fd.fd, backup, parent_fd.fd, kept)) {
      (void)fsync(parent_fd.fd);
      return failure(
          "failed to install the update and to restore the previous app, which was "
          "left at " +
          (parent / kept).string());
    }
    keep_backup = true;
    return failure(
        "failed to install the update and to restore the previous app, which was left at " +
        (parent / backup).string());
  }
  (void)fsync(parent_fd.fd);
  (void)utimensat(parent_fd.fd, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return {};
}

int root_install_main(int argc, char** argv, std::string_view pubkey,
                      const RootInstallSeams& seams) {
  if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], kRequireSignedVersion) == 0)) {
    std::fprintf(stderr, "usage: %s BUNDLE PACKAGE SIGNATURE VERSION [%s]\n", kRootInstallFlag,
                 kRequireSignedVersion);
    return 2;
  }
  auto version = semver::parse(argv[3]);
  if (!version) {
    std::fprintf(stderr, "not a version: %s\n", argv[3]);
    return 2;
  }
  RootInstallRequest request;
  request.bundle = argv[0];
  request.package = argv[1];
  request.signature = argv[2];
  request.version = std::move(*version);
  request.require_signed_version = argc == 5;
  auto installed = install_as_administrator(request, pubkey, seams);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 1;
  }
  return 0;
}

std::vector<std::string> root_install_arguments(const RootInstallRequest& request) {
  std::vector<std::string> arguments = {kRootInstallFlag, request.bundle.string(),
                                        request.package.string(), request.signature,
                                        request.version.to_string()};
  if (request.require_signed_version) arguments.emplace_back(kRequireSignedVersion);
  return arguments;
}

}  // namespace quenlo::update
