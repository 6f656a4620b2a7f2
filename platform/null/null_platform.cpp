// The stub backend: every operation of the seam fails cleanly with kNotAvailable (or
// reports that nothing is there). It has no display, no files of its own and no processes;
// a build against it shows that the rest of the program needs nothing but the seam.
#include <memory>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/launcher.h"
#include "platform/null/backend.h"
#include "platform/own_bundle.h"
#include "platform/privileged.h"
#include "platform/process.h"
#include "platform/proxy_resolver.h"
#include "platform/subprocess.h"
#include "platform/user_folders.h"

namespace quenlo::platform {
namespace {

// Shared failure text: most callers pass it to fail() as it is, while open_own_bundle() and
// null::start() put a prefix of their own in front.
constexpr char kNotAvailable[] = "not available on this platform";

// For the files.h calls, whose errors are a std::error_code and not text; callers can compare it
// with std::errc::function_not_supported.
std::error_code not_supported() { return std::make_error_code(std::errc::function_not_supported); }

// Lets make_privileged_runner() return a real object, so the failure comes from run_as_admin() as
// an ordinary Status.
class NullRunner final : public PrivilegedRunner {
 public:
  Status run_as_admin(const PrivilegedCommand&) override { return fail(kNotAvailable); }
};

}  // namespace

// --- files.h
std::error_code exchange_at(int, const std::filesystem::path&, int, const std::filesystem::path&) {
  return not_supported();
}
std::error_code rename_no_replace_at(int, const std::filesystem::path&, int,
                                     const std::filesystem::path&) {
  return not_supported();
}
// The error takes the place of a descriptor, so the caller gets nothing to close.
tl::expected<int, std::error_code> open_beneath(int, const std::string&) {
  return tl::unexpected(not_supported());
}
tl::expected<int, std::error_code> open_no_links_beneath(int, const std::string&, int, unsigned) {
  return tl::unexpected(not_supported());
}
tl::expected<int, std::error_code> sealed_memory_file(std::span<const uint8_t>) {
  return tl::unexpected(not_supported());
}

// Returns nothing, so it has no way to report a failure; the descriptor is left untouched.
void start_writeback(int) {}

// --- launcher.h
const Launcher& system_launcher() {
  // Static because the function returns a reference, which must outlive the call.
  static const Launcher kNone{};
  return kNone;
}
Status open_with(const Launcher&, std::string_view) { return fail(kNotAvailable); }
Status open_external(std::string_view) { return fail(kNotAvailable); }

// --- own_bundle.h
tl::expected<OwnBundle, std::string> open_own_bundle(const ChainCheck&) {
  // The check is never called, since no folder is walked. The std::string is needed both as the
  // error type and because two character arrays cannot be joined with +.
  return tl::unexpected(std::string("cannot find this program's own file: ") + kNotAvailable);
}

// --- privileged.h
// NOLINTNEXTLINE(performance-unnecessary-value-param): the signature is the seam's.
std::unique_ptr<PrivilegedRunner> make_privileged_runner(std::vector<std::string>) {
  // Never null; the launcher arguments are dropped.
  return std::make_unique<NullRunner>();
}

// --- process.h
ProcessIdentity capture_process_identity() { return {}; }
Result<std::filesystem::path> executable_path() { return fail(kNotAvailable); }
Status spawn_detached(const std::filesystem::path&, const std::vector<std::string>&) {
  return fail(kNotAvailable);
}
Status spawn_self_detached(const std::vector<std::string>&) { return fail(kNotAvailable); }

// --- subprocess.h
Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_pidfd(std::exchange(other.m_pidfd, -1)) {}
// Taking each value with std::exchange leaves -1 in the source. Moving an object onto itself keeps
// its values: an m_pid of 7 becomes -1 inside the exchange, then 7 again by the assignment.
Child& Child::operator=(Child&& other) noexcept {
  m_pid = std::exchange(other.m_pid, -1);
  m_pidfd = std::exchange(other.m_pidfd, -1);
  return *this;
}
Child::~Child() { detach(); }
Result<ChildExit> Child::wait() { return fail(kNotAvailable); }
// Fails at once, whatever the deadline. An empty optional would be a success, which open_with() in
// the POSIX launcher takes to mean that the child is still running.
Result<std::optional<ChildExit>> Child::wait_until(std::chrono::steady_clock::time_point) {
  return fail(kNotAvailable);
}
void Child::kill_and_wait() {}
// Also run by the destructor, so destroying a Child has no effect on any process here.
void Child::detach() {}
Result<Child> start_child(const ChildOptions&) { return fail(kNotAvailable); }
Result<ChildExit> run_child(const ChildOptions&) { return fail(kNotAvailable); }

// --- user_folders.h
UserEnvironment UserEnvironment::current() { return {}; }
// Having no folder is an empty optional, not an error; neither argument is looked at.
std::optional<std::filesystem::path> user_folder(UserFolder, const UserEnvironment&) {
  return std::nullopt;
}
Status make_private_folder(const std::filesystem::path&) { return fail(kNotAvailable); }
Status make_private_file(const std::filesystem::path&) { return fail(kNotAvailable); }

namespace null {

// The caller gets "no desktop: not available on this platform" and no Runtime.
Result<std::unique_ptr<Runtime>> start() {
  return fail("no desktop: " + std::string(kNotAvailable));
}

}  // namespace null
// --- proxy_resolver.h

http::ProxyLookup system_proxy_lookup(std::chrono::milliseconds) { return {}; }

}  // namespace quenlo::platform
