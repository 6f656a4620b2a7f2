/*
 * Runs a TLS web service on loopback that serves demo pages, collects reports, logs requests,
 * hands out release files and plays a sign-in provider, with faults that can be switched on while
 * it runs. start() checks the options, fills one State, builds an IPv4 and, where possible, an
 * IPv6 server, installs the same routes on both and waits until each accept loop has begun.
 * Handlers run on worker threads and meet only in State, where they copy what they need under a
 * mutex before answering. stop() first wakes handlers that wait, then stops the servers and joins
 * their threads.
 */
#include "tools/demo/demo_server.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "tools/release/release.h"

namespace quenlo::demo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Long-polls are capped so a forgotten client cannot hold a worker for ever.
constexpr int kMaxWaitMs = 60'000;
// 1 << 20 is 1,048,576 bytes, the largest request body the library accepts; it bounds what a
// single report can store.
constexpr size_t kMaxBody = 1 << 20;
// Once this many entries are held, later requests are dropped from the log, so it keeps the
// earliest ones until it is cleared.
constexpr size_t kMaxLogEntries = 100'000;
// Enough workers for the web view's parallel connections plus a few long-polls.
constexpr size_t kWorkers = 32;

// Wall-clock time, for stamps that are shown to clients. Waits use the steady Clock instead, so
// that setting the system time cannot shorten or stretch them.
double unix_ms_now() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// The latest report under a key; an earlier body is overwritten, and only `count` tells that there
// was one.
struct Report {
  std::string body;
  std::string content_type;
  size_t count = 0;  // how many reports arrived under this key since it was last cleared
  double time_ms = 0;
};

// Latest report per key, with long-polling. put() raises the key's count and wakes the waiters;
// get() returns once the count passes the number its caller has already seen. A caller that saw
// count 3 asks with after=3 and gets the fourth report. Clearing a key starts its count again at
// zero, so a caller must then go back to after=0.
class ReportStore {
 public:
  void put(const std::string& key, std::string body, std::string content_type) {
    {
      std::lock_guard lock(m_mutex);
      Report& r = m_reports[key];
      r.body = std::move(body);
      r.content_type = std::move(content_type);
      r.count += 1;
      r.time_ms = unix_ms_now();
    }
    // Waiters for different keys share this one condition variable, so all are woken and each
    // tests its own key. The lock is released first, so a woken thread does not run straight into
    // it.
    m_changed.notify_all();
  }

  // The report once its count exceeds `after`, waiting up to `wait`; nothing on timeout
  // or shutdown.
  std::optional<Report> get(const std::string& key, size_t after, std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    // Shutdown counts as ready, which lets stop() end a long-poll at once instead of after its
    // full wait. With a wait of zero the predicate is still tested, so a report that is already
    // there is returned without delay.
    auto ready = [&] {
      auto it = m_reports.find(key);
      return m_shutdown || (it != m_reports.end() && it->second.count > after);
    };
    m_changed.wait_until(lock, Clock::now() + wait, ready);
    // The wait may have ended by timeout or shutdown, so the condition is tested again without the
    // shutdown flag. A report that is new enough is still returned during shutdown.
    auto it = m_reports.find(key);
    if (it == m_reports.end() || it->second.count <= after) {
      return std::nullopt;
    }
    // A copy made under the lock; the caller can use it while another put() replaces the stored
    // one.
    return it->second;
  }

  void clear(const std::optional<std::string>& key) {
    std::lock_guard lock(m_mutex);
    if (key) {
      m_reports.erase(*key);
    } else {
      m_reports.clear();
    }
  }

  // Permanent: the flag is never reset, so later calls of get() no longer wait. It is set under
  // the mutex so that a waiter between its test and its sleep cannot miss the notification.
  void shutdown() {
    {
      std::lock_guard lock(m_mutex);
      m_shutdown = true;
    }
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::string, Report> m_reports;  // guarded by m_mutex
  bool m_shutdown = false;                  // guarded by m_mutex
};

struct LogEntry {
  std::string method;
  std::string path;
  std::string query;
  std::string host;
  std::string user_agent;
  double time_ms = 0;
  std::string range;     // the Range header, if any
  std::string if_range;  // the If-Range header, if any
};

// What clients asked for, in order of arrival, shared by the workers of both servers.
class RequestLog {
 public:
  void add(LogEntry entry) {
    std::lock_guard lock(m_mutex);
    if (m_entries.size() < kMaxLogEntries) {
      m_entries.push_back(std::move(entry));
    }
  }
  std::string to_json() {
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard lock(m_mutex);
    for (const auto& e : m_entries) {
      list.push_back({{"method", e.method},
                      {"path", e.path},
                      {"query", e.query},
                      {"host", e.host},
                      {"user_agent", e.user_agent},
                      {"time_ms", e.time_ms},
                      {"range", e.range},
                      {"if_range", e.if_range}});
    }
    // Paths come from the network and need not be UTF-8: never throw on them.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<LogEntry> m_entries;  // guarded by m_mutex
};

// Goes by the last extension alone and is case-sensitive: "a.tar.gz" gives application/gzip, while
// "A.PDF" falls back to application/octet-stream.
std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},
      {".gz", "application/gzip"},
      {".minisig", "text/plain; charset=utf-8"},
  };
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Reads the whole file into memory. A folder, a missing file or one that cannot be opened gives
// nothing, whereas an empty file gives an empty string; callers turn the first case into a 404 or
// a default.
std::optional<std::string> read_regular_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bad input gives `fallback`, large input is clamped to `max`. With max 60000, "70000" gives
// 60000, and "-5" or "1.5" gives the fallback. At most nine digits are taken because 999,999,999
// still fits an int, so std::stoi cannot throw for overflow.
int parse_bounded_int(const std::string& text, int fallback, int max) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fallback;
  }
  return std::min(std::stoi(text), max);
}

// Everything after the first '?' of the raw request target, not decoded: "/x?a=1&b=%20" gives
// "a=1&b=%20". The log thus shows the query as the client sent it.
std::string query_of(const httplib::Request& req) {
  auto pos = req.target.find('?');
  return pos == std::string::npos ? std::string() : req.target.substr(pos + 1);
}

// "30%" or "0.3": a fraction from 0 to 1.
std::optional<double> parse_fraction(std::string_view text) {
  const bool percent = text.ends_with('%');
  if (percent) text.remove_suffix(1);
  // strtod would also take signs, exponents, "inf" and "nan"; letting only digits and dots through
  // keeps those forms out.
  if (text.empty() || text.size() > 12 ||
      text.find_first_not_of("0123456789.") != std::string_view::npos) {
    return std::nullopt;
  }
  char* end = nullptr;
  const std::string copy(text);
  double value = std::strtod(copy.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.2.3" ends after "1.2" and "." ends
  // where it began; both are refused here.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  if (percent) value /= 100;
  // Checked after the division: "30%" becomes 0.3 and passes, "30" without the sign is 30 and is
  // refused. Both ends are allowed, so "0" and "100%" are valid.
  if (!(value >= 0 && value <= 1)) return std::nullopt;
  return value;
}

// An unsigned decimal number up to and including `max`. Unlike parse_bounded_int it refuses a
// number that is too large instead of clamping it. Twelve digits are far below the limit of 64
// bits, so strtoull cannot overflow.
std::optional<uint64_t> parse_count(std::string_view text, uint64_t max) {
  if (text.empty() || text.size() > 12 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const uint64_t value = std::strtoull(std::string(text).c_str(), nullptr, 10);
  if (value > max) return std::nullopt;
  return value;
}

// The date form of HTTP headers; 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". serve_release compares
// If-Range with this text as a string, so a client has to send back exactly what it was given.
std::string http_date(time_t when) {
  struct tm parts {};
  gmtime_r(&when, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes at the end. For 32 bytes that is 4 * 11 + 1 = 45; the call returns 44
  // and the resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// A single byte range "bytes=N-" or "bytes=N-M" as [first, last]; nothing for any other
// form (several ranges, suffix ranges), which is then answered with the whole file.
std::optional<std::pair<uint64_t, uint64_t>> parse_single_range(std::string_view value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  // A dash in front is a suffix range such as "bytes=-500". Several ranges fail further down: in
  // "bytes=0-1,5-6" the text after the first dash is "1,5-6", which parse_count refuses.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto first = parse_count(value.substr(0, dash), UINT64_MAX / 2);
  if (!first) return std::nullopt;
  std::string_view rest = value.substr(dash + 1);
  // An open range gets the largest number as its end, which the caller cuts down to the file size.
  // So "bytes=100-" becomes {100, UINT64_MAX}.
  if (rest.empty()) return std::pair{*first, UINT64_MAX};
  auto last = parse_count(rest, UINT64_MAX / 2);
  if (!last || *last < *first) return std::nullopt;
  return std::pair{*first, *last};
}

// The port in host byte order, or 0 for a socket that is neither IPv4 nor IPv6; connection_socket
// can thereby pass over other kinds of sockets, as a live connection has no port 0.
uint16_t port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// The socket of the connection between the server's `local_port` and the client's
// `remote_port`, found among this process's descriptors; -1 when there is none. The
// library gives handlers no socket, and the fault kit needs one to reset or watch it.
int connection_socket(int local_port, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (struct dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // The entries "." and ".." turn into 0 and are skipped together with the standard streams. The
    // descriptor of the folder being read is in the listing too and is passed over.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
      continue;
    }
    // The direction matters when the client lives in the same process: its own end has the two
    // ports the other way round and does not match. The descriptor still belongs to the library,
    // so a caller may act on the connection but must not close it.
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a
// second demo service bind the same port and silently share its requests.
void socket_options(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

// The rule for keys in report paths: 1 to 100 ASCII letters, digits, dots, underscores or dashes.
// The ranges are spelled out so that the answer does not depend on the locale, as isalnum's would.
bool is_report_key(std::string_view key) {
  return !key.empty() && key.size() <= 100 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// The name goes into a file path and, between quotes, into the Content-Disposition header. With no
// slash, quote or control character allowed and no leading dot, it stays one path component and
// needs no escaping in the header.
bool is_download_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '.' || name.front() == ' ') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == ' ' || c == '(' || c == ')';
  });
}

// Turns "/a/b" into the relative path "a/b", or gives nothing. It works on the text alone and does
// not look at the disk, so symbolic links are left to serve_file and serve_release to check.
std::optional<fs::path> safe_relative_path(std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') {
    return std::nullopt;
  }
  fs::path result;
  size_t pos = 1;
  // The test is <= so that a trailing slash is seen as one more, empty segment: for "/a/" the
  // position becomes 3, equal to the size, and the path is refused. "/" alone is refused the same
  // way, which is why the start page has a route of its own.
  while (pos <= request_path.size()) {
    size_t end = request_path.find('/', pos);
    if (end == std::string_view::npos) {
      end = request_path.size();
    }
    std::string_view segment = request_path.substr(pos, end - pos);
    // Hidden files, "." and "..", empty segments ("//") and anything with a backslash,
    // a NUL or a control character are refused outright.
    if (segment.empty() || segment.front() == '.') {
      return std::nullopt;
    }
    for (char c : segment) {
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return std::nullopt;
      }
    }
    result /= std::string(segment);
    pos = end + 1;
  }
  return result;
}

// Adds one "name" or "name=value" to `f`. Specs build on each other, and a later one replaces an
// earlier one that sets the same field: "stall=0.3" followed by "reset=0.5" leaves only the reset.
// Values are checked before anything is stored, so a refused spec leaves `f` as it was.
tl::expected<void, std::string> add_fault(Faults& f, std::string_view spec) {
  const size_t equals = spec.find('=');
  const std::string_view name = spec.substr(0, equals);
  const std::string_view value =
      equals == std::string_view::npos ? std::string_view() : spec.substr(equals + 1);
  // Kept apart from an empty value, so that "corrupt=" is refused although nothing follows the
  // sign.
  const bool has_value = equals != std::string_view::npos;
  auto bad = [&](const std::string& why) {
    return tl::unexpected("fault " + std::string(spec) + ": " + why);
  };
  if (name == "stall" || name == "reset" || name == "truncate") {
    auto at = parse_fraction(value);
    if (!at) return bad("needs a point of the file, like 0.3 or 30%");
    f.cut = name == "stall"   ? Faults::Cut::kStall
            : name == "reset" ? Faults::Cut::kReset
                              : Faults::Cut::kTruncate;
    f.cut_at = *at;
  } else if (name == "drip") {
    auto rate = parse_count(value, 1u << 30);
    if (!rate || *rate == 0) return bad("needs a number of bytes per second");
    f.drip_rate = *rate;
  } else if (name == "package-status" || name == "manifest-status" || name == "page-status") {
    auto code = parse_count(value, 599);
    if (!code || *code < 200) return bad("needs a status code from 200 to 599");
    (name == "package-status"    ? f.package_status
     : name == "manifest-status" ? f.manifest_status
                                 : f.page_status) = static_cast<int>(*code);
  } else if (name == "times") {
    auto count = parse_count(value, 1'000'000);
    if (!count) return bad("needs a number of requests");
    f.times = static_cast<int>(*count);
  } else if (name == "package") {
    if (value.empty()) return bad("needs a file");
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(value), ec)) return bad("no such file");
    // Made absolute now, so that a later change of the working directory does not alter which file
    // is served.
    f.package_file = fs::absolute(fs::path(value), ec);
  } else if (name == "list-key") {
    std::error_code ec;
    if (value.empty() || !fs::is_regular_file(fs::path(value), ec)) return bad("no such file");
    f.list_key = fs::absolute(fs::path(value), ec);
  } else if (has_value) {
    return bad("takes no value");
  } else if (name == "unsigned-list") {
    f.list = Faults::List::kUnsigned;
  } else if (name == "stale-list") {
    f.list = Faults::List::kStale;
  } else if (name == "replayed-list") {
    f.list = Faults::List::kReplayed;
  } else if (name == "future-list") {
    f.list = Faults::List::kFuture;
  } else if (name == "corrupt") {
    f.corrupt = true;
  } else if (name == "no-ranges") {
    f.no_ranges = true;
  } else if (name == "wrong-range") {
    f.wrong_range = true;
  } else if (name == "long-range") {
    f.long_range = true;
  } else {
    return bad("unknown fault");
  }
  return {};
}

namespace {

// A random token of `bytes` bytes in hex: sign-in codes and sessions.
std::string random_token(size_t bytes = 16) {
  // Two hex digits per byte, so the default 16 bytes give 32 characters. When the random generator
  // fails the result is empty.
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// The PKCE S256 challenge of a verifier: BASE64URL(SHA-256(verifier)) without padding.
// https://www.rfc-editor.org/rfc/rfc7636#section-4.2
std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The digest of 32 bytes encodes to 44 characters ending in one '='. After the padding is
  // removed 43 remain, the length that /idp/authorize demands of a challenge.
  std::string out = base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The value of cookie `name` in a Cookie header; empty when absent.
std::string cookie_value(const std::string& header, const std::string& name) {
  std::istringstream parts(header);
  for (std::string part; std::getline(parts, part, ';');) {
    const size_t start = part.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    // Browsers separate cookies with "; ", so the parts after the first begin with a space. In
    // "a=1; demo_session=xyz" the second part matches once it is trimmed; comparing with the '='
    // included keeps "demo_session2=..." from matching.
    part = part.substr(start);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
  }
  return {};
}

// The sign-in kit: the identity provider's authorisation endpoint, reached under another
// host (127.0.0.1, so the program hands it to the browser), and the service's side of
// the code exchange. One code per sign-in, good once, only with the verifier whose
// challenge it was issued for.
struct SignIn {
  // A grant stays in the map after its use, marked as used. A second exchange can then be told
  // apart from a code that was never issued.
  struct Grant {
    std::string challenge;
    bool used = false;
  };
  std::mutex mutex;
  std::map<std::string, Grant> grants;          // by code; guarded by mutex
  std::map<std::string, std::string> sessions;  // session -> user; guarded by mutex
};

// The only redirect the demo's client registration allows: the program's link.
constexpr char kRegisteredRedirect[] = "com.quenlo.desktop:/callback";

}  // namespace

// What the handlers of both servers share. Its own methods never take one of these mutexes while
// holding another, and code added here should keep to that so that no lock order is needed. The
// servers' routes capture `this`, so the State must outlive the server threads; stop() joins them
// before it is destroyed.
struct DemoServer::State {
  ServerOptions options;
  SignIn signin;
  std::mutex fault_mutex;
  Faults faults;  // guarded by fault_mutex
  std::atomic<bool> stopping{false};
  fs::path pages_root;  // canonical
  ReportStore reports;
  RequestLog requests;
  std::mutex hold_mutex;
  std::condition_variable hold_changed;
  bool manifest_held = false;  // guarded by hold_mutex
  std::mutex list_mutex;
  std::string served_list_signature;  // of the re-signed list served last; list_mutex
  std::unique_ptr<httplib::SSLServer> v4;
  std::unique_ptr<httplib::SSLServer> v6;
  std::thread v4_thread;
  std::thread v6_thread;
  int port = 0;
  std::once_flag stopped;

  void serve_file(const fs::path& root, const fs::path& relative, httplib::Response& res) {
    std::error_code ec;
    // Resolves symbolic links in the part of the path that exists. The comparison below goes by
    // whole path components, so with a root of /srv/pages a file in /srv/pages-old does not count
    // as inside. It needs a canonical `root`, which start() provides for both folders.
    fs::path full = fs::weakly_canonical(root / relative, ec);
    // A symbolic link inside the folder must not lead out of it either.
    auto [root_end, unused] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
    (void)unused;
    if (ec || root_end != root.end()) {
      res.status = 404;
      return;
    }
    auto body = read_regular_file(full);
    if (!body) {
      res.status = 404;
      return;
    }
    res.status = 200;
    res.set_content(*body, content_type_for(full).c_str());
  }

  // The faults one package request meets; `times` counts down here.
  Faults faults_for_package_request() {
    std::lock_guard lock(fault_mutex);
    // With times=2 the first two package requests see the faults and bring the count to 0; from
    // the third on only the replacement package file remains, so that a retry finds the same file
    // without the faults. A negative count is never lowered, and the faults then last until they
    // are changed.
    if (faults.times == 0) {
      Faults kept;
      kept.package_file = faults.package_file;
      return kept;
    }
    if (faults.times > 0) --faults.times;
    return faults;
  }

  // Waits, sending nothing, until the client hangs up, the server stops or ten minutes
  // have passed.
  void hold_silent(int local_port, int remote_port) {
    // May be -1; the loop then simply waits for the server's stop or the time limit.
    const int fd = connection_socket(local_port, remote_port);
    const auto until = Clock::now() + std::chrono::minutes(10);
    while (!stopping && Clock::now() < until) {
      if (fd >= 0) {
        // A timeout of zero only asks for the state, and nothing is read from the socket. The
        // sleep sets the pace, so a hang-up or a stop is noticed within about 50 ms.
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // A release file, with validators, ranges and the package faults.
  void serve_release(const fs::path& relative, const httplib::Request& req,
                     httplib::Response& res) {
    const std::string name = relative.filename().string();
    // The list and the signatures meet no package faults and do not use up `times`; only requests
    // for packages count.
    const bool package = name != "latest.json" && !name.ends_with(".minisig");
    const Faults f = package ? faults_for_package_request() : Faults{};
    fs::path file;
    // The replacement is served for whatever package name was asked, even one that is not in the
    // releases folder.
    if (f.package_file) {
      file = *f.package_file;
    } else {
      std::error_code ec;
      const fs::path& root = *options.releases_dir;
      file = fs::weakly_canonical(root / relative, ec);
      auto [root_end, unused] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
      (void)unused;
      if (ec || root_end != root.end()) {
        res.status = 404;
        return;
      }
    }
    if (f.package_status != 0) {
      res.status = f.package_status;
      res.set_content("the fault kit answers " + std::to_string(f.package_status) + "\n",
                      "text/plain");
      return;
    }
    struct stat st {};
    auto bytes = read_regular_file(file);
    if (!bytes || stat(file.c_str(), &st) != 0) {
      res.status = 404;
      return;
    }
    // The content provider below runs after this handler has returned. It holds a share of this
    // buffer, which keeps the bytes alive until the response is done.
    auto body = std::make_shared<const std::string>(std::move(*bytes));
    if (f.corrupt && !body->empty()) {
      std::string changed = *body;
      // Flips the lowest bit of the middle byte: in a file of 10 bytes, byte 5 goes from 0x41 to
      // 0x40. The length stays the same, so the change shows only when the content itself is
      // checked.
      changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
      body = std::make_shared<const std::string>(std::move(changed));
    }
    const uint64_t size = body->size();
    char etag[96];
    // Built from size and modification time in nanoseconds, so rewriting a file gives a new tag
    // even at the same size. The corrupted form has its own tag: a client that resumes with the
    // ETag of the one gets the other from the beginning, instead of a mixture.
    std::snprintf(etag, sizeof etag, "\"%llx-%llx%s\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                  f.corrupt ? "-c" : "");
    const std::string last_modified = http_date(st.st_mtim.tv_sec);
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", last_modified);
    res.set_header("Accept-Ranges", f.no_ranges ? "none" : "bytes");
    // The library would answer a Range on its own, without If-Range and without the
    // faults; this handler answers it instead. The request object is the library's own,
    // not a constant one.
    const_cast<httplib::Request&>(req).ranges.clear();

    uint64_t start = 0, end = size;  // the file's bytes [start, end) are sent
    bool partial = false;
    if (!f.no_ranges && req.has_header("Range")) {
      const std::string if_range = req.get_header_value("If-Range");
      // When If-Range names another state of the file, the range is ignored and the whole file
      // goes out with status 200. Without If-Range the range always applies.
      const bool current = if_range.empty() || if_range == etag || if_range == last_modified;
      auto range = parse_single_range(req.get_header_value("Range"));
      if (current && range) {
        // Also catches an empty file, for which every start is past the end; size - 1 below
        // therefore cannot wrap around.
        if (range->first >= size) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(size));
          return;
        }
        start = range->first;
        // The header's last byte is inclusive, `end` is not. For 1000 bytes and "bytes=200-299",
        // start is 200 and end is min(299, 999) + 1 = 300. Taking the minimum before adding 1
        // keeps the UINT64_MAX of an open range from overflowing.
        end = std::min<uint64_t>(range->second, size - 1) + 1;
        partial = true;
      }
    }
    uint64_t junk = 0;
    if (partial) {
      res.status = 206;
      if (f.wrong_range) start = 0, end = size;  // the whole file, and a header that says so
      // The body becomes 4096 bytes longer than Content-Range says; the header below is still
      // computed from `end` alone.
      if (f.long_range) junk = 4096;
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                          std::to_string(end - 1) + "/" + std::to_string(size));
    } else {
      res.status = 200;
    }
    // A position in the file, not in this response. With 1000 bytes and a point of 0.3 the cut is
    // at 300: a request for the whole file gets 300 bytes, one resuming at 100 gets 200, and one
    // resuming at 300 gets none.
    const uint64_t cut = f.cut == Faults::Cut::kNone
                             ? UINT64_MAX
                             : static_cast<uint64_t>(f.cut_at * static_cast<double>(size));
    const int local_port = req.local_port, remote_port = req.remote_port;
    // The length announced is the full one even when a cut is set, so that a client can tell that
    // the body ended early. The provider is called repeatedly, each time with the offset reached
    // so far, and returning false makes the library give up the response.
    res.set_content_provider(
        end - start + junk, content_type_for(file).c_str(),
        [this, body, start, end, junk, cut, f, local_port, remote_port](size_t offset, size_t,
                                                                        httplib::DataSink& sink) {
          const uint64_t at = start + offset;  // the file position of this piece
          if (at >= cut) {
            switch (f.cut) {
              case Faults::Cut::kStall:
                // Returning false after the wait ends the response; until then this worker thread
                // is occupied.
                hold_silent(local_port, remote_port);
                return false;
              case Faults::Cut::kReset:
                if (int fd = connection_socket(local_port, remote_port); fd >= 0) {
                  // Connecting a TCP socket to AF_UNSPEC drops the connection with a reset.
                  linger hard{1, 0};
                  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                  sockaddr none{};
                  none.sa_family = AF_UNSPEC;
                  (void)connect(fd, &none, sizeof none);
                }
                return false;
              case Faults::Cut::kTruncate:
              // Not reached in practice, as without a cut the limit is UINT64_MAX; it is listed to
              // make the switch complete.
              case Faults::Cut::kNone:
                return false;
            }
          }
          // Dripping sends a tenth of the rate and then sleeps for 100 ms: drip=2000 gives pieces
          // of 200 bytes. The floor of 1 keeps a rate below 10 from producing empty pieces.
          uint64_t piece = f.drip_rate > 0 ? std::max<uint64_t>(1, f.drip_rate / 10) : 64 * 1024;
          // Ends the piece exactly at the cut, so that the next call starts there and meets the
          // fault. The subtraction cannot wrap, because positions at or past the cut were handled
          // above.
          if (cut != UINT64_MAX) piece = std::min(piece, cut - at);
          bool written = false;
          if (at < end) {
            piece = std::min(piece, end - at);
            written = sink.write(body->data() + at, piece);
          } else {
            // Past `end` only the filler of long-range is left; for start 200, end 300 and 4096
            // bytes of filler it covers positions 300 to 4395.
            const std::string filler(std::min(piece, end + junk - at), 'J');
            written = sink.write(filler.data(), filler.size());
          }
          if (f.drip_rate > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          // Testing the flag here lets stop() end a slow drip after the current piece instead of
          // waiting for the whole file.
          return written && !stopping;
        });
  }

  // The manifest, with the manifest faults; with package=FILE its signatures become
  // FILE.minisig's.
  void serve_manifest(httplib::Response& res) {
    // Works on a copy so that the mutex is not held during file reading and signing. `times` is
    // neither looked at nor lowered here.
    Faults f;
    {
      std::lock_guard lock(fault_mutex);
      f = faults;
    }
    if (f.manifest_status != 0) {
      res.status = f.manifest_status;
      res.set_content("the fault kit answers " + std::to_string(f.manifest_status) + "\n",
                      "text/plain");
      return;
    }
    serve_file(*options.releases_dir, "latest.json", res);
    if (res.status == 200) redate_list(f, res);
    if (res.status != 200 || !f.package_file) return;
    // Without a signature file beside the package the list goes out with the signatures it had.
    auto signature = read_regular_file(f.package_file->string() + ".minisig");
    if (!signature) return;
    auto manifest = nlohmann::json::parse(res.body, nullptr, false);
    if (!manifest.is_object()) return;
    const std::string encoded = base64(*signature);
    // The top-level signature is replaced only where there is one, while each platform entry that
    // is an object gets one in either case.
    if (manifest.contains("signature")) manifest["signature"] = encoded;
    if (manifest.contains("platforms") && manifest["platforms"].is_object()) {
      for (auto& [key, entry] : manifest["platforms"].items()) {
        if (entry.is_object()) entry["signature"] = encoded;
      }
    }
    res.set_content(manifest.dump(2), "application/json");
  }

  // The list faults that change the list: the list re-dated or renumbered and re-signed,
  // as a server holding the key (or replaying what it once signed) would serve it.
  void redate_list(const Faults& f, httplib::Response& res) {
    // An unsigned list is itself unchanged; its fault shows in serve_list_signature, which answers
    // 404.
    if (f.list == Faults::List::kGood || f.list == Faults::List::kUnsigned) return;
    auto list = nlohmann::json::parse(res.body, nullptr, false);
    if (!list.is_object()) return;
    const auto now = std::chrono::system_clock::now();
    auto at = [&](std::chrono::hours shift) {
      const std::time_t when = std::chrono::system_clock::to_time_t(now + shift);
      std::tm utc{};
      gmtime_r(&when, &utc);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
      return std::string(text);
    };
    using days = std::chrono::days;
    // Stale means published eight days ago and expired yesterday; future means published three
    // days from now. Replayed lowers the sequence by one, 42 to 41, and stops at 0; a list without
    // an integer sequence keeps its content.
    switch (f.list) {
      case Faults::List::kStale:
        list["pub_date"] = at(-days(8));
        list["expires"] = at(-days(1));
        break;
      case Faults::List::kReplayed:
        if (list.contains("sequence") && list["sequence"].is_number_integer())
          list["sequence"] = std::max<int64_t>(0, list["sequence"].get<int64_t>() - 1);
        break;
      case Faults::List::kFuture:
        list["pub_date"] = at(days(3));
        list["expires"] = at(days(10));
        break;
      case Faults::List::kGood:
      case Faults::List::kUnsigned:
        break;
    }
    // The same string is signed and sent. Writing the JSON out a second time in another layout
    // would break the signature.
    const std::string text = list.dump(2);
    const fs::path key_file = f.list_key ? *f.list_key : fs::path(QUENLO_DEMO_LIST_KEY);
    auto key_text = read_regular_file(key_file);
    auto key = key_text ? release::read_secret_key(*key_text)
                        : tl::expected<release::SecretKey, release::Error>(
                              tl::unexpected(release::Error{"no key"}));
    auto signature =
        key ? release::sign(*key, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                            "file:latest.json")
            : tl::expected<std::string, release::Error>(tl::unexpected(key.error()));
    std::lock_guard lock(list_mutex);
    // Kept for the client's separate request for latest.json.minisig. If the key cannot be read or
    // signing fails this becomes empty, and that request is answered with 404.
    served_list_signature = signature ? *signature : std::string();
    res.set_content(text, "application/json");
  }

  // The signature to go with the list. Under a fault that re-signs, it is the one of the list
  // served last, so the client has to fetch latest.json first; before that there is nothing to
  // give and the answer is 404.
  void serve_list_signature(httplib::Response& res) {
    Faults f;
    {
      std::lock_guard lock(fault_mutex);
      f = faults;
    }
    if (f.list == Faults::List::kUnsigned) {
      res.status = 404;
      return;
    }
    if (f.list != Faults::List::kGood) {
      std::lock_guard lock(list_mutex);
      if (served_list_signature.empty()) {
        res.status = 404;
        return;
      }
      res.status = 200;
      res.set_content(served_list_signature, "text/plain");
      return;
    }
    serve_file(*options.releases_dir, "latest.json.minisig", res);
  }

  // Holds or releases requests for the list. Releasing wakes every request that waits; stop() uses
  // it too, so that none of them delays the join.
  void set_manifest_held(bool held) {
    {
      std::lock_guard lock(hold_mutex);
      manifest_held = held;
    }
    hold_changed.notify_all();
  }

  // Called once for each server with the same State, so a report sent over IPv4 can be read over
  // IPv6. The library tries routes in the order they were added, so special paths must come before
  // the catch-all at the end.
  void install_routes(httplib::Server& server) {
    server.set_socket_options(socket_options);
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(kMaxBody);
    // An idle connection occupies a worker thread until this many seconds have passed, so a long
    // time here would use up the pool and slow down stopping.
    server.set_keep_alive_timeout(2);
    // The library takes ownership of the pool. Each server creates its own, so IPv4 and IPv6 do
    // not share these workers.
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // Every answer is fresh: a reload must reach the service so the log can show it.
    server.set_default_headers({{"Cache-Control", "no-store"}});

    // Runs before the routes, so a request that is then held or long-polled is in the log as soon
    // as it arrives. Requests with the control header and those for the log itself are left out,
    // so that reading the log does not change it. Returning Unhandled passes the request on to its
    // route.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      if (!req.has_header(kControlHeader) && req.path != "/requests") {
        requests.add({req.method, req.path, query_of(req), req.get_header_value("Host"),
                      req.get_header_value("User-Agent"), unix_ms_now(),
                      req.get_header_value("Range"), req.get_header_value("If-Range")});
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      if (options.log && !req.has_header(kControlHeader)) {
        options.log(req.method + " " + req.path + " " + std::to_string(res.status));
      }
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
          res.status = 500;
          res.set_content("internal error\n", "text/plain");
        });

    server.Post(R"(/report/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string key = req.matches[1];
      if (!is_report_key(key)) {
        res.status = 400;
        return;
      }
      std::string type = req.get_header_value("Content-Type");
      reports.put(key, req.body, type.empty() ? "text/plain; charset=utf-8" : type);
      res.status = 204;
    });
    server.Get(R"(/report/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string key = req.matches[1];
      if (!is_report_key(key)) {
        res.status = 400;
        return;
      }
      // The wait is clamped to kMaxWaitMs; missing or malformed values count as 0, which asks for
      // the present report without waiting. A timeout is answered with 404, the same as a report
      // that never came.
      int wait = parse_bounded_int(req.get_param_value("wait"), 0, kMaxWaitMs);
      int after = parse_bounded_int(req.get_param_value("after"), 0, 1'000'000'000);
      auto report = reports.get(key, static_cast<size_t>(after), std::chrono::milliseconds(wait));
      if (!report) {
        res.status = 404;
        return;
      }
      res.status = 200;
      res.set_header("X-Report-Count", std::to_string(report->count));
      std::ostringstream time;
      // The default precision of 6 would print the time as something like 1.7e+12. Milliseconds
      // since 1970 have 13 digits today, so 15 keeps them all and two decimals.
      time.precision(15);
      time << report->time_ms;
      res.set_header("X-Report-Time", time.str());
      res.set_content(report->body, report->content_type.c_str());
    });
    server.Delete(R"(/report/([^/]+))",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    reports.clear(std::string(req.matches[1]));
                    res.status = 204;
                  });
    server.Delete("/report", [this](const httplib::Request&, httplib::Response& res) {
      reports.clear(std::nullopt);
      res.status = 204;
    });

    server.Get("/requests", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(requests.to_json(), "application/json");
    });
    server.Delete("/requests", [this](const httplib::Request&, httplib::Response& res) {
      requests.clear();
      res.status = 204;
    });

    // Downloads come with their real type, as a service sends them: a file of that name
    // in the pages' files/ folder is served as it is (report.pdf is a real PDF, sent as
    // application/pdf); any other name gets a line of text under the type of its name.
    server.Get(R"(/download/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string name = req.matches[1];
      if (!is_download_name(name)) {
        res.status = 404;
        return;
      }
      // A missing file is no error here; it selects the line of text below.
      std::optional<std::string> bytes = read_regular_file(options.pages_dir / "files" / name);
      res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
      res.set_content(bytes ? *bytes : "Quenlo demo download: " + name + "\n",
                      content_type_for(name));
    });

    server.Get(R"(/redirect/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string where = req.matches[1];
      if (where == "other-host") {
        res.set_redirect("https://example.com/redirected-from-quenlo");
      } else if (where == "loopback-ip") {
        // Uses the port actually bound, which differs from the option when that was 0.
        res.set_redirect("https://127.0.0.1:" + std::to_string(port) + "/test/landed.html");
      } else if (where == "home") {
        res.set_redirect("/");
      } else {
        res.status = 404;
      }
    });

    server.Post("/manifest-hold", [this](const httplib::Request&, httplib::Response& res) {
      set_manifest_held(true);
      res.status = 204;
    });
    server.Delete("/manifest-hold", [this](const httplib::Request&, httplib::Response& res) {
      set_manifest_held(false);
      res.status = 204;
    });
    server.Get("/mac/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lock(hold_mutex);
        // The result is ignored on purpose of the flow: after ten minutes the request is answered
        // even if the hold is still on. The lock is given up before the list is read, so a slow
        // answer does not block the hold routes.
        hold_changed.wait_for(lock, std::chrono::minutes(10), [this] { return !manifest_held; });
      }
      if (!options.releases_dir) {
        // Without a releases folder the list request succeeds with no content, while its signature
        // and the packages give 404.
        res.status = 204;
        return;
      }
      serve_manifest(res);
    });
    server.Get("/mac/latest.json.minisig", [this](const httplib::Request&, httplib::Response& res) {
      if (!options.releases_dir) {
        res.status = 404;
        return;
      }
      serve_list_signature(res);
    });
    server.Get(R"(/releases/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto relative = safe_relative_path("/" + std::string(req.matches[1]));
      if (!options.releases_dir || !relative) {
        res.status = 404;
        return;
      }
      serve_release(*relative, req, res);
    });

    server.Put("/faults", [this](const httplib::Request& req, httplib::Response& res) {
      // The body holds one spec per line and is read into a fresh set, which replaces the current
      // one only if every line is good. One bad line gives 400 and leaves the running faults
      // alone; an empty body switches them all off.
      Faults parsed;
      std::istringstream lines(req.body);
      for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        if (auto added = add_fault(parsed, line); !added) {
          res.status = 400;
          res.set_content(added.error() + "\n", "text/plain");
          return;
        }
      }
      std::lock_guard lock(fault_mutex);
      faults = std::move(parsed);
      res.status = 204;
    });
    server.Delete("/faults", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(fault_mutex);
      faults = Faults{};
      res.status = 204;
    });
    server.Get("/faults", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(fault_mutex);
      // Indexed by the numeric value of the enumerators, as is the list of names further down.
      // Adding or reordering values of Faults::Cut or Faults::List needs the same change here.
      const char* cuts[] = {"", "stall", "reset", "truncate"};
      nlohmann::json out = {{"cut", cuts[static_cast<int>(faults.cut)]},
                            {"cut_at", faults.cut_at},
                            {"drip", faults.drip_rate},
                            {"package_status", faults.package_status},
                            {"manifest_status", faults.manifest_status},
                            {"page_status", faults.page_status},
                            {"corrupt", faults.corrupt},
                            {"no_ranges", faults.no_ranges},
                            {"wrong_range", faults.wrong_range},
                            {"long_range", faults.long_range},
                            {"package", faults.package_file ? faults.package_file->string() : ""},
                            {"times", faults.times},
                            {"list", std::array{"", "unsigned", "stale", "replayed",
                                                "future"}[static_cast<int>(faults.list)]}};
      res.set_content(out.dump(), "application/json");
    });

    // The service's sign-in callback, the page a link of the program's scheme names.
    server.Get("/callback", [this](const httplib::Request&, httplib::Response& res) {
      serve_file(pages_root, "test/signin/callback.html", res);
    });
    // The identity provider: it "signs in" whoever asks (the browser stand-in) and sends
    // the browser to the registered redirect with a fresh code and the client's state.
    server.Get("/idp/authorize", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string host = req.get_header_value("Host");
      // The host must be the IP address and not "localhost", which makes this a different host
      // from the service. The challenge length of 43 is what s256_challenge produces.
      if (host.rfind("127.0.0.1:", 0) != 0 || req.get_param_value("response_type") != "code" ||
          req.get_param_value("redirect_uri") != kRegisteredRedirect ||
          req.get_param_value("code_challenge_method") != "S256" ||
          req.get_param_value("code_challenge").size() != 43 ||
          req.get_param_value("state").empty()) {
        res.status = 400;
        res.set_content("invalid_request\n", "text/plain");
        return;
      }
      const std::string code = random_token();
      {
        std::lock_guard lock(signin.mutex);
        signin.grants[code] = {req.get_param_value("code_challenge"), false};
      }
      // The code is plain hex and can go into the link as it is; the state comes from the client
      // and has to be encoded again.
      res.set_redirect(std::string(kRegisteredRedirect) + "?code=" + code + "&state=" +
                       httplib::detail::encode_query_param(req.get_param_value("state")));
    });
    // The service exchanges the code for a session: the verifier must match the
    // challenge, and a code is good once.
    server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      // Parsing without exceptions: malformed JSON yields a value that is no object, the code
      // stays empty, and the answer is the usual invalid_grant.
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      const std::string code = body.is_object() ? body.value("code", "") : "";
      const std::string verifier = body.is_object() ? body.value("code_verifier", "") : "";
      std::string error;
      std::string session;
      {
        // Lookup, check and marking happen under one lock, so of two simultaneous exchanges of the
        // same code only one can succeed. `used` is set only on success; a wrong verifier leaves
        // the grant as it was.
        std::lock_guard lock(signin.mutex);
        auto grant = signin.grants.find(code);
        if (grant == signin.grants.end()) {
          error = "unknown code";
        } else if (grant->second.used) {
          error = "Authorization grant already used";
        } else if (verifier.size() < 43 || s256_challenge(verifier) != grant->second.challenge) {
          error = "code_verifier does not match";
        } else {
          grant->second.used = true;
          session = random_token();
          signin.sessions[session] = "ana";
        }
      }
      if (!error.empty()) {
        res.status = 400;
        res.set_content(
            nlohmann::json{{"error", "invalid_grant"}, {"error_description", error}}.dump(),
            "application/json");
        return;
      }
      res.set_header("Set-Cookie", "demo_session=" + session + "; Path=/; Secure; HttpOnly");
      res.set_content(nlohmann::json{{"user", "ana"}}.dump(), "application/json");
    });
    server.Get("/whoami", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string session = cookie_value(req.get_header_value("Cookie"), "demo_session");
      std::string user;
      {
        std::lock_guard lock(signin.mutex);
        auto found = signin.sessions.find(session);
        // A request without the cookie gives an empty session, which is never accepted, whatever
        // the map holds.
        if (!session.empty() && found != signin.sessions.end()) user = found->second;
      }
      res.status = user.empty() ? 401 : 200;
      res.set_content(
          nlohmann::json{{"user", user.empty() ? nullptr : nlohmann::json(user)}}.dump(),
          "application/json");
    });

    server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      int status = 0;
      {
        std::lock_guard lock(fault_mutex);
        // This fault affects only "/"; the start page asked for by its own path goes through the
        // catch-all route and is served normally.
        status = faults.page_status;
      }
      if (status != 0) {
        res.status = status;
        res.set_content("<html><body><h1>Error " + std::to_string(status) +
                            "</h1><p>The proxy could not reach the service.</p></body></html>\n",
                        "text/html");
        return;
      }
      serve_file(pages_root, options.start_page, res);
    });
    // Must stay the last GET route, since it matches every path and would hide the routes added
    // after it.
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      auto relative = safe_relative_path(req.path);
      if (!relative) {
        res.status = 404;
        return;
      }
      serve_file(pages_root, *relative, res);
    });
  }
};

DemoServer::DemoServer() : m_state(std::make_unique<State>()) {}

DemoServer::~DemoServer() { stop(); }

int DemoServer::port() const { return m_state->port; }

void DemoServer::set_faults(Faults faults) {
  std::lock_guard lock(m_state->fault_mutex);
  m_state->faults = std::move(faults);
}

std::string DemoServer::request_log_json() const { return m_state->requests.to_json(); }

bool DemoServer::serves_ipv6() const { return m_state->v6 != nullptr; }

// The order matters. The flag and the two wake-ups come first, because workers may be sitting in a
// stall, a drip, a long-poll or a held list, and the joins would wait for them. call_once lets the
// destructor follow an explicit stop(); a second caller at the same moment returns only when the
// first is done.
void DemoServer::stop() {
  std::call_once(m_state->stopped, [this] {
    m_state->stopping = true;
    m_state->reports.shutdown();
    m_state->set_manifest_held(false);
    // Either pointer may be null: IPv6 is optional, and start() can fail before a server exists.
    for (auto* server : {m_state->v4.get(), m_state->v6.get()}) {
      if (server) {
        server->stop();
      }
    }
    if (m_state->v4_thread.joinable()) {
      m_state->v4_thread.join();
    }
    if (m_state->v6_thread.joinable()) {
      m_state->v6_thread.join();
    }
  });
}

tl::expected<std::unique_ptr<DemoServer>, std::string> DemoServer::start(ServerOptions options) {
  if (auto ok = check_pair(options.cert); !ok) {
    return tl::unexpected(ok.error());
  }
  if (options.port < 0 || options.port > 65535) {
    return tl::unexpected(std::string("port out of range"));
  }
  std::error_code ec;
  // Canonical, because serve_file compares resolved paths with this root; the releases folder gets
  // the same treatment below.
  fs::path root = fs::canonical(options.pages_dir, ec);
  if (ec || !fs::is_directory(root)) {
    return tl::unexpected("no pages folder at " + options.pages_dir.string());
  }
  auto start_page = safe_relative_path("/" + options.start_page);
  if (!start_page || !fs::is_regular_file(root / *start_page)) {
    return tl::unexpected("no start page " + options.start_page + " in " + root.string());
  }
  if (options.releases_dir) {
    fs::path releases = fs::canonical(*options.releases_dir, ec);
    if (ec || !fs::is_directory(releases)) {
      return tl::unexpected("no releases folder at " + options.releases_dir->string());
    }
    options.releases_dir = releases;
  }

  // From here on an early return destroys the server, whose destructor calls stop(); that copes
  // with servers not yet made and threads not yet started.
  std::unique_ptr<DemoServer> server(new DemoServer());
  State& state = *server->m_state;
  state.options = std::move(options);
  state.options.start_page = start_page->string();
  state.pages_root = root;
  state.manifest_held = state.options.hold_manifest;
  for (const std::string& spec : state.options.faults) {
    // No lock is needed for the faults yet, since no server thread runs before the end of this
    // function.
    if (auto added = add_fault(state.faults, spec); !added) return tl::unexpected(added.error());
  }

  // Builds a server from the PEM text and installs the routes, or gives null. It runs once per
  // address because each server needs its own listener. The memory BIOs read straight from the
  // strings in the options, which stay in place throughout.
  auto make_server = [&]() -> std::unique_ptr<httplib::SSLServer> {
    const CertPair& pair = state.options.cert;
    BIO* cert_bio = BIO_new_mem_buf(pair.cert_pem.data(), static_cast<int>(pair.cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size()));
    X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
    std::unique_ptr<httplib::SSLServer> result;
    if (cert && key) {
      // The server takes its own references to the certificate and key.
      result = std::make_unique<httplib::SSLServer>(cert, key);
    }
    // These functions accept null, so one path cleans up whichever of the four could not be made.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (result && !result->is_valid()) {
      result.reset();
    }
    if (result) {
      state.install_routes(*result);
    }
    return result;
  };

  state.v4 = make_server();
  if (!state.v4) {
    return tl::unexpected(std::string("cannot set up TLS with this certificate and key"));
  }
  if (state.options.port == 0) {
    // With port 0 the system picks a free port. It has to be known before the IPv6 server is
    // bound, which uses the same number.
    state.port = state.v4->bind_to_any_port("127.0.0.1");
    if (state.port <= 0) {
      return tl::unexpected(std::string("cannot bind a port on 127.0.0.1"));
    }
  } else {
    if (!state.v4->bind_to_port("127.0.0.1", state.options.port)) {
      return tl::unexpected("cannot listen on 127.0.0.1:" + std::to_string(state.options.port) +
                            " (is another demo service running?)");
    }
    state.port = state.options.port;
  }
  // IPv6 loopback is a convenience: clients that resolve "localhost" to ::1 first get an
  // answer there too. Machines without it serve IPv4 only.
  state.v6 = make_server();
  if (state.v6 && !state.v6->bind_to_port("::1", state.port)) {
    // A null v6 is how serves_ipv6() and stop() learn that there is only IPv4.
    state.v6.reset();
  }

  // A server's stop() ends only an accept loop that has begun: one stopped before its
  // thread got that far (a short test on a busy machine) would start listening afterwards
  // and never end, and stop() would wait for it for ever. So each loop is running (or its
  // thread has given up) before the service is handed out.
  auto serve = [](httplib::SSLServer& http, std::thread& thread) {
    // Shared with the thread, which sets it when listening ends, usually long after this lambda
    // has returned; a plain local variable would be gone by then.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread = std::thread([&http, ended] {
      http.listen_after_bind();
      *ended = true;
    });
    while (!http.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  serve(*state.v4, state.v4_thread);
  if (state.v6) {
    serve(*state.v6, state.v6_thread);
  }
  return server;
}

}  // namespace quenlo::demo
