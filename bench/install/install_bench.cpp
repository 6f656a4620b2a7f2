// quenlo-install-bench [--dir FOLDER] [--mib N] [--files N] [--rounds N]
//
// Makes a bundle of N files (default about 5,000) totalling N MiB (default 200), packs it
// with GNU tar (gzip), signs it with minisign and the development key, then, in rounds,
// times the installer's helper process replacing an installed bundle with it and
// `tar -xzf` unpacking the same package into a fresh folder of the same file system (then
// `sync -f`, the flush the installer makes), the two taking turns to go first.
// Reports the medians and the helper's peak resident memory against the target:
// package size + 64 MiB.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/testing.h"

namespace fs = std::filesystem;

namespace {

struct Run {
  int exit_code = -1;
  double seconds = 0;
  long max_rss_kib = 0;
};

Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  const quenlo::testing::SpawnArrays arrays(argv, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Run result;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, arrays.argv()[0], &actions, nullptr, arrays.argv(), arrays.envp()) != 0)
    return result;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.max_rss_kib = usage.ru_maxrss;
  return result;
}

void must(const Run& r, const char* what) {
  if (r.exit_code != 0) {
    std::fprintf(stderr, "%s failed (exit %d)\n", what, r.exit_code);
    std::exit(1);
  }
}

// Bytes that compress about as well as a real application bundle's mix of machine code
// and resources (gzip keeps roughly 60 to 70 per cent).
void fill(std::string& buffer, std::mt19937_64& random) {
  for (auto& ch : buffer) ch = static_cast<char>(random() % 48);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path();
  size_t mib = 200, files = 5000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir")
      base = argv[i + 1];
    else if (flag == "--mib")
      mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (flag == "--files")
      files = std::strtoul(argv[i + 1], nullptr, 10);
    else if (flag == "--rounds")
      rounds = std::atoi(argv[i + 1]);
  }
  std::string tmpl = (base / "quenlo-install-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path root = tmpl;
  const fs::path src = root / "src";
  const fs::path apps = root / "Applications";
  const fs::path bundle = apps / "Quenlo.app";
  const fs::path tmp = root / "tmp";
  fs::create_directories(src / "Quenlo.app");
  fs::create_directories(apps);
  fs::create_directories(tmp);

  // The bundle: files in folders of 100, sizes spread around the mean.
  std::mt19937_64 random(42);
  const size_t mean = mib * 1024 * 1024 / files;
  std::string buffer;
  for (size_t i = 0; i < files; ++i) {
    const fs::path dir = src / "Quenlo.app" / "Contents" / ("d" + std::to_string(i / 100));
    fs::create_directories(dir);
    buffer.resize(mean / 2 + random() % mean);
    fill(buffer, random);
    std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary)
        .write(buffer.data(), static_cast<long>(buffer.size()));
  }
  const fs::path package = root / "package.tar.gz";
  must(run({"tar", "-czf", package.string(), "-C", src.string(), "Quenlo.app"}), "tar -czf");
  fs::remove_all(src);
  const std::string keys = QUENLO_DEV_KEYS;
  must(run({"minisign", "-S", "-s", keys + "/quenlo-dev.key", "-m", package.string(), "-x",
            (root / "package.minisig").string(), "-t", "version:1.3.0"}),
       "minisign");
  {
    // The helper reads the Base64 texts the manifest and the settings carry.
    must(run({"sh", "-c",
              "base64 -w0 < '" + (root / "package.minisig").string() + "' > '" +
                  (root / "signature.b64").string() + "'"}),
         "base64");
    std::ofstream(root / "pubkey.b64")
        << quenlo::testing::read_file(keys + "/dev-updater-pubkey.txt");
  }
  const auto package_size = fs::file_size(package);

  std::vector<double> install_times, tar_times, flush_times, ratios;
  long peak_kib = 0;
  for (int r = 0; r < rounds; ++r) {
    // The two sides take turns going first, so that neither always meets the page cache
    // and the disk as the other left them.
    const auto install_once = [&]() {
      // An installed bundle to replace (an empty one: its removal is not what is measured).
      fs::remove_all(bundle);
      fs::create_directories(bundle / "Contents");
      run({"sync"});
      Run install = run({QUENLO_INSTALL_HELPER, bundle.string(), package.string(),
                         (root / "signature.b64").string(), (root / "pubkey.b64").string()},
                        {"TMPDIR=" + tmp.string()});
      must(install, "the installer");
      install_times.push_back(install.seconds);
      peak_kib = std::max(peak_kib, install.max_rss_kib);
    };
    const auto tar_once = [&]() {
      const fs::path out = root / ("tar-out-" + std::to_string(r));
      fs::create_directories(out);
      run({"sync"});
      Run tar = run({"tar", "-xzf", package.string(), "-C", out.string()});
      must(tar, "tar -xzf");
      tar_times.push_back(tar.seconds);
      // What the installer's flush costs on the same tree: tar does not flush, so the same
      // flush (syncfs of the file system) is timed after it.
      Run flush = run({"sync", "-f", out.string()});
      must(flush, "sync -f");
      flush_times.push_back(flush.seconds);
      fs::remove_all(out);
    };
    if (r % 2 == 0) {
      install_once();
      tar_once();
    } else {
      tar_once();
      install_once();
    }
    ratios.push_back(install_times.back() / (tar_times.back() + flush_times.back()));
    std::printf(
        "round %d (%s first): installer %.2f s, tar -xzf %.2f s + sync -f %.2f s, ratio %.2f\n",
        r + 1, r % 2 == 0 ? "installer" : "tar", install_times.back(), tar_times.back(),
        flush_times.back(), ratios.back());
  }
  fs::remove_all(root);

  const double package_mib = static_cast<double>(package_size) / (1024 * 1024);
  const double peak_mib = static_cast<double>(peak_kib) / 1024;
  std::printf("bundle: %zu files, %zu MiB; package %.1f MiB (gzip)\n", files, mib, package_mib);
  std::printf("installer (verify + unpack + swap): median %.2f s of %d\n", median(install_times),
              rounds);
  std::printf("tar -xzf (unpack only):              median %.2f s of %d\n", median(tar_times),
              rounds);
  std::printf("installer / tar: %.2f\n", median(install_times) / median(tar_times));
  std::printf("flush of tar's tree (sync -f):       median %.2f s of %d\n", median(flush_times),
              rounds);
  std::printf("installer / (tar + flush): %.2f (median of the rounds' own ratios: %.2f)\n",
              median(install_times) / (median(tar_times) + median(flush_times)), median(ratios));
  std::printf("installer peak memory: %.1f MiB; target package + 64 MiB = %.1f MiB: %s\n", peak_mib,
              package_mib + 64, peak_mib <= package_mib + 64 ? "met" : "NOT met");
  return peak_mib <= package_mib + 64 ? 0 : 3;
}
