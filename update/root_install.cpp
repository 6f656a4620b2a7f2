#include "update/root_install.h"

#include <fcntl.h>
#include <quenlo/build_config.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "support/utf8.h"
#include "update/bundle.h"
#include "update/install.h"
#include "update/tree.h"
#include "update/types.h"
#include "update/verify.h"

namespace quenlo::update {

bool only_root_writes(const platform::EntryStatus& status, bool sticky_allowed) {
  using Kind = platform::EntryStatus::Kind;
  if (status.kind != Kind::kFolder || status.owner != 0) return false;
  if ((status.mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return sticky_allowed && (status.mode & S_ISVTX) != 0;
}

std::optional<std::string> chain_refusal(platform::ChainPlace place, const std::string& path,
                                         const platform::EntryStatus& status,
                                         bool check_parent_chain) {
  switch (place) {
    case platform::ChainPlace::kRoot:
      if (check_parent_chain && !only_root_writes(status, true))
        return "the folder / may be written by someone other than root";
      return std::nullopt;
    case platform::ChainPlace::kAbove:
      if (check_parent_chain && !only_root_writes(status, true))
        return "the folder " + path + " above the bundle may be written by someone other than root";
      return std::nullopt;
    case platform::ChainPlace::kBundle:
      if (!only_root_writes(status, false))
        return "the bundle " + path + " may be written by someone other than root";
      return std::nullopt;
  }
  return "the folder " + path + " is not on the way to the bundle";
}

bool program_root_alone(const platform::EntryStatus& status) {
  return status.kind == platform::EntryStatus::Kind::kRegularFile && status.owner == 0 &&
         (status.mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool package_size_fits(int64_t size) {
  return size > 0 && static_cast<uint64_t>(size) <= build::kMaxPackageBytes;
}

std::optional<std::string> update_refusal(const BundleMarker& marker,
                                          const std::string& bundle_path,
                                          const semver::Version& announced) {
  if (marker.updates != UpdatedBy::kSelf)
    return "the bundle at " + bundle_path + " is updated by its package manager";
  if (announced <= marker.version) {
    return "version " + announced.to_string() + " is not newer than the installed " +
           marker.version.to_string();
  }
  return std::nullopt;
}

namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr std::string_view kRootStagingPrefix = ".quenlo-staging-";
constexpr std::string_view kRootBackupPrefix = ".quenlo-backup-";
constexpr char kBackupName[] = "current_app";

tl::unexpected<std::string> failure(std::string text) { return tl::unexpected(std::move(text)); }

std::string error_text(int value = errno) { return std::strerror(value); }

// This program's own bundle, as root found it: the folders opened and checked, and what
// its marker says.
struct CheckedBundle {
  platform::OwnBundle found;
  FileId id;
  BundleMarker marker;
};

FileId file_id(const platform::EntryStatus& status) { return {status.device, status.inode}; }

// Finds and checks the bundle of the program that runs, from what the kernel says this
// process executes; never from an argument or the environment.
tl::expected<CheckedBundle, std::string> own_bundle(bool check_parent_chain) {
  auto found = platform::open_own_bundle([check_parent_chain](platform::ChainPlace place,
                                                              const std::string& path,
                                                              const platform::EntryStatus& status) {
    return chain_refusal(place, path, status, check_parent_chain);
  });
  if (!found) return tl::unexpected(found.error());
  if (!program_root_alone(found->program_status)) {
    return failure("this program's file " + found->executable +
                   " may be written by someone other than root");
  }
  auto marker = read_bundle_marker_at(found->bundle.get());
  if (!marker) return failure(found->bundle_path + " is not a Quenlo bundle: " + marker.error());
  CheckedBundle own{std::move(*found), {}, std::move(*marker)};
  own.id = file_id(own.found.bundle_status);
  return own;
}

// The package read once, through the descriptor, into memory. Whatever goes wrong, the
// failure says only kPackageUnreadable.
tl::expected<std::vector<uint8_t>, std::string> read_package(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !package_size_fits(st.st_size))
    return failure(kPackageUnreadable);
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failure(kPackageUnreadable);
    done += static_cast<size_t>(n);
  }
  // A file that grew since fstat is not what was measured.
  uint8_t extra = 0;
  if (pread(fd, &extra, 1, static_cast<off_t>(done)) != 0) return failure(kPackageUnreadable);
  return bytes;
}

// Gives every entry of the tree, and the folder itself, to this process's user and group
// (root): a parent folder with the set-group-ID bit would otherwise have handed its
// group down. Through descriptors; links themselves are changed, never what they name.
tl::expected<void, std::string> own_tree(int folder_fd) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (fchown(folder_fd, uid, gid) != 0) return failure("cannot set the owner: " + error_text());
  return walk_tree(folder_fd, [&](const TreeEntry& entry) -> tl::expected<void, std::string> {
    if (fchownat(entry.parent_fd, entry.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
      return failure("cannot set the owner of " + entry.path + ": " + error_text());
    return {};
  });
}

}  // namespace

tl::expected<void, std::string> install_as_administrator(const RootInstallRequest& request,
                                                         std::string_view pubkey,
                                                         const RootInstallSeams& seams) {
  const auto between = [&](InstallStep step, const std::string& staging) {
    if (seams.between_steps) seams.between_steps(step, staging);
  };
  // 1. The package descriptor is a regular file, looked at before anything is opened.
  struct stat package_status {};
  if (fstat(request.package_fd, &package_status) != 0 || !S_ISREG(package_status.st_mode))
    return failure(kPackageUnreadable);

  // 2. The bundle: this program's own, root's alone, marked "self".
  auto own = own_bundle(seams.check_parent_chain);
  if (!own) return tl::unexpected(own.error());
  // 3. Only a newer release, and only one whose signature names that version.
  if (auto refused = update_refusal(own->marker, own->found.bundle_path, request.version))
    return failure(*refused);
  auto bytes = read_package(request.package_fd);
  if (!bytes) return tl::unexpected(bytes.error());
  if (auto verified =
          verify_signature(pubkey, request.signature, *bytes, request.version.to_string(),
                           /*require_signed_version=*/true);
      !verified)
    return failure("the package does not verify: " + verified.error().message);
  const int parent = own->found.parent.get();

  // 4. The new tree, in a folder root makes beside the bundle and holds open from then on.
  auto staging = make_fresh_folder(parent, kRootStagingPrefix);
  if (!staging) return tl::unexpected(staging.error());
  const std::string& staging_name = staging->name;
  const FileId staging_id = staging->id;
  // However the installation ends, the staging folder is emptied through its descriptor,
  // and its name removed while it still names that folder; never while the folder is at
  // the bundle's name.
  struct Cleanup {
    int parent;
    int folder;
    const std::string& name;
    const std::string& bundle_name;
    FileId id;
    bool done = false;
    ~Cleanup() {
      if (done || names_file(parent, bundle_name, id)) return;
      (void)empty_folder(folder);
      if (names_file(parent, name, id)) (void)unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }
  } cleanup{parent, staging->fd.get(), staging_name, own->found.name, staging_id};
  between(InstallStep::kStagingMade, staging_name);

  // A parent others may write (the sticky, world-writable folder the chain allows): two
  // moves there would leave the bundle's name free for a moment, and another user could
  // take it. Where the file system cannot exchange (tried on the empty staging folder and
  // a second empty folder), nothing is unpacked and the installed bundle stays.
  const auto exchange = [&](const std::string& a, const std::string& b) {
    return seams.use_exchange ? platform::exchange_at(parent, a, parent, b)
                              : std::make_error_code(std::errc::invalid_argument);
  };
  const auto parent_is_shared = [&] {
    struct stat st {};
    return fstat(parent, &st) != 0 || others_may_write(st);
  };
  const std::string shared_refusal =
      "cannot install the update: this file system cannot swap the app in one step, and " +
      own->found.parent_path +
      " may be written by other users, who could take the app's name between two moves";
  if (parent_is_shared()) {
    auto probe = make_fresh_folder(parent, kRootBackupPrefix);
    if (!probe) return tl::unexpected(probe.error());
    const std::error_code probed = exchange(staging_name, probe->name);
    if (!probed) (void)exchange(staging_name, probe->name);
    const bool names_kept =
        names_file(parent, staging_name, staging_id) && names_file(parent, probe->name, probe->id);
    (void)remove_tree_at(parent, probe->name, probe->id);
    if (probed) return failure(shared_refusal);
    if (!names_kept) return failure("the bundle or the new tree was moved during the installation");
  }

  bool first_entry = true;
  auto unpacked = unpack_package(
      *bytes, staging->fd.get(),
      [&] {
        if (std::exchange(first_entry, false)) between(InstallStep::kUnpacking, staging_name);
      },
      seams.max_unpacked_bytes);
  if (!unpacked) return tl::unexpected(unpacked.error());
  bytes->clear();
  bytes->shrink_to_fit();

  between(InstallStep::kOwning, staging_name);
  if (auto owned = own_tree(staging->fd.get()); !owned) return tl::unexpected(owned.error());
  between(InstallStep::kSettingMode, staging_name);
  if (fchmod(staging->fd.get(), 0755) != 0)
    return failure("cannot set the mode of the new tree: " + error_text());
  between(InstallStep::kFlushing, staging_name);
  if (auto flushed = flush_tree(staging->fd.get()); !flushed)
    return tl::unexpected(flushed.error());

  // 5. The exchange, by names in the checked parent, once both still name the folders
  // opened. The old tree is then in the staging folder's place and goes.
  between(InstallStep::kExchanging, staging_name);
  if (!names_file(parent, staging_name, staging_id) ||
      !names_file(parent, own->found.name, own->id))
    return failure("the bundle or the new tree was moved during the installation");
  const std::error_code exchanged = exchange(staging_name, own->found.name);
  if (!exchanged) {
    if (!names_file(parent, own->found.name, staging_id)) {
      // Something took one of the names between the check and the exchange: the names are
      // put back as they were and nothing is installed.
      (void)platform::exchange_at(parent, staging_name, parent, own->found.name);
      return failure("the bundle or the new tree was moved during the installation");
    }
    cleanup.done = true;
    (void)fsync(parent);
    (void)utimensat(parent, own->found.name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    (void)remove_tree_at(parent, staging_name, own->id);
    return {};
  }
  const int exchange_error = exchanged.value();
  if (exchange_error != EINVAL && exchange_error != ENOSYS && exchange_error != ENOTSUP)
    return failure("cannot swap the app bundles: " + error_text(exchange_error));

  // 6. A file system without the exchange: two moves, through a backup folder root makes,
  // only where no one else can take the bundle's name between them.
  if (parent_is_shared()) return failure(shared_refusal);
  auto backup = make_fresh_folder(parent, kRootBackupPrefix);
  if (!backup) return tl::unexpected(backup.error());
  bool keep_backup = false;
  struct BackupCleanup {
    int parent;
    const std::string& name;
    FileId id;
    const bool& keep;
    ~BackupCleanup() {
      if (!keep) (void)remove_tree_at(parent, name, id);
    }
  } backup_cleanup{parent, backup->name, backup->id, keep_backup};
  const std::string backup_path = backup->name + "/" + kBackupName;
  if (renameat(parent, own->found.name.c_str(), backup->fd.get(), kBackupName) != 0)
    return failure("cannot move the app aside: " + error_text());
  between(InstallStep::kMoving, staging_name);
  if (renameat(parent, staging_name.c_str(), parent, own->found.name.c_str()) != 0) {
    const int move_error = errno;
    if (renameat(backup->fd.get(), kBackupName, parent, own->found.name.c_str()) == 0) {
      (void)fsync(parent);
      return failure("cannot move the new app into place: " + error_text(move_error));
    }
    // Neither bundle is in place: the old one goes where the user will look for it.
    const std::string kept = previous_version_name(own->found.name);
    keep_backup = true;
    if (!platform::rename_no_replace_at(backup->fd.get(), kBackupName, parent, kept)) {
      keep_backup = false;
      (void)fsync(parent);
      return failure(
          "failed to install the update and to restore the previous app, which was left at " +
          (fs::path(own->found.parent_path) / kept).string());
    }
    return failure(
        "failed to install the update and to restore the previous app, which was left at " +
        (fs::path(own->found.parent_path) / backup_path).string());
  }
  cleanup.done = true;
  (void)fsync(parent);
  (void)utimensat(parent, own->found.name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return {};
}

int root_install_main(int argc, char** argv, std::string_view pubkey,
                      const RootInstallSeams& seams) {
  // Folders made implicitly while unpacking get 0755, whatever umask the user had.
  umask(022);
  // A closed standard descriptor would be taken by the next file opened, and a failure
  // written on standard error would land in it.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = open("/dev/null", O_RDWR);
      if (null != fd) return 2;
    }
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s VERSION SIGNATURE < PACKAGE\n", kRootInstallFlag);
    return 2;
  }
  auto version = semver::parse(argv[0]);
  if (!version) {
    std::fprintf(stderr, "not a version: %s\n", argv[0]);
    return 2;
  }
  RootInstallRequest request;
  request.version = std::move(*version);
  request.signature = argv[1];
  request.package_fd = STDIN_FILENO;
  auto installed = install_as_administrator(request, pubkey, seams);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 1;
  }
  return 0;
}

std::vector<std::string> root_install_arguments(const semver::Version& version,
                                                const std::string& signature) {
  return {kRootInstallFlag, version.to_string(), signature};
}

namespace {

// C0 controls and DEL, and C1 controls (U+0080 to U+009F).
bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }
// The two code points XML forbids outright although UTF-8 can carry them.
bool is_xml_forbidden(char32_t c) { return c == 0xFFFE || c == 0xFFFF; }

// Why `path` cannot be XML character data in a policy file, or nothing when it can. Every
// path that is well-formed UTF-8 without control characters can: markup characters are
// escaped. A control character (a line break included) or bytes that are not UTF-8 make
// a file that polkitd cannot parse, or a path that means something else once read back.
std::optional<std::string> unfit_for_policy(std::string_view path) {
  if (!utf8::is_valid(path)) return "it is not UTF-8";
  for (size_t i = 0; i < path.size();) {
    const utf8::Decoded d = utf8::decode(path.substr(i));
    if (is_control(d.code_point)) return "it holds a control character";
    if (is_xml_forbidden(d.code_point)) return "it holds a character XML cannot hold";
    i += d.length;
  }
  return std::nullopt;
}

// The path as a message may show it: each byte of a control character, of a character
// XML forbids and of a broken sequence as \xNN.
std::string shown_path(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size();) {
    const utf8::Decoded d = utf8::decode(path.substr(i));
    if (!d.valid || is_control(d.code_point) || is_xml_forbidden(d.code_point)) {
      for (size_t k = 0; k < d.length; ++k) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(path[i + k]));
        out += hex;
      }
    } else {
      out.append(path.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace

tl::expected<std::string, std::string> polkit_action_text(const fs::path& program) {
  const std::string& path = program.native();
  if (auto why = unfit_for_policy(path)) {
    return tl::unexpected("cannot write a polkit action for " + shown_path(path) + ": " + *why +
                          "; move the program to a folder whose name is plain text");
  }
  std::string escaped;
  for (char c : path) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE policyconfig PUBLIC\n"
             " \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
             "<policyconfig>\n"
             "  <vendor>Quenlo</vendor>\n"
             "  <action id=\"") +
         kPolkitActionId +
         "\">\n"
         "    <description>Update Quenlo</description>\n"
         "    <message>Authentication is required to update Quenlo</message>\n"
         "    <icon_name>com.quenlo.desktop</icon_name>\n"
         "    <defaults>\n"
         "      <allow_any>auth_admin</allow_any>\n"
         "      <allow_inactive>auth_admin</allow_inactive>\n"
         "      <allow_active>auth_admin</allow_active>\n"
         "    </defaults>\n"
         "    <annotate key=\"org.freedesktop.policykit.exec.path\">" +
         escaped +
         "</annotate>\n"
         "    <annotate key=\"org.freedesktop.policykit.exec.argv1\">" +
         kRootInstallFlag +
         "</annotate>\n"
         "  </action>\n"
         "</policyconfig>\n";
}

}  // namespace quenlo::update
