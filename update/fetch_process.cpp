#include "update/fetch_process.h"

#include <fcntl.h>
#include <poll.h>
#include <quenlo/build_config.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/subprocess.h"
#include "support/base64.h"
#include "update/bundle.h"
#include "update/download_folder.h"
#include "update/release_list.h"

namespace quenlo::update {
namespace {

using Clock = std::chrono::steady_clock;

// The program's waits on one fetcher: each ends when the fetcher has been quiet for the
// quiet limit, and every one of them at the run's deadline.
class Watch {
 public:
  enum class Ready { kYes, kQuiet, kOverdue, kBroken };

  explicit Watch(const FetcherLimits& limits)
      : m_limits(limits), m_deadline(Clock::now() + limits.run) {}

  // Waits until `fd` has `events` (or has hung up, which the next read or write sees).
  Ready wait(int fd, short events) const {
    for (;;) {
      const auto now = Clock::now();
      if (now >= m_deadline) return Ready::kOverdue;
      const auto left = std::min<Clock::duration>(m_limits.quiet, m_deadline - now);
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd polled{fd, events, 0};
      const int n = poll(&polled, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        m_error = errno;
        return Ready::kBroken;
      }
      if (n == 0) return Clock::now() >= m_deadline ? Ready::kOverdue : Ready::kQuiet;
      return Ready::kYes;
    }
  }

  std::string why(Ready ready) const {
    switch (ready) {
      case Ready::kQuiet:
        return "the fetcher said nothing for " + seconds_text(m_limits.quiet);
      case Ready::kOverdue:
        return "the fetcher did not finish within " + seconds_text(m_limits.run);
      case Ready::kBroken:
        return std::string("cannot wait for the fetcher: ") + std::strerror(m_error);
      case Ready::kYes:
        break;
    }
    return {};
  }

 private:
  static std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds"
                          : std::to_string(ms) + " milliseconds";
  }

  FetcherLimits m_limits;
  Clock::time_point m_deadline;
  mutable int m_error = 0;  // why poll failed, for kBroken
};

// How reading from the fetcher ended.
struct Heard {
  Watch::Ready ready = Watch::Ready::kYes;  // kYes: the fetcher itself ended the reading
  bool done = false;                        // the line, or all the bytes, arrived
};

// The fetcher's answer line (newline included) into `line` and what came after it in the
// same read into `rest`. Empty lines before it are its signs of progress; each restarts
// the quiet limit, and none counts toward `limit`.
Heard read_answer(int fd, const Watch& watch, size_t limit, std::string& line, std::string& rest) {
  char buffer[4096];
  for (;;) {
    if (const auto ready = watch.wait(fd, POLLIN); ready != Watch::Ready::kYes) return {ready};
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {};
    std::string_view got(buffer, static_cast<size_t>(n));
    if (line.empty()) {
      const size_t start = got.find_first_not_of('\n');
      if (start == std::string_view::npos) continue;
      got.remove_prefix(start);
    }
    const size_t newline = got.find('\n');
    if (newline != std::string_view::npos) {
      line.append(got.substr(0, newline + 1));
      rest.assign(got.substr(newline + 1));
      return {.done = line.size() <= limit};
    }
    line.append(got);
    if (line.size() > limit) return {};
  }
}

// Reads exactly `size` bytes, `rest` first, into a package.
Heard read_package(int fd, const Watch& watch, std::string_view rest, uint64_t size,
                   PackageBytes& package) {
  const auto first = rest.substr(0, std::min<uint64_t>(rest.size(), size));
  if (!package.append({reinterpret_cast<const uint8_t*>(first.data()), first.size()})) return {};
  std::vector<uint8_t> buffer(256 * 1024);
  while (package.size() < size) {
    if (const auto ready = watch.wait(fd, POLLIN); ready != Watch::Ready::kYes) return {ready};
    const ssize_t n =
        read(fd, buffer.data(), std::min<uint64_t>(buffer.size(), size - package.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {};
    if (!package.append({buffer.data(), static_cast<size_t>(n)})) return {};
  }
  return {.done = true};
}

// Sends `text` whole to a fetcher that may not read it (then the watch ends the wait).
Heard send_all(int fd, const Watch& watch, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (const auto ready = watch.wait(fd, POLLOUT); ready != Watch::Ready::kYes) return {ready};
      continue;
    }
    if (n <= 0) return {};
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {.done = true};
}

}  // namespace

// Appends to `line`, so the caller passes it empty; `rest` is set only when a newline is found.
bool read_line(int fd, size_t limit, std::string& line, std::string& rest) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const std::string_view got(buffer, static_cast<size_t>(n));
    const size_t newline = got.find('\n');
    if (newline != std::string_view::npos) {
      line.append(got.substr(0, newline + 1));
      rest.assign(got.substr(newline + 1));
      // The newline counts towards the limit: a limit of 10 admits nine characters and the
      // newline.
      return line.size() <= limit;
    }
    line.append(got);
    if (line.size() > limit) return false;
  }
}

std::string encode_fetcher_answer(const FetcherAnswer& answer) {
  nlohmann::json json;
  switch (answer.outcome) {
    case FetcherAnswer::Outcome::kNone:
      json["outcome"] = "none";
      break;
    case FetcherAnswer::Outcome::kFailure:
      json["outcome"] = "failure";
      json["kind"] = static_cast<int>(answer.failure.kind);
      json["message"] = answer.failure.message;
      break;
    case FetcherAnswer::Outcome::kRelease:
      json["outcome"] = "release";
      json["version"] = answer.version.to_string();
      json["signature"] = answer.signature;
      json["size"] = answer.size;
      break;
  }
  if (answer.list) {
    json["list"] = base64::encode(answer.list->text);
    json["list_signature"] = base64::encode(answer.list->signature);
  }
  // A message may quote bytes that are not UTF-8 (a path): they become U+FFFD.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

tl::expected<FetcherAnswer, std::string> decode_fetcher_answer(std::string_view line) {
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object()) return tl::unexpected(std::string("the answer is no JSON object"));
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto outcome = text("outcome");
  FetcherAnswer answer;
  if (const auto list = text("list")) {
    const auto signature = text("list_signature");
    auto list_bytes = base64::decode(*list);
    auto signature_bytes = base64::decode(signature.value_or("-"));
    if (!list_bytes || !signature_bytes || list_bytes->size() > kMaxSignedListBytes ||
        signature_bytes->size() > kMaxListSignatureBytes) {
      return tl::unexpected(std::string("the release list does not read"));
    }
    answer.list = SignedList{std::string(list_bytes->begin(), list_bytes->end()),
                             std::string(signature_bytes->begin(), signature_bytes->end())};
  }
  if (outcome == "none") return answer;
  if (outcome == "failure") {
    answer.outcome = FetcherAnswer::Outcome::kFailure;
    const auto kind = json.find("kind");
    const auto message = text("message");
    if (kind == json.end() || !kind->is_number_integer() || !message || kind->get<int64_t>() < 0 ||
        kind->get<int64_t>() > static_cast<int>(kLastFailureKind)) {
      return tl::unexpected(std::string("the failure does not read"));
    }
    answer.failure = {static_cast<FailureKind>(kind->get<int>()), *message};
    return answer;
  }
  if (outcome == "release") {
    answer.outcome = FetcherAnswer::Outcome::kRelease;
    const auto version = text("version");
    const auto signature = text("signature");
    const auto size = json.find("size");
    if (!version || !signature || signature->empty() || size == json.end() ||
        !size->is_number_unsigned()) {
      return tl::unexpected(std::string("the release does not read"));
    }
    auto parsed = semver::parse(*version);
    if (!parsed) return tl::unexpected("the release's version does not read: " + *version);
    answer.version = std::move(*parsed);
    answer.signature = *signature;
    answer.size = size->get<uint64_t>();
    return answer;
  }
  return tl::unexpected(std::string("the answer has no known outcome"));
}

FetchOutcome fetch_in_fetcher(const FetcherRequest& request, const UpdateSettings& settings) {
  // What the checker would refuse at once is refused here, without a process.
  auto bundle = bundle_to_update(settings, request.executable);
  if (!bundle) return tl::unexpected(bundle.error());

  // Its standard input is a socket, so that writing to a fetcher that is gone cannot
  // raise SIGPIPE here; its standard output a pipe.
  int input[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    return fail(FailureKind::kIo,
                std::string("cannot talk to the fetcher: ") + std::strerror(errno));
  }
  platform::UniqueFd to_fetcher(input[0]), fetcher_input(input[1]);
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    return fail(FailureKind::kIo,
                std::string("cannot talk to the fetcher: ") + std::strerror(errno));
  }
  platform::UniqueFd from_fetcher(output[0]), fetcher_output(output[1]);

  platform::ChildOptions options;
  options.argv = {request.fetcher.string(), request.version.to_string(),
                  request.executable.string(), request.data_folder.string()};
  if (request.download_folder) options.argv.push_back(request.download_folder->string());
  options.input = fetcher_input.get();
  options.output = fetcher_output.get();
  auto child = platform::start_child(options);
  if (!child) return fail(FailureKind::kIo, child.error().message);
  fetcher_input.reset();
  fetcher_output.reset();

  const Watch watch(request.limits);
  const std::string line =
      request.settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // A fetcher that has already gone (it answered without reading) cannot take it; what
  // it answered is read all the same.
  Heard heard = send_all(to_fetcher.get(), watch, line);

  std::string answer_line, rest;
  if (heard.ready == Watch::Ready::kYes)
    heard = read_answer(from_fetcher.get(), watch, kMaxFetcherAnswer, answer_line, rest);
  const bool answered = heard.done;
  auto answer = answered ? decode_fetcher_answer(answer_line)
                         : tl::expected<FetcherAnswer, std::string>(tl::unexpected(std::string()));
  PackageBytes package;
  bool have_package = false;
  if (answer && answer->outcome == FetcherAnswer::Outcome::kRelease && !request.download_folder &&
      answer->size > 0 && answer->size <= build::kMaxPackageBytes) {
    heard = read_package(from_fetcher.get(), watch, rest, answer->size, package);
    have_package = heard.done;
  }
  // An answered fetcher ends by itself at once; its standard input stays open until then,
  // since closing it tells the fetcher to give up. One that does not end (it never
  // answered, or sends more than it said) is ended, and so is one that reached a limit.
  const bool timed_out = heard.ready != Watch::Ready::kYes;
  std::optional<std::optional<platform::ChildExit>> ended;
  if (!timed_out) {
    const auto grace = answered ? std::chrono::seconds(5) : std::chrono::seconds(1);
    if (auto waited = child->wait_until(Clock::now() + grace)) ended = *waited;
  }
  if (!ended || !*ended) child->kill_and_wait();
  to_fetcher.reset();
  from_fetcher.reset();
  if (timed_out) return fail(FailureKind::kTransport, watch.why(heard.ready));
  const bool succeeded = ended && *ended && (*ended)->success();

  if (!answered) {
    return fail(FailureKind::kTransport, succeeded || !ended || !*ended
                                             ? "the fetcher gave no answer"
                                             : (*ended)->describe(kFetcherName));
  }
  if (!answer)
    return fail(FailureKind::kBody, "the fetcher's answer does not read: " + answer.error());
  if (!succeeded) return fail(FailureKind::kTransport, "the fetcher did not end well");
  if (request.list) *request.list = answer->list;
  switch (answer->outcome) {
    case FetcherAnswer::Outcome::kNone:
      return std::optional<FetchedRelease>();
    case FetcherAnswer::Outcome::kFailure:
      return tl::unexpected(answer->failure);
    case FetcherAnswer::Outcome::kRelease:
      break;
  }
  if (request.download_folder) {
    auto kept = read_kept_package(*request.download_folder);
    if (!kept) return tl::unexpected(kept.error());
    package = std::move(*kept);
  } else if (!have_package) {
    return fail(FailureKind::kBody, "the fetcher's package broke off");
  }

  FetchedRelease fetched;
  AvailableUpdate& release = fetched.release;
  release.version = answer->version;
  release.current_version = request.version;
  release.signature = answer->signature;
  release.pubkey = settings.pubkey;
  release.require_signed_version = settings.require_signed_version;
  release.dangerous_insecure_transport_protocol = settings.dangerous_insecure_transport_protocol;
  release.bundle_path = std::move(*bundle);
  fetched.package = std::move(package);
  return std::optional<FetchedRelease>(std::move(fetched));
}

}  // namespace quenlo::update
