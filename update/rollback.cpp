#include "update/rollback.h"

#include <fcntl.h>
#include <poll.h>
#include <quenlo/build_config.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/subprocess.h"
#include "platform/user_folders.h"
#include "support/atomic_file.h"
#include "support/small_file.h"
#include "update/bundle.h"
#include "update/install.h"

extern char** environ;

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kRejectedFileName[] = "rejected-releases.json";
constexpr char kHealthyMessage[] = "healthy\n";
// Another instance of the program was already running and got the launch instead.
constexpr char kHandedOverMessage[] = "handed-over\n";
// A list of versions is a few hundred bytes; a larger file is not ours.
constexpr std::uintmax_t kMaxRejectedFileSize = 64 * 1024;

// The health socket this program inherited; -1 when no watcher listens.
int g_health_fd = -1;

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool is_folder_no_follow(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> read_rejected(const fs::path& data_folder) {
  const auto text =
      support::read_small_file(rejected_versions_file(data_folder), kMaxRejectedFileSize);
  if (!text) return {};
  auto json = nlohmann::json::parse(*text, nullptr, false);
  std::vector<std::string> versions;
  if (!json.is_object() || !json.contains("versions") || !json["versions"].is_array()) return {};
  for (const auto& item : json["versions"]) {
    if (item.is_string()) versions.push_back(item.get<std::string>());
  }
  return versions;
}

// Starts `program` in a session of its own, standard streams on the null device and
// `health_fd` (if not -1) as descriptor 3, named in the environment.
tl::expected<platform::Child, platform::Error> start_program(
    const fs::path& program, const std::vector<std::string>& arguments, int health_fd) {
  platform::ChildOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  // The environment with the health variable set (or removed).
  std::vector<std::string> environment;
  const std::string prefix = std::string(kHealthFdVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).starts_with(prefix)) continue;
    environment.emplace_back(*e);
  }
  if (health_fd >= 0) {
    environment.push_back(prefix + "3");
    options.passed.push_back(health_fd);
  }
  options.environment = std::move(environment);
  options.new_session = true;
  return platform::start_child(options);
}

enum class Report { kHealthy, kHandedOver, kNone };

// Waits for the program's report on `fd` until `deadline`. kNone when the other end closed
// (the program ended) or the time ran out.
Report wait_for_report(int fd, Clock::time_point deadline) {
  std::string received;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Report::kNone;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Report::kNone;
    if (r == 0) continue;
    char buffer[64];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Report::kNone;
    received.append(buffer, static_cast<size_t>(n));
    if (received.find(kHealthyMessage) != std::string::npos) return Report::kHealthy;
    if (received.find(kHandedOverMessage) != std::string::npos) return Report::kHandedOver;
    if (received.size() > 1024) return Report::kNone;
  }
}

// Sends `message` to the watcher, if one listens; true when it was sent whole.
bool tell_watcher(std::string_view message) {
  if (g_health_fd < 0) return false;
  const bool told = send(g_health_fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(message.size());
  close(g_health_fd);
  g_health_fd = -1;
  return told;
}

}  // namespace

std::chrono::milliseconds probation_time() {
  if (build::kDevelopmentBuild) {
    if (const char* value = std::getenv("QUENLO_PROBATION_MS")) {
      char* end = nullptr;
      const long long ms = std::strtoll(value, &end, 10);
      if (end != value && *end == '\0' && ms > 0 && ms <= 600'000)
        return std::chrono::milliseconds(ms);
    }
  }
  return kProbation;
}

fs::path kept_bundle_path(const fs::path& bundle) {
  return bundle.parent_path() / ("." + bundle.filename().string() + ".previous");
}

void discard_tree(const fs::path& path) {
  if (!exists_no_follow(path)) return;
  fs::path doomed = path;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const fs::path candidate =
        path.parent_path() / ("." + path.filename().string() + ".discard-" + random_suffix());
    if (exists_no_follow(candidate)) continue;
    if (!platform::rename_no_replace(path, candidate)) {
      doomed = candidate;
    }
    break;
  }
  std::error_code ec;
  fs::remove_all(doomed, ec);
}

bool keep_previous_bundle(const fs::path& old_tree, const fs::path& bundle) {
  if (!bundle.has_parent_path()) return false;
  const fs::path kept = kept_bundle_path(bundle);
  discard_tree(kept);
  if (std::rename(old_tree.c_str(), kept.c_str()) != 0) return false;
  flush_folder(bundle.parent_path());
  return true;
}

fs::path rejected_versions_file(const fs::path& data_folder) {
  return data_folder / kRejectedFileName;
}

fs::path program_data_folder() {
  const fs::path home = platform::user_folder(platform::UserFolder::Data).value_or(fs::path());
  if (home.empty()) return {};
  return home / kApplicationId;
}

bool is_rejected_version(const fs::path& data_folder, const semver::Version& version) {
  if (data_folder.empty()) return false;
  const std::string text = version.to_string();
  const auto versions = read_rejected(data_folder);
  return std::find(versions.begin(), versions.end(), text) != versions.end();
}

tl::expected<void, std::string> record_rejected_version(const fs::path& data_folder,
                                                        const semver::Version& version) {
  if (data_folder.empty()) return tl::unexpected(std::string("the data folder is not known"));
  std::error_code ec;
  if (!fs::exists(data_folder, ec)) {
    fs::create_directories(data_folder, ec);
    chmod(data_folder.c_str(), 0700);
  }
  auto versions = read_rejected(data_folder);
  const std::string text = version.to_string();
  if (std::find(versions.begin(), versions.end(), text) == versions.end()) versions.push_back(text);
  nlohmann::json json = {{"versions", versions}};
  auto written = support::write_file_atomically(rejected_versions_file(data_folder), json.dump(2));
  if (!written) return tl::unexpected(written.error().message);
  return {};
}

std::optional<std::vector<std::string>> watch_arguments(const fs::path& executable,
                                                        const std::vector<std::string>& arguments) {
  if (executable.empty() || !executable.has_parent_path()) return std::nullopt;
  if (!is_folder_no_follow(kept_bundle_path(executable.parent_path()))) return std::nullopt;
  std::vector<std::string> args{kWatchFlag, executable.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  return args;
}

WatchOutcome watch_restart(const WatchRequest& request) {
  signal(SIGPIPE, SIG_IGN);
  const fs::path bundle = request.executable.parent_path();
  const fs::path kept = kept_bundle_path(bundle);
  // The version on probation, from the marker of the bundle that is about to start.
  const auto marker = read_bundle_marker(bundle);

  int pair[2];
  Report report = Report::kNone;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    auto child = start_program(request.executable, request.arguments, pair[1]);
    close(pair[1]);
    if (child) {
      report = wait_for_report(pair[0], Clock::now() + request.probation + request.start_allowance);
      if (report == Report::kNone) {
        // The program leads its own session: its helper processes go with it.
        child->kill_and_wait();
      } else if (report == Report::kHandedOver) {
        (void)child->wait();
      }
    }
    close(pair[0]);
  } else {
    // Without a socket the new version cannot be watched; it is started all the same, and
    // a failure of this process is never taken for a failure of the release.
    (void)start_program(request.executable, request.arguments, -1);
    return WatchOutcome::kNoWayBack;
  }
  if (report == Report::kHealthy) {
    discard_tree(kept);
    return WatchOutcome::kHealthy;
  }
  // An instance of the new version already runs; whichever start proves healthy first
  // discards the kept bundle.
  if (report == Report::kHandedOver) return WatchOutcome::kHandedOver;

  // The new version failed. The old bundle must be a bundle of this application to be put
  // back; anything else stays where it is.
  if (!is_folder_no_follow(kept) || !read_bundle_marker(kept)) return WatchOutcome::kNoWayBack;
  // Recorded first: whatever happens next, this version is not installed again.
  if (marker) (void)record_rejected_version(request.data_folder, marker->version);
  if (exchange_bundles(kept, bundle)) return WatchOutcome::kNoWayBack;
  flush_folder(bundle.parent_path());
  // The kept path now holds the rejected tree.
  discard_tree(kept);
  // The old program runs on in its own session; this process does not wait for it.
  (void)start_program(request.executable, request.arguments, -1);
  return WatchOutcome::kRolledBack;
}

int watch_exit_status(WatchOutcome outcome) {
  switch (outcome) {
    case WatchOutcome::kHealthy:
    case WatchOutcome::kHandedOver:
      return 0;
    case WatchOutcome::kRolledBack:
      return 1;
    case WatchOutcome::kNoWayBack:
      return 2;
  }
  return 2;
}

int watch_main(int argc, char** argv) {
  if (argc < 1) {
    std::fprintf(stderr, "usage: %s EXECUTABLE [ARGUMENTS...]\n", kWatchFlag);
    return 2;
  }
  WatchRequest request;
  request.executable = argv[0];
  for (int i = 1; i < argc; ++i) request.arguments.emplace_back(argv[i]);
  request.data_folder = program_data_folder();
  request.probation = probation_time();
  return watch_exit_status(watch_restart(request));
}

int take_health_socket() {
  const char* value = std::getenv(kHealthFdVariable);
  if (!value) return -1;
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  unsetenv(kHealthFdVariable);
  if (end == value || *end != '\0' || fd < 3 || fd > 65535) return -1;
  struct stat st {};
  if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  g_health_fd = static_cast<int>(fd);
  return g_health_fd;
}

void report_handed_over() { (void)tell_watcher(kHandedOverMessage); }

void report_healthy(const fs::path& executable) {
  const bool told = tell_watcher(kHealthyMessage);
  // The watcher discards the kept bundle; without one (it was killed, or the program was
  // started by the user after "Later"), the program does it, but only when it is the
  // program the bundle path holds now. An old program that has just installed a new
  // version runs from the kept bundle itself, which must stay for the restart.
  if (told || executable.empty() || !executable.has_parent_path()) return;
  struct stat running {
  }, installed{};
  const auto self = platform::executable_path();
  if (!self || stat(self->c_str(), &running) != 0 || stat(executable.c_str(), &installed) != 0)
    return;
  if (running.st_dev != installed.st_dev || running.st_ino != installed.st_ino) return;
  discard_tree(kept_bundle_path(executable.parent_path()));
}

}  // namespace quenlo::update
