// quenlo-release: packs and signs a release for the update endpoint, or checks a
// package against its signature the way the program does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/base64.h"
#include "tools/release/deb.h"
#include "tools/release/release.h"
#include "update/verify.h"

namespace {

// Turns a command line into one call of the release library or the verifier, and its outcome into
// an exit status. main sorts the arguments into options with a value, bare flags and positional
// words without judging whether the command knows them; the run function of the chosen command
// then refuses what it does not take, fills in a request and makes the call. Results go to
// standard output and failures to standard error, so a script can read the printed paths. The
// functions share no state beyond the Args handed to them.
constexpr char kUsage[] =
    R"(Usage:
  quenlo-release package --bundle DIR --key SECRET.key --version VERSION
                         --base-url URL [--out DIR] [--platform KEY] [--name NAME]
                         [--notes TEXT] [--rollout PERCENT] [--expires-days DAYS]
  quenlo-release deb --bundle DIR [--out DIR] [--maintainer "NAME <EMAIL>"]
  quenlo-release verify --pubkey KEY.pub --signature FILE.minisig --version VERSION
                        [--require-signed-version] PACKAGE
  quenlo-release --help

package  Packs the bundle folder DIR into NAME-VERSION-KEY.tar.gz (one top-level folder),
         signs it with the unencrypted minisign secret key (prehashed, trusted comment
         "timestamp:<t>\tfile:<name>\tversion:<VERSION>") into the same name + ".minisig",
         and writes the release manifest latest.json whose package URL is URL/<name>.
         --out defaults to the current folder, --platform to linux-x86_64-app, --name
         to quenlo. DIR must be a bundle: its quenlo-bundle.json names the application
         com.quenlo.desktop, VERSION, the platform KEY begins with, and "updates": "self".
         A folder holding a device, FIFO, socket, an absolute symbolic link or one that
         leads out of DIR is refused; nothing is signed then. --rollout writes the
         manifest's "rollout": only that percentage of installations takes the release
         (each by a random bucket it keeps); without it every installation does.
         latest.json is the signed release list: it says until when it is valid
         ("expires", --expires-days after now, 7 by default) and its number
         ("sequence", one more than that of the latest.json already in --out, 1 for
         the first), and is signed with the same key into latest.json.minisig. Upload
         latest.json.minisig before latest.json.
deb      Builds the Debian package quenlo_VERSION_ARCH.deb of the bundle folder DIR:
         the bundle under /opt/quenlo with its marker saying "package-manager",
         /usr/bin/quenlo, and the desktop entry, icons and metainfo in /usr/share.
         Needs dpkg-deb, dpkg-shlibdeps and gzip. --out defaults to the current folder.
verify   Checks PACKAGE with the program's own verification against the minisign
         public-key file and signature file, VERSION being the announced version.
         Prints the failure on standard error.

Exit status: 0 success, 1 failure (not verified, or the release could not be made),
2 bad usage or unreadable input.
)";

// Returns the status instead of exiting, so callers can write "return usage_error(...)". Status 2
// keeps a wrong call apart from a release that could not be made, which gives 1.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "quenlo-release: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

// An empty file counts as read and gives an empty string: inserting no characters marks only the
// string stream as failed, while the result depends on the file stream. If the file does not open,
// out is left as it was.
bool read_whole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

struct Args {
  // Kept in command-line order, repeats included. The run functions assign as they go, so the last
  // value of a repeated option wins.
  std::vector<std::pair<std::string, std::string>> options;
  // Words beginning with "--" that are not valued options, whether known or not. "--out=DIR"
  // written as one word lands here too, and the command then refuses it.
  std::vector<std::string> flags;
  std::vector<std::string> positional;
};

// Options that take a value, per command.
bool takes_value(const std::string& option) {
  // One list serves all the commands. A new valued option must be added here as well as in its run
  // function; otherwise main files it as a flag and its value as a positional argument.
  static const char* kValued[] = {
      "--bundle", "--key",    "--version",   "--base-url",   "--out",     "--platform",    "--name",
      "--notes",  "--pubkey", "--signature", "--maintainer", "--rollout", "--expires-days"};
  for (const char* v : kValued) {
    if (option == v) return true;
  }
  return false;
}

int run_package(const Args& args) {
  quenlo::release::ReleaseRequest r;
  r.out_dir = ".";
  // Presence is tracked apart from the value, so an empty --base-url passes the check below and is
  // left to make_release, which refuses it.
  bool have_bundle = false, have_key = false, have_version = false, have_base = false;
  for (const auto& [k, v] : args.options) {
    if (k == "--bundle") {
      r.bundle = v;
      have_bundle = true;
    } else if (k == "--key") {
      r.secret_key_file = v;
      have_key = true;
    } else if (k == "--version") {
      r.version = v;
      have_version = true;
    } else if (k == "--base-url") {
      r.base_url = v;
      have_base = true;
    } else if (k == "--out") {
      r.out_dir = v;
    } else if (k == "--platform") {
      r.platform = v;
    } else if (k == "--name") {
      r.name = v;
    } else if (k == "--notes") {
      r.notes = v;
    } else if (k == "--expires-days") {
      char* end = nullptr;
      const long days = std::strtol(v.c_str(), &end, 10);
      // The whole text must be the number: "7d" stops at the "d" and is refused. Empty text needs
      // its own test, because there the end pointer equals both the start and the end of the
      // string.
      if (v.empty() || end != v.c_str() + v.size() || days < 1 || days > 366)
        return usage_error("--expires-days needs a number of days from 1 to 366");
      r.lifetime = std::chrono::days(days);
    } else if (k == "--rollout") {
      char* end = nullptr;
      const double percent = std::strtod(v.c_str(), &end);
      // The range test is written as a negation so that "nan", which strtod accepts, is refused
      // too: every comparison with it is false.
      if (v.empty() || end != v.c_str() + v.size() || !(percent >= 0 && percent <= 100))
        return usage_error("--rollout needs a percentage from 0 to 100");
      r.rollout = percent;
    } else
      return usage_error("package does not take " + k);
  }
  if (!args.flags.empty()) return usage_error("package does not take " + args.flags.front());
  if (!args.positional.empty())
    return usage_error("unexpected argument " + args.positional.front());
  if (!have_bundle || !have_key || !have_version || !have_base) {
    return usage_error("package needs --bundle, --key, --version and --base-url");
  }
  auto files = quenlo::release::make_release(r);
  if (!files) {
    std::fprintf(stderr, "quenlo-release: %s\n", files.error().message.c_str());
    return 1;
  }
  std::printf("%s\n%s\n%s\n", files->package.c_str(), files->signature.c_str(),
              files->manifest.c_str());
  return 0;
}

int run_deb(const Args& args) {
  // The maintainer keeps the default of DebRequest unless the option is given. The bundle has no
  // default and is the one option demanded below.
  quenlo::release::DebRequest r;
  r.out_dir = ".";
  bool have_bundle = false;
  for (const auto& [k, v] : args.options) {
    if (k == "--bundle") {
      r.bundle = v;
      have_bundle = true;
    } else if (k == "--out") {
      r.out_dir = v;
    } else if (k == "--maintainer") {
      r.maintainer = v;
    } else {
      return usage_error("deb does not take " + k);
    }
  }
  if (!args.flags.empty()) return usage_error("deb does not take " + args.flags.front());
  if (!args.positional.empty())
    return usage_error("unexpected argument " + args.positional.front());
  if (!have_bundle) return usage_error("deb needs --bundle");
  auto deb = quenlo::release::make_deb(r);
  if (!deb) {
    std::fprintf(stderr, "quenlo-release: %s\n", deb.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", deb->c_str());
  return 0;
}

int run_verify(const Args& args) {
  std::string pubkey_path, signature_path, version;
  for (const auto& [k, v] : args.options) {
    if (k == "--pubkey") {
      pubkey_path = v;
    } else if (k == "--signature") {
      signature_path = v;
    } else if (k == "--version") {
      version = v;
    } else {
      return usage_error("verify does not take " + k);
    }
  }
  bool require = false;
  for (const auto& f : args.flags) {
    if (f == "--require-signed-version") {
      require = true;
    } else {
      return usage_error("verify does not take " + f);
    }
  }
  // Unlike in run_package, an empty value counts as a missing option here.
  if (pubkey_path.empty() || signature_path.empty() || version.empty() ||
      args.positional.size() != 1) {
    return usage_error("verify needs --pubkey, --signature, --version and one PACKAGE");
  }
  std::string pubkey, signature, package;
  // The pairs hold references, so writing to "out" fills the three local strings even though the
  // pair itself is const. Reading stops at the first file that fails, with status 2 rather than
  // the 1 of a failed verification.
  for (const auto& [path, out] : {std::pair<const std::string&, std::string&>{pubkey_path, pubkey},
                                  {signature_path, signature},
                                  {args.positional.front(), package}}) {
    if (!read_whole(path, out)) {
      std::fprintf(stderr, "quenlo-release: cannot read %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return 2;
    }
  }
  // The program receives both files Base64-encoded (the key compiled in, the signature
  // in the manifest), so they take the same way here.
  auto result = quenlo::update::verify_signature(
      quenlo::base64::encode(pubkey), quenlo::base64::encode(signature),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(package.data()), package.size()),
      version, require);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  std::printf("Signature and comment signature verified\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error("a command is needed");
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Args args;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Help is honoured anywhere after the command, even an unknown one. After a valued option it
    // is that option's value instead: "--notes --help" sets the notes to "--help", since the value
    // is taken unseen and skipped by the loop.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a.starts_with("--") && takes_value(a)) {
      if (i + 1 >= argc) return usage_error(a + " needs a value");
      args.options.emplace_back(a, argv[++i]);
    } else if (a.starts_with("--")) {
      args.flags.push_back(a);
    } else {
      // Words with a single dash, such as "-x", also end up here.
      args.positional.push_back(a);
    }
  }
  // Expected failures come back as values; this catches what the libraries throw, such as a failed
  // allocation, and turns it into status 1 instead of letting it end the process.
  try {
    if (command == "package") return run_package(args);
    if (command == "verify") return run_verify(args);
    if (command == "deb") return run_deb(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenlo-release: %s\n", e.what());
    return 1;
  }
  // Reached only when no command name matched, since each branch above returns.
  return usage_error("unknown command " + command);
}
