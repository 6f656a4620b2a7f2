// Installing Quenlo the ways Linux users do, and what the desktop then sees.
//
// Per user: the release archive that quenlo-release packs (the same file the updater
// downloads) is unpacked into a fresh home and started; the desktop entry and icons
// appear under $XDG_DATA_HOME naming the bundle's absolute path, the window's WM_CLASS
// is the entry's StartupWMClass, the window carries the icon drawn from the master art,
// and the entry's Quit action ends the program with status 0. With two copies, the entry
// names the one started last and GLib's launcher starts it from any folder name.
// System: the Debian package that `quenlo-release deb` builds passes lintian without
// errors, holds the layout users and the package manager rely on, and the program from
// it starts without ever asking for an update, even with a newer release on offer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kEndpointPath[] = "/mac/latest.json";
const fs::path kBuiltBundle = binary_dir() / "bundle/quenlo";
const fs::path kNextBundle = binary_dir() / "next-bundle/quenlo";

// The keys of a desktop entry's main group, values as written.
std::map<std::string, std::string> main_group(const std::string& entry) {
  std::map<std::string, std::string> keys;
  std::istringstream in(entry);
  std::string line;
  bool in_main = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      in_main = line == "[Desktop Entry]";
    } else if (in_main && line.find('=') != std::string::npos) {
      keys[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
  }
  return keys;
}

class BundleE2E : public ReleasesE2ETest {
 protected:
  BundleE2E() : ReleasesE2ETest("quenlo-bundle-e2e") {}

  // Packs `bundle` with quenlo-release as `version` into `out`; the archive's path.
  fs::path pack(const fs::path& bundle, const std::string& version, const fs::path& out) {
    return pack_release(bundle, version, dev_key(), demo().base_url() + "/releases", out);
  }

  // Puts the next version on offer at the update endpoint.
  void offer_next_version() {
    ASSERT_FALSE(pack(kNextBundle, QUENLO_NEXT_VERSION, m_root / "releases").empty());
  }

  void expect_valid_entry(const fs::path& entry) {
    auto r = run_command({"desktop-file-validate", entry.string()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 0) << r->out << r->err;
    EXPECT_EQ(r->out.find("error"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("warning"), std::string::npos) << r->out;
  }

  // The class part of the window's WM_CLASS ("quenlo", "Quenlo" -> Quenlo).
  std::string wm_class(const std::string& window) {
    auto r = display().x_command({"xprop", "-id", window, "WM_CLASS"});
    if (!r || r->status != 0) return "<none>";
    const size_t last_quote = r->out.rfind('"');
    const size_t before = r->out.rfind('"', last_quote - 1);
    if (last_quote == std::string::npos || before == std::string::npos) return "<none>";
    return r->out.substr(before + 1, last_quote - before - 1);
  }
};

TEST_F(BundleE2E, ReleaseArchiveUnpackedByAUserRegistersWithTheDesktop) {
  // The user downloads the release archive and unpacks it in a folder of their own.
  const fs::path archive = pack(kBuiltBundle, "1.2.0", m_root / "download");
  ASSERT_FALSE(archive.empty());
  const fs::path bundle = unpack_release(archive, home() / "Applications");
  ASSERT_FALSE(bundle.empty());

  LaunchOptions options;
  options.program = bundle / "quenlo";
  Process* app = launch(options);
  ASSERT_NE(app, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(demo().report("loaded"));

  // The entry and the icons appear in the user's data folder, naming this bundle.
  const fs::path data_home = home() / ".local/share";
  const fs::path entry = data_home / "applications/com.quenlo.desktop.desktop";
  ASSERT_TRUE(wait_until([&] { return fs::exists(entry); }, kReportTimeout))
      << "no desktop entry was written";
  auto keys = main_group(read_text(entry));
  EXPECT_EQ(keys["Exec"], (bundle / "quenlo").string() + " %u");
  EXPECT_EQ(keys["TryExec"], (bundle / "quenlo").string());
  EXPECT_EQ(keys["X-Quenlo-Bundle"], bundle.string());
  EXPECT_EQ(keys["Icon"], "com.quenlo.desktop");
  ASSERT_NO_FATAL_FAILURE(expect_valid_entry(entry));
  for (const char* size :
       {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"}) {
    SCOPED_TRACE(size);
    const fs::path icon = data_home / "icons/hicolor" / size / "apps/com.quenlo.desktop.png";
    EXPECT_TRUE(wait_until([&] { return fs::exists(icon); }, 5s));
    EXPECT_EQ(read_text(icon),
              read_text(bundle / "share/icons/hicolor" / size / "apps/com.quenlo.desktop.png"));
  }
  EXPECT_TRUE(fs::exists(data_home / "icons/hicolor/scalable/apps/com.quenlo.desktop.svg"));

  // A launcher or dock matches the window to the entry by its WM_CLASS.
  EXPECT_EQ(wm_class(*window), keys["StartupWMClass"]);

  // The window carries the icon drawn from the master art: the 32 pixel rendering the
  // bundle holds, pixel for pixel (_NET_WM_ICON holds width, height, then ARGB values).
  auto icon_prop = display().x_command({"xprop", "-id", *window, "-notype", "-f", "_NET_WM_ICON",
                                        "32c", " = $0+\n", "_NET_WM_ICON"});
  ASSERT_TRUE(icon_prop && icon_prop->status == 0);
  std::vector<uint32_t> values;
  {
    std::string text = icon_prop->out.substr(icon_prop->out.find('=') + 1);
    std::istringstream in(text);
    std::string number;
    while (std::getline(in, number, ','))
      values.push_back(static_cast<uint32_t>(std::stoul(number)));
  }
  ASSERT_GE(values.size(), 2u + 32 * 32) << icon_prop->out.substr(0, 200);
  EXPECT_EQ(values[0], 32u);
  EXPECT_EQ(values[1], 32u);
  auto rgba = run_command(
      {"convert", (bundle / "share/icons/hicolor/32x32/apps/com.quenlo.desktop.png").string(),
       "-depth", "8", "RGBA:-"});
  ASSERT_TRUE(rgba && rgba->status == 0 && rgba->out.size() == 32 * 32 * 4);
  int differing = 0;
  for (size_t i = 0; i < 32 * 32; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(rgba->out.data()) + i * 4;
    const uint32_t argb =
        (uint32_t{p[3]} << 24) | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    if (values[2 + i] != argb) ++differing;
  }
  EXPECT_EQ(differing, 0) << "the window icon is not the bundle's 32 pixel icon";

  // About shows the logo: the mark's blue fills a good part of the panel, where a missing
  // image would show a small grey placeholder.
  auto opened =
      run_command({"gapplication", "action", "com.quenlo.desktop", "about"}, program_env());
  ASSERT_TRUE(opened && opened->status == 0) << (opened ? opened->err : opened.error());
  auto about = display().wait_for_window("^About Quenlo$");
  ASSERT_TRUE(about) << about.error();
  int blue = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        auto shot = screenshot("about", *about);
        if (!shot) return false;
        blue = 0;
        for (int y = 0; y < shot->height; ++y) {
          for (int x = 0; x < shot->width; ++x) {
            if (shot->at(x, y).near({0x2f, 0x6f, 0xeb}, 12)) ++blue;
          }
        }
        return blue > 2000;
      },
      10s, 300ms))
      << "the About window shows no logo (" << blue << " pixels of its blue)";

  // The entry's Quit action reaches the running program over the session bus.
  auto actions = run_command({"gapplication", "list-actions", "com.quenlo.desktop"}, program_env());
  ASSERT_TRUE(actions && actions->status == 0) << (actions ? actions->err : actions.error());
  EXPECT_NE(("\n" + actions->out).find("\nquit\n"), std::string::npos) << actions->out;
  auto quit = run_command({"gapplication", "action", "com.quenlo.desktop", "quit"}, program_env());
  ASSERT_TRUE(quit && quit->status == 0) << (quit ? quit->err : quit.error());
  auto status = app->wait(kExitTimeout);
  ASSERT_TRUE(status.has_value()) << "the Quit action did not end the program";
  EXPECT_EQ(*status, 0) << app->stderr_text();
}

// Two copies of the program in folders of their own, one of them with a "%" and letters
// beyond ASCII in its name. The one launcher entry names the copy the user started last:
// a start that finds the other copy running hands over to it and writes nothing, so the
// two never take the entry from each other. Started through GLib's launcher (what GNOME
// and every GLib-based dock do), the entry starts the very copy it names, whatever its
// folder is called; an entry GLib cannot use would start nothing at all.
TEST_F(BundleE2E, TheLauncherEntryFollowsTheCopyStartedLastAndStartsItFromAnyFolder) {
  const fs::path archive = pack(kBuiltBundle, "1.2.0", m_root / "download");
  ASSERT_FALSE(archive.empty());
  const fs::path odd = unpack_release(archive, home() / "Apps 100% Quenlø");
  const fs::path plain = unpack_release(archive, home() / "Applications");
  ASSERT_FALSE(odd.empty());
  ASSERT_FALSE(plain.empty());
  const fs::path entry = home() / ".local/share/applications/com.quenlo.desktop.desktop";
  auto names = [&](const fs::path& bundle) {
    return main_group(read_text(entry))["X-Quenlo-Bundle"] == bundle.string();
  };

  // The odd copy starts and writes the entry.
  LaunchOptions options;
  options.program = odd / "quenlo";
  Process* first = launch(options);
  ASSERT_NE(first, nullptr);
  auto window = display().wait_for_window();
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(wait_until([&] { return names(odd); }, kReportTimeout)) << read_text(entry);
  ASSERT_NO_FATAL_FAILURE(expect_valid_entry(entry));
  const std::string written = read_text(entry);

  // The other copy, started while the first runs, hands over and leaves the entry alone.
  options.program = plain / "quenlo";
  Process* second = launch(options);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->wait(kExitTimeout), 0);
  EXPECT_EQ(read_text(entry), written) << "a start that handed over rewrote the entry";
  auto quit = run_command({"gapplication", "action", "com.quenlo.desktop", "quit"}, program_env());
  ASSERT_TRUE(quit && quit->status == 0) << (quit ? quit->err : quit.error());
  EXPECT_EQ(first->wait(kExitTimeout), 0);
  ASSERT_TRUE(display().wait_until_gone());

  // The launcher starts the copy in the folder with the "%".
  // gio ends once the program is spawned; the program stays in its process group, which
  // the test ends with `launcher` if it fails before the Quit below.
  SpawnOptions spawn;
  spawn.argv = {"gio", "launch", entry.string()};
  spawn.env_set = program_env();
  auto launcher = Process::spawn(spawn);
  ASSERT_TRUE(launcher) << launcher.error();
  EXPECT_EQ(launcher->wait(kExitTimeout), 0);
  auto started = display().wait_for_window();
  ASSERT_TRUE(started) << "the launcher entry started nothing:\n" << written;
  // The window's process is the program of the copy the entry names.
  auto pid = display().x_command({"xprop", "-id", *started, "_NET_WM_PID"});
  ASSERT_TRUE(pid && pid->status == 0);
  const std::string number = pid->out.substr(pid->out.find('=') + 1);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(std::stoi(number)) + "/exe", ec),
            odd / "quenlo")
      << ec.message();
  quit = run_command({"gapplication", "action", "com.quenlo.desktop", "quit"}, program_env());
  ASSERT_TRUE(quit && quit->status == 0) << (quit ? quit->err : quit.error());
  ASSERT_TRUE(display().wait_until_gone());
  EXPECT_EQ(read_text(entry), written);

  // Started by itself once the first has ended, the other copy takes the entry over.
  Process* last = launch(options);
  ASSERT_NE(last, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  EXPECT_TRUE(wait_until([&] { return names(plain); }, kReportTimeout)) << read_text(entry);
  ASSERT_NO_FATAL_FAILURE(expect_valid_entry(entry));
  quit = run_command({"gapplication", "action", "com.quenlo.desktop", "quit"}, program_env());
  ASSERT_TRUE(quit && quit->status == 0) << (quit ? quit->err : quit.error());
  EXPECT_EQ(last->wait(kExitTimeout), 0);
}

TEST_F(BundleE2E, DebianPackageIsLintianCleanAndNeverUpdatesItself) {
  const fs::path out = m_root / "deb";
  auto built = run_command(
      {QUENLO_RELEASE_BIN, "deb", "--bundle", kBuiltBundle.string(), "--out", out.string()}, {},
      300s);
  ASSERT_TRUE(built && built->status == 0) << (built ? built->err : built.error());
  const fs::path deb = built->out.substr(0, built->out.find('\n'));
  ASSERT_TRUE(fs::exists(deb)) << deb;
  EXPECT_EQ(deb.filename().string().rfind("quenlo_1.2.0_", 0), 0u) << deb;

  // lintian: no errors (E:). Its other remarks are printed for the record.
  auto lintian = run_command({"lintian", "--tag-display-limit", "0", deb.string()}, {}, 600s);
  ASSERT_TRUE(lintian) << lintian.error();
  std::cout << "lintian:\n" << lintian->out << lintian->err;
  EXPECT_EQ(("\n" + lintian->out).find("\nE: "), std::string::npos) << lintian->out;
  EXPECT_EQ(lintian->status, 0) << lintian->out << lintian->err;

  // The layout, unpacked as dpkg would.
  const fs::path root = m_root / "unpacked";
  auto x = run_command({"dpkg-deb", "-x", deb.string(), root.string()});
  ASSERT_TRUE(x && x->status == 0) << (x ? x->err : x.error());
  const fs::path opt = root / "opt/quenlo";
  EXPECT_TRUE(fs::is_regular_file(opt / "quenlo"));

  // The md5sums control file, as dpkg --verify and debsums use it: every regular file of
  // the package listed once (no control file, no link), and each sum right, checked by
  // md5sum against the unpacked files.
  const fs::path control = m_root / "control";
  auto e = run_command({"dpkg-deb", "-e", deb.string(), control.string()});
  ASSERT_TRUE(e && e->status == 0) << (e ? e->err : e.error());
  ASSERT_TRUE(fs::is_regular_file(control / "md5sums"));
  std::vector<std::string> listed;
  std::string absolute;  // the same lines with the unpacked files' full paths
  {
    std::istringstream lines(read_text(control / "md5sums"));
    for (std::string line; std::getline(lines, line);) {
      ASSERT_GT(line.size(), 34u) << line;
      EXPECT_EQ(line.substr(32, 2), "  ") << line;
      listed.push_back(line.substr(34));
      absolute += line.substr(0, 34) + (root / listed.back()).string() + "\n";
    }
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files.push_back(entry.path().lexically_relative(root).string());
    }
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(listed, files) << "md5sums lists other files than the package holds";
  EXPECT_NE(std::find(listed.begin(), listed.end(), "opt/quenlo/quenlo"), listed.end());
  const fs::path sums = m_root / "md5sums-absolute";
  std::ofstream(sums) << absolute;
  auto check = run_command({"md5sum", "--check", "--strict", "--quiet", sums.string()});
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(check->status, 0) << check->out << check->err;
  EXPECT_EQ(fs::read_symlink(root / "usr/bin/quenlo"), "/opt/quenlo/quenlo");
  auto marker = nlohmann::json::parse(read_text(opt / "quenlo-bundle.json"), nullptr, false);
  ASSERT_TRUE(marker.is_object()) << read_text(opt / "quenlo-bundle.json");
  EXPECT_EQ(marker.value("updates", ""), "package-manager");
  EXPECT_EQ(marker.value("id", ""), "com.quenlo.desktop");
  EXPECT_EQ(marker.value("version", ""), "1.2.0");
  const fs::path entry = root / "usr/share/applications/com.quenlo.desktop.desktop";
  auto keys = main_group(read_text(entry));
  // The package's entry takes the program's links and declares their scheme, so the
  // desktop hands them to the installed program.
  EXPECT_EQ(keys["Exec"], "/usr/bin/quenlo %u");
  EXPECT_EQ(keys["MimeType"], "x-scheme-handler/com.quenlo.desktop;");
  EXPECT_EQ(keys["TryExec"], "/usr/bin/quenlo");
  auto validated = run_command({"desktop-file-validate", entry.string()});
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(validated->status, 0) << validated->out << validated->err;
  EXPECT_EQ(keys.count("X-Quenlo-Bundle"), 0u) << "the package's entry is the package's";
  // The polkit action that makes the administrator's prompt name the update, for the
  // program under /opt and only with the installer's flag; the program prints the same
  // action for an administrator's own copy.
  const std::string action =
      read_text(root / "usr/share/polkit-1/actions/com.quenlo.desktop.update.policy");
  for (const char* part :
       {"<action id=\"com.quenlo.desktop.update\">",
        "<message>Authentication is required to update Quenlo</message>",
        "<annotate key=\"org.freedesktop.policykit.exec.path\">/opt/quenlo/quenlo</annotate>",
        "<annotate key=\"org.freedesktop.policykit.exec.argv1\">--quenlo-install-update</annotate>",
        "<allow_active>auth_admin</allow_active>"}) {
    EXPECT_NE(action.find(part), std::string::npos) << part << "\n" << action;
  }
  // Valid against polkit's own document type, as polkitd reads it.
  auto valid = run_command(
      {"xmllint", "--noout", "--dtdvalid", "/usr/share/polkit-1/policyconfig-1.dtd",
       (root / "usr/share/polkit-1/actions/com.quenlo.desktop.update.policy").string()});
  ASSERT_TRUE(valid) << valid.error();
  EXPECT_EQ(valid->status, 0) << valid->out << valid->err;
  auto printed = run_command({(opt / "quenlo").string(), "--quenlo-polkit-action"});
  ASSERT_TRUE(printed && printed->status == 0) << (printed ? printed->err : printed.error());
  // The same action, for the path the program runs from.
  std::string own_action = action;
  const std::string packaged_path = "/opt/quenlo/quenlo";
  own_action.replace(own_action.find(packaged_path), packaged_path.size(),
                     (opt / "quenlo").string());
  EXPECT_EQ(printed->out, own_action);
  ASSERT_NO_FATAL_FAILURE(expect_valid_entry(entry));
  for (const char* icon :
       {"16x16/apps/com.quenlo.desktop.png", "48x48/apps/com.quenlo.desktop.png",
        "512x512/apps/com.quenlo.desktop.png", "scalable/apps/com.quenlo.desktop.svg"}) {
    SCOPED_TRACE(icon);
    EXPECT_TRUE(fs::is_regular_file(root / "usr/share/icons/hicolor" / icon));
  }
  auto appstream =
      run_command({"appstreamcli", "validate", "--no-net",
                   (root / "usr/share/metainfo/com.quenlo.desktop.metainfo.xml").string()});
  ASSERT_TRUE(appstream) << appstream.error();
  EXPECT_EQ(appstream->status, 0) << appstream->out << appstream->err;

  // The program from the package, with a newer release on offer: it runs, asks for no
  // update, downloads nothing, and leaves the user's data folder without an entry.
  ASSERT_NO_FATAL_FAILURE(offer_next_version());
  LaunchOptions options;
  options.program = opt / "quenlo";
  Process* app = launch(options);
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(display().wait_for_window());
  ASSERT_TRUE(demo().report("loaded"));
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_TRUE(app->running()) << app->stderr_text();
  EXPECT_EQ(demo().count_requests("GET", kEndpointPath), 0);
  for (const auto& request : demo().requests()) {
    EXPECT_EQ(request.path.rfind("/releases/", 0), std::string::npos) << request.path;
  }
  EXPECT_FALSE(fs::exists(home() / ".local/share/applications/com.quenlo.desktop.desktop"));
  EXPECT_TRUE(display().find_windows("^Update ready$").empty());
}

// An administrator prints the polkit action from the folder the copy was unpacked to.
// A folder whose name XML cannot hold as text (a control character, bytes that are not
// UTF-8) is refused with a message and status 1, and nothing is printed; every other
// name, with spaces, markup characters and quotes, prints an action polkit's document
// type accepts.
TEST(PolkitActionFlag, AFolderNameXmlCannotHoldIsRefused) {
  struct Case {
    const char* name;
    std::string folder;
    bool refused;
  };
  const Case cases[] = {
      {"spaces and markup", "My Apps & <Tools>", false},
      {"quotes", "it's \"here\"", false},
      {"other scripts", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5", false},
      {"an escape", "apps\x1B[31m", true},
      {"a line break", "apps\nx", true},
      {"Latin-1, not UTF-8", "caf\xE9", true},
  };
  const fs::path root = artifacts_dir() / "polkit-folders";
  fs::remove_all(root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root / c.folder;
    fs::create_directories(folder);
    // A link to the built program (a copy where the file systems differ): the program
    // names the file it runs from.
    std::error_code ec;
    fs::create_hard_link(binary_dir() / "bin/quenlo", folder / "quenlo", ec);
    if (ec) fs::copy_file(binary_dir() / "bin/quenlo", folder / "quenlo");
    auto printed = run_command({(folder / "quenlo").string(), "--quenlo-polkit-action"});
    ASSERT_TRUE(printed) << printed.error();
    if (c.refused) {
      EXPECT_EQ(printed->status, 1);
      EXPECT_EQ(printed->out, "");
      EXPECT_NE(printed->err.find("cannot write a polkit action for "), std::string::npos)
          << printed->err;
      continue;
    }
    EXPECT_EQ(printed->status, 0) << printed->err;
    const fs::path policy = root / "action.policy";
    std::ofstream(policy, std::ios::binary) << printed->out;
    auto valid = run_command({"xmllint", "--noout", "--nonet", "--dtdvalid",
                              "/usr/share/polkit-1/policyconfig-1.dtd", policy.string()});
    ASSERT_TRUE(valid) << valid.error();
    EXPECT_EQ(valid->status, 0) << valid->out << valid->err;
  }
}

}  // namespace
}  // namespace quenlo::e2e
