/*
 * Runs one update check in a child process and turns what comes back into a FetchOutcome.
 * fetch_in_fetcher settles the bundle, starts the fetcher, sends it the settings and reads its
 * answer line; read_line leaves the surplus of its last read in `rest`, which read_package must
 * take first when the package follows over the pipe. The package is read before the wait, because
 * a fetcher blocked on a full pipe would not end. encode_fetcher_answer and decode_fetcher_answer
 * are the two sides of the line and must agree on field names and value types.
 */
#include "update/fetch_process.h"

#include <fcntl.h>
#include <quenlo/build_config.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/subprocess.h"
#include "update/bundle.h"
#include "update/download_folder.h"

namespace quenlo::update {
namespace {

// Reads exactly `size` bytes, `rest` first, into a package.
bool read_package(int fd, std::string_view rest, uint64_t size, PackageBytes& package) {
  // `rest` may hold more than the package: with size 3 and "PKGxx" only "PKG" is taken.
  const auto first = rest.substr(0, std::min<uint64_t>(rest.size(), size));
  if (!package.append({reinterpret_cast<const uint8_t*>(first.data()), first.size()})) return false;
  std::vector<uint8_t> buffer(256 * 1024);
  // Each read is capped at what is still missing, so nothing past the package is consumed. With
  // size 300000 and 1000 bytes from `rest`, full reads take 262144 and then 36856 bytes; an end of
  // file before that makes the result false.
  while (package.size() < size) {
    const ssize_t n =
        read(fd, buffer.data(), std::min<uint64_t>(buffer.size(), size - package.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!package.append({buffer.data(), static_cast<size_t>(n)})) return false;
  }
  return true;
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
      // The enum's number travels to another program, so both must be built with the same order of
      // FailureKind.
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
  // A message may quote bytes that are not UTF-8 (a path): they become U+FFFD.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

tl::expected<FetcherAnswer, std::string> decode_fetcher_answer(std::string_view line) {
  // With exceptions off, a syntax error yields a discarded value, which the object test refuses
  // together with arrays and bare values.
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object()) return tl::unexpected(std::string("the answer is no JSON object"));
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing or non-text outcome is an empty optional, equal to none of the literals, and so
  // reaches the last error.
  const auto outcome = text("outcome");
  FetcherAnswer answer;
  if (outcome == "none") return answer;
  if (outcome == "failure") {
    answer.outcome = FetcherAnswer::Outcome::kFailure;
    const auto kind = json.find("kind");
    const auto message = text("message");
    // The range is checked in 64 bits before the cast: 4294967296 is refused here, where narrowing
    // it to int first would make it 0. kInstall is the upper bound, so a kind placed after it is
    // refused until this test changes.
    if (kind == json.end() || !kind->is_number_integer() || !message || kind->get<int64_t>() < 0 ||
        kind->get<int64_t>() > static_cast<int>(FailureKind::kInstall)) {
      return tl::unexpected(std::string("the failure does not read"));
    }
    answer.failure = {static_cast<FailureKind>(kind->get<int>()), *message};
    return answer;
  }
  if (outcome == "release") {
    answer.outcome = FetcherAnswer::Outcome::kRelease;
    const auto version = text("version");
    const auto signature = text("signature");
    // The parser marks whole numbers from 0 up as unsigned, so -1 and 3.0 are refused. Zero
    // passes; fetch_in_fetcher bounds the size before it reads.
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
  // The child has its own copies. If this process kept the pipe's write end, read_line would never
  // see the end of file when the fetcher dies without answering.
  fetcher_input.reset();
  fetcher_output.reset();

  const std::string line =
      request.settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // A fetcher that has already gone (it answered without reading) cannot take it; what
  // it answered is read all the same.
  (void)send(to_fetcher.get(), line.data(), line.size(), MSG_NOSIGNAL);

  std::string answer_line, rest;
  const bool answered = read_line(from_fetcher.get(), kMaxFetcherAnswer, answer_line, rest);
  auto answer = answered ? decode_fetcher_answer(answer_line)
                         : tl::expected<FetcherAnswer, std::string>(tl::unexpected(std::string()));
  PackageBytes package;
  bool have_package = false;
  // A size of 0 or above kMaxPackageBytes is not read; have_package then stays false and the
  // release fails as kBody below.
  if (answer && answer->outcome == FetcherAnswer::Outcome::kRelease && !request.download_folder &&
      answer->size > 0 && answer->size <= build::kMaxPackageBytes) {
    have_package = read_package(from_fetcher.get(), rest, answer->size, package);
  }
  // An answered fetcher ends by itself at once; its standard input stays open until then,
  // since closing it tells the fetcher to give up. One that does not end (it never
  // answered, or sends more than it said) is ended.
  const auto grace = answered ? std::chrono::seconds(5) : std::chrono::seconds(1);
  auto ended = child->wait_until(std::chrono::steady_clock::now() + grace);
  if (!ended || !*ended) child->kill_and_wait();
  to_fetcher.reset();
  from_fetcher.reset();
  const bool succeeded = ended && *ended && (*ended)->success();

  if (!answered) {
    // describe() needs an exit status, so it is used only for a fetcher that ended by itself and
    // without success.
    return fail(FailureKind::kTransport, succeeded || !ended || !*ended
                                             ? "the fetcher gave no answer"
                                             : (*ended)->describe(kFetcherName));
  }
  if (!answer)
    return fail(FailureKind::kBody, "the fetcher's answer does not read: " + answer.error());
  // Tested after the answer's form: bad JSON is kBody whatever the exit status, while a readable
  // answer followed by exit 1 is kTransport.
  if (!succeeded) return fail(FailureKind::kTransport, "the fetcher did not end well");
  switch (answer->outcome) {
    case FetcherAnswer::Outcome::kNone:
      return std::optional<FetchedRelease>();
    case FetcherAnswer::Outcome::kFailure:
      return tl::unexpected(answer->failure);
    case FetcherAnswer::Outcome::kRelease:
      break;
  }
  // Mapped only now that the fetcher has ended, so it is no longer writing the file.
  if (request.download_folder) {
    auto kept = map_kept_package(*request.download_folder);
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
