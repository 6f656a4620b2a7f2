#include "tools/release/deb.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "desktop/launcher_entry.h"
#include "platform/files.h"
#include "platform/subprocess.h"
#include "update/bundle.h"
#include "update/root_install.h"

namespace quenlo::release {

namespace fs = std::filesystem;

namespace {

constexpr char kPackage[] = "quenlo";
constexpr char kOptDir[] = "opt/quenlo";
constexpr char kUsrBinProgram[] = "/usr/bin/quenlo";
constexpr char kDesktopEntry[] = "share/applications/com.quenlo.desktop.desktop";
constexpr char kMetainfo[] = "share/metainfo/com.quenlo.desktop.metainfo.xml";

tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error{std::move(message)});
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

tl::expected<void, Error> write_all(const fs::path& path, std::string_view bytes, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail("cannot write " + path.string());
  if (::chmod(path.c_str(), mode) != 0) {
    return fail("cannot set the mode of " + path.string() + ": " + std::strerror(errno));
  }
  return {};
}

// The MD5 of `bytes` in lower-case hex.
tl::expected<std::string, Error> md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    return fail("cannot compute an MD5 sum");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// DEBIAN/md5sums, as dpkg --verify and debsums read it: "<md5>  <path>" for every regular
// file of the package below `root` (the control files and symbolic links aside), paths
// relative to the root, in byte order.
tl::expected<std::string, Error> md5sums(const fs::path& root) {
  std::map<std::string, std::string> sums;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(root).string();
    if (relative == "DEBIAN") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    // The format has one line per file: a name with a line break cannot be listed.
    if (relative.find_first_of("\n\r") != std::string::npos) {
      return fail("the file name " + relative + " holds a line break");
    }
    auto sum = md5_hex(read_all(it->path()));
    if (!sum) return tl::unexpected(sum.error());
    sums.emplace(relative, std::move(*sum));
  }
  if (ec) return fail("cannot list " + root.string() + ": " + ec.message());
  std::string text;
  for (const auto& [path, sum] : sums) {
    text += sum;
    text += "  ";
    text += path;
    text += '\n';
  }
  return text;
}

// Runs a tool (looked up in PATH, no shell) in `cwd` and returns its standard output;
// its error output goes into the failure's message.
tl::expected<std::string, Error> run_tool(const std::vector<std::string>& argv, const fs::path& cwd,
                                          const fs::path& scratch) {
  const fs::path out_path = scratch / ".tool-out";
  const fs::path err_path = scratch / ".tool-err";
  const auto open_output = [](const fs::path& path) {
    return platform::UniqueFd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  };
  const platform::UniqueFd out_fd = open_output(out_path);
  const platform::UniqueFd err_fd = open_output(err_path);
  if (!out_fd.valid() || !err_fd.valid())
    return fail("cannot run " + argv[0] + ": " + std::strerror(errno));
  platform::ChildOptions options;
  options.argv = argv;
  options.search_path = true;
  options.output = out_fd.get();
  options.errors = err_fd.get();
  options.directory = cwd;
  auto ended = platform::run_child(options);
  if (!ended) return fail(ended.error().message);
  std::string out = read_all(out_path);
  std::string err = read_all(err_path);
  std::error_code ec;
  fs::remove(out_path, ec);
  fs::remove(err_path, ec);
  if (!ended->success()) return fail(argv[0] + " failed: " + err);
  return out;
}

// Copies the bundle into `to`, checking every entry with the rules the installer
// applies to a package. Folders get 0755, files 0755 when executable and 0644 otherwise,
// as Debian wants them; symbolic links stay links. Returns the installed size in KiB.
tl::expected<uintmax_t, Error> copy_bundle(const fs::path& from, const fs::path& to) {
  const std::string top = from.filename().string();
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail("cannot make " + to.string() + ": " + ec.message());
  ::chmod(to.c_str(), 0755);
  uintmax_t kib = 1;
  for (auto it = fs::recursive_directory_iterator(from, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Lexically: fs::relative would follow a symbolic link to its target.
    const fs::path relative = it->path().lexically_relative(from);
    const std::string name = top + "/" + relative.string();
    const fs::path target = to / relative;
    const auto status = it->symlink_status();
    update::BundleEntry entry;
    entry.name = name;
    std::string link;
    if (fs::is_symlink(status)) {
      link = fs::read_symlink(it->path()).string();
      entry.type = update::EntryType::kSymlink;
      entry.link = link;
    } else if (fs::is_directory(status)) {
      entry.type = update::EntryType::kFolder;
    } else if (fs::is_regular_file(status)) {
      entry.type = update::EntryType::kFile;
    }
    if (auto checked = update::check_bundle_entry(entry); !checked) {
      return fail("the bundle " + from.string() + " is not valid: " + checked.error());
    }
    kib += 1;
    if (entry.type == update::EntryType::kSymlink) {
      fs::create_symlink(link, target, ec);
    } else if (entry.type == update::EntryType::kFolder) {
      fs::create_directory(target, ec);
      if (!ec) ::chmod(target.c_str(), 0755);
    } else {
      fs::copy_file(it->path(), target, ec);
      if (!ec) {
        const bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
        ::chmod(target.c_str(), executable ? 0755 : 0644);
        kib += (it->file_size() + 1023) / 1024;
      }
    }
    if (ec) return fail("cannot copy " + it->path().string() + ": " + ec.message());
  }
  if (ec) return fail("cannot read " + from.string() + ": " + ec.message());
  return kib;
}

tl::expected<void, Error> make_dirs(const fs::path& root, std::initializer_list<const char*> dirs) {
  for (const char* dir : dirs) {
    fs::path path = root;
    for (const auto& part : fs::path(dir)) {
      path /= part;
      std::error_code ec;
      fs::create_directory(path, ec);
      if (ec) return fail("cannot make " + path.string() + ": " + ec.message());
      ::chmod(path.c_str(), 0755);
    }
  }
  return {};
}

// The date of a Debian changelog entry (RFC 5322), in UTC.
std::string changelog_date() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return text;
}

// A temporary folder that goes away with everything in it.
struct Scratch {
  fs::path path;
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

std::string debian_version(std::string_view semantic_version) {
  std::string out(semantic_version);
  const size_t plus = out.find('+');
  const size_t dash = out.find('-');
  if (dash != std::string::npos && dash < plus) out[dash] = '~';
  return out;
}

tl::expected<std::string, Error> debian_architecture(std::string_view platform) {
  struct Arch {
    std::string_view platform;
    const char* debian;
  };
  constexpr Arch kArchs[] = {{"linux-x86_64", "amd64"},
                             {"linux-aarch64", "arm64"},
                             {"linux-i686", "i386"},
                             {"linux-armv7", "armhf"},
                             {"linux-riscv64", "riscv64"}};
  for (const auto& arch : kArchs) {
    if (arch.platform == platform) return std::string(arch.debian);
  }
  return fail("no Debian architecture for the platform " + std::string(platform));
}

tl::expected<fs::path, Error> make_deb(const DebRequest& request) {
  // 1. The bundle: a marker of this application and the program beside it.
  auto marker = update::read_bundle_marker(request.bundle);
  if (!marker) {
    return fail(request.bundle.string() + " is not a Quenlo bundle: " + marker.error());
  }
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(request.bundle / "quenlo", ec))) {
    return fail(request.bundle.string() + " has no program quenlo");
  }
  auto arch = debian_architecture(marker->platform);
  if (!arch) return tl::unexpected(arch.error());
  const std::string version = debian_version(marker->version.to_string());

  // 2. The package's tree in a scratch folder beside the output, so the finished file
  //    is renamed into place.
  fs::create_directories(request.out_dir, ec);
  if (ec) return fail("cannot make " + request.out_dir.string() + ": " + ec.message());
  Scratch scratch;
  std::string pattern = (fs::absolute(request.out_dir) / ".quenlo-deb-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot make a scratch folder in " + request.out_dir.string());
  }
  scratch.path = pattern;
  const fs::path root = scratch.path / "root";
  const fs::path opt = root / kOptDir;
  fs::create_directory(root, ec);
  if (ec) return fail("cannot make " + root.string() + ": " + ec.message());
  if (auto made = make_dirs(root, {"DEBIAN", "opt", "usr/bin", "usr/share/applications",
                                   "usr/share/metainfo", "usr/share/doc/quenlo",
                                   "usr/share/lintian/overrides", "usr/share/polkit-1/actions"});
      !made) {
    return tl::unexpected(made.error());
  }
  ::chmod(root.c_str(), 0755);
  auto kib = copy_bundle(request.bundle, opt);
  if (!kib) return tl::unexpected(kib.error());
  {
    // Links through other links are only seen resolved: by the kernel, held inside.
    const int fd = ::open(opt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + opt.string() + ": " + std::strerror(errno));
    auto inside = update::links_stay_inside(fd);
    ::close(fd);
    if (!inside)
      return fail("the bundle " + request.bundle.string() + " is not valid: " + inside.error());
  }

  // 3. The copy under /opt is the package manager's to update.
  marker->updates = update::UpdatedBy::kPackageManager;
  if (auto w =
          write_all(opt / update::kBundleMarkerName, update::bundle_marker_text(*marker), 0644);
      !w) {
    return tl::unexpected(w.error());
  }
  fs::create_symlink(fs::path("/") / kOptDir / "quenlo", root / "usr/bin/quenlo", ec);
  if (ec) return fail("cannot make usr/bin/quenlo: " + ec.message());

  // 4. What the desktop reads, in /usr/share: the entry starts /usr/bin/quenlo.
  const std::string bundle_entry = read_all(opt / kDesktopEntry);
  auto entry = desktop::desktop_entry_for_program(bundle_entry, kUsrBinProgram, std::nullopt);
  if (!entry) return fail("the bundle's desktop entry: " + entry.error());
  if (auto w = write_all(root / "usr" / kDesktopEntry, *entry, 0644); !w)
    return tl::unexpected(w.error());
  if (!fs::is_regular_file(opt / kMetainfo))
    return fail("the bundle has no " + std::string(kMetainfo));
  if (auto w = write_all(root / "usr" / kMetainfo, read_all(opt / kMetainfo), 0644); !w) {
    return tl::unexpected(w.error());
  }
  if (fs::is_directory(opt / "share/icons")) {
    auto icons = copy_bundle(opt / "share/icons", root / "usr/share/icons");
    if (!icons) return tl::unexpected(icons.error());
    *kib += *icons;
  }

  // The polkit action that names an update in the administrator's prompt, for the
  // program under /opt (update/root_install.h). This copy is the package manager's to
  // update, so the program never asks; an administrator who replaces it with the release
  // archive in the same place gets the named prompt at once.
  auto action = update::polkit_action_text(fs::path("/") / kOptDir / "quenlo");
  if (!action) return fail(action.error());
  if (auto w = write_all(
          root / "usr/share/polkit-1/actions" / (std::string(update::kPolkitActionId) + ".policy"),
          *action, 0644);
      !w) {
    return tl::unexpected(w.error());
  }

  // 5. The copyright file, the changelog and the notes for lintian.
  const fs::path doc = root / "usr/share/doc/quenlo";
  if (auto w =
          write_all(doc / "copyright",
                    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
                    "Upstream-Name: Quenlo\n\n"
                    "Files: *\n"
                    "Copyright: " +
                        changelog_date().substr(12, 4) +
                        " Quenlo\n"
                        "License: proprietary\n"
                        " All rights reserved. Quenlo may be used with the Quenlo service.\n",
                    0644);
      !w) {
    return tl::unexpected(w.error());
  }
  if (auto w =
          write_all(doc / "changelog",
                    "quenlo (" + version + ") stable; urgency=medium\n\n  * Quenlo " + version +
                        ".\n\n -- " + request.maintainer + "  " + changelog_date() + "\n",
                    0644);
      !w) {
    return tl::unexpected(w.error());
  }
  if (auto z = run_tool({"gzip", "-9n", "changelog"}, doc, scratch.path); !z)
    return tl::unexpected(z.error());
  ::chmod((doc / "changelog.gz").c_str(), 0644);
  // The program is a self-contained bundle installed as a whole under /opt, the place
  // the Filesystem Hierarchy Standard gives add-on software.
  if (auto w = write_all(root / "usr/share/lintian/overrides/quenlo",
                         "quenlo: dir-or-file-in-opt [opt/quenlo/*]\n", 0644);
      !w) {
    return tl::unexpected(w.error());
  }

  // 6. The control file, with the libraries the program needs found by dpkg-shlibdeps
  //    (it wants a debian/control to run beside) and gapplication for the Quit action.
  const fs::path shlibs_dir = scratch.path / "shlibs";
  fs::create_directories(shlibs_dir / "debian", ec);
  if (auto w = write_all(shlibs_dir / "debian/control",
                         "Source: quenlo\n\nPackage: quenlo\nArchitecture: any\n", 0644);
      !w) {
    return tl::unexpected(w.error());
  }
  // The update fetcher rides along in every bundle; a package manager's copy never runs
  // it, but what it needs is installed all the same, so the tree holds no broken program.
  std::vector<std::string> shlibdeps = {"dpkg-shlibdeps", "-O", "-e" + (opt / "quenlo").string()};
  if (fs::is_regular_file(fs::symlink_status(opt / "quenlo-fetch", ec)))
    shlibdeps.push_back("-e" + (opt / "quenlo-fetch").string());
  auto shlibs = run_tool(shlibdeps, shlibs_dir, scratch.path);
  if (!shlibs) return tl::unexpected(shlibs.error());
  std::string depends;
  {
    const std::string key = "shlibs:Depends=";
    const size_t at = shlibs->find(key);
    if (at != std::string::npos) {
      depends = shlibs->substr(at + key.size());
      depends = depends.substr(0, depends.find('\n'));
    }
  }
  depends += depends.empty() ? "libglib2.0-bin" : ", libglib2.0-bin";
  const std::string control =
      std::string("Package: ") + kPackage + "\nVersion: " + version + "\nArchitecture: " + *arch +
      "\nMaintainer: " + request.maintainer + "\nInstalled-Size: " + std::to_string(*kib) +
      "\nDepends: " + depends +
      "\nSection: web\nPriority: optional\n"
      "Description: desktop client of the Quenlo service\n"
      " Quenlo for the desktop shows the Quenlo service in a window of its\n"
      " own. Links to other sites open in the web browser, and the window\n"
      " remembers its size and place.\n";
  if (auto w = write_all(root / "DEBIAN/control", control, 0644); !w)
    return tl::unexpected(w.error());
  // Last, once every file of the package is in place.
  auto sums = md5sums(root);
  if (!sums) return tl::unexpected(sums.error());
  if (auto w = write_all(root / "DEBIAN/md5sums", *sums, 0644); !w)
    return tl::unexpected(w.error());

  // 7. dpkg-deb builds the package; the file appears under its final name only whole.
  const std::string file_name = std::string(kPackage) + "_" + version + "_" + *arch + ".deb";
  const fs::path partial = scratch.path / file_name;
  if (auto built = run_tool(
          {"dpkg-deb", "--root-owner-group", "-Zxz", "--build", root.string(), partial.string()},
          scratch.path, scratch.path);
      !built) {
    return tl::unexpected(built.error());
  }
  const fs::path final_path = request.out_dir / file_name;
  fs::rename(partial, final_path, ec);
  if (ec) return fail("cannot move the package to " + final_path.string() + ": " + ec.message());
  return final_path;
}

}  // namespace quenlo::release
