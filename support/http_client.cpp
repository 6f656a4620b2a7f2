/*
 * Runs HTTP GET requests over one reusable libcurl handle and sorts each failure by the stage it
 * happened in. A request first gets its list of proxy routes, then tries them in order until one
 * is usable. During a transfer the libcurl callbacks fill a per-attempt record with the head, byte
 * counts and the reason for any stop, and the code after the transfer reads that record to choose
 * the result. Since the handle and the record pointer are shared by every call on a client, one
 * client can run only one request at a time.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "support/ascii.h"

namespace quenlo::http {
namespace {

// Line ends are stripped only at the back, which turns the "\r\n" that closes a head into an empty
// string; on_header recognises the end of a head by that.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void global_init() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until libcurl's global setup has finished, so no
  // handle is created halfway through it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

tl::unexpected<Error> fail(Error::Stage stage, std::string message,
                           Error::Kind kind = Error::Kind::kFailed) {
  return tl::unexpected(Error{stage, kind, std::move(message)});
}

// Replaces each occurrence of `secret` in `text`; secrets too short to tell from ordinary
// text are left alone (they never reach libcurl inside a URL anyway).
void scrub(std::string& text, const std::string& secret) {
  // This also covers the empty secret of a route without credentials: find would match "" at each
  // position and the text would grow without end.
  if (secret.size() < 3) return;
  // The search resumes after the three stars just written, so a secret that itself occurs in "***"
  // cannot match its own replacement forever.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
}

// Frees the URL handle on each of host_of's early returns.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
};

// The host of `url` as libcurl reads it, lower-cased; empty when it cannot be read.
std::string host_of(std::string_view url) {
  CurlUrl u;
  if (u.h == nullptr) return {};
  // libcurl needs a terminating NUL, which a string_view does not promise.
  std::string text(url);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.h, CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  // The string from curl_url_get belongs to libcurl's allocator, so it is copied and then released
  // with curl_free.
  std::string out(host);
  curl_free(host);
  for (char& c : out) c = ascii::to_lower(c);
  return out;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  // With a repeated header the first one wins. The view points into `headers` and is valid only
  // while that vector is unchanged.
  for (const auto& h : headers) {
    if (ascii::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

struct Client::Impl {
  ClientOptions options;
  CURL* curl = nullptr;

  // Per-request state, reached from the libcurl callbacks.
  struct Transfer {
    // Borrowed from the caller of get, and valid for the length of the attempt only.
    Handlers* handlers = nullptr;
    ResponseHead head;
    bool in_head = false;        // between a status line and the blank line after it
    bool head_complete = false;  // the blank line after the latest status line was seen
    // Set before on_head is called, so the handler sees at most one head per attempt.
    bool head_delivered = false;
    bool stopped_at_head = false;
    // Through a proxy, a 407 is the proxy's answer, not the server's: the route is
    // given up without the handlers seeing it.
    bool via_proxy = false;
    bool proxy_refused = false;
    // Why the transfer was cut off while handling the answer. When set, it replaces libcurl's own
    // message, which would only speak of a failed write.
    std::optional<std::string> body_error;
    // The default stands for a refusal by on_data; the size checks overwrite it with kTooLarge.
    Error::Kind body_error_kind = Error::Kind::kRefused;
    // The rate and size checks.
    const ClientOptions* options = nullptr;
    // Taken when the record is made, so time spent on name lookup, connecting and redirects counts
    // towards the average rate.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    uint64_t received = 0;    // head and body bytes of every response of this request
    uint64_t body_bytes = 0;  // body bytes delivered
    std::optional<std::string> rate_error;
  };
  // Points to a local of attempt and is null outside it.
  Transfer* transfer = nullptr;

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // The answer is too large when its Content-Length says so; a head without one is
  // checked as its body arrives.
  static bool too_large(Transfer* t) {
    const auto& o = *t->options;
    // Only 2xx answers are judged by their announced length, so a redirect with a large
    // Content-Length can still be followed.
    if (!o.max_body_bytes || t->head.status < 200 || t->head.status > 299) return false;
    auto length = find_header(t->head.headers, "Content-Length");
    if (!length) return false;
    uint64_t n = 0;
    for (char ch : *length) {
      if (ch < '0' || ch > '9') return false;  // not a length: left to the body check
      // Keeps the next step from wrapping: as long as n is at most (UINT64_MAX - 9) / 10, n * 10
      // plus any digit still fits in 64 bits.
      if (n > (UINT64_MAX - 9) / 10) return true;
      n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (n <= *o.max_body_bytes) return false;
    t->body_error = "error decoding response body: the response is " + std::to_string(n) +
                    " bytes long, more than the " + std::to_string(*o.max_body_bytes) +
                    " bytes allowed";
    t->body_error_kind = Error::Kind::kTooLarge;
    return true;
  }

  // libcurl calls this repeatedly during a transfer, also while no data arrives; a nonzero return
  // aborts the transfer.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const auto& o = *t->options;
    if (o.min_average_rate == 0) return 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t->started);
    if (elapsed < o.rate_grace) return 0;
    // received / seconds < rate, without division.
    if (t->received * 1000 >= o.min_average_rate * static_cast<uint64_t>(elapsed.count())) return 0;
    t->rate_error = "the server sent " + std::to_string(t->received) + " bytes in " +
                    std::to_string(elapsed.count()) + " ms, less than the " +
                    std::to_string(o.min_average_rate) + " bytes per second required";
    return 1;
  }

  // libcurl hands over one complete header line per call, without a terminating NUL. Returning
  // anything but the line's length ends the transfer with a write error.
  static size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    t->received += line.size();
    if (line.starts_with("HTTP/")) {
      // A new response (an interim 1xx, or the next hop of a redirect) starts afresh.
      t->head.headers.clear();
      t->head.status = 0;
      size_t space = line.find(' ');
      // Reads the digits after the first space: "HTTP/1.1 200 OK" gives 2, 20, 200 and stops at
      // the next space. The bound of 1000 keeps a long run of digits from overflowing, and a line
      // without a space leaves the status at 0.
      for (size_t i = space == line.npos ? line.size() : space + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9' && t->head.status < 1000; ++i) {
        t->head.status = t->head.status * 10 + (line[i] - '0');
      }
      t->in_head = true;
      t->head_complete = false;
      return line.size();
    }
    std::string_view trimmed = trim(line);
    if (trimmed.empty()) {
      t->in_head = false;
      t->head_complete = true;
      try {
        if (too_large(t)) return 0;  // ends the transfer before the body
      } catch (...) {
        return 0;
      }
      return line.size();
    }
    size_t colon = trimmed.find(':');
    // Trailer fields after a chunked body also arrive here; in_head is false by then, so they are
    // not mixed into the head. Splitting at the first colon keeps later ones, as in a Location
    // with a port.
    if (t->in_head && colon != std::string_view::npos) {
      t->head.headers.push_back(Header{std::string(trim(trimmed.substr(0, colon))),
                                       std::string(trim(trimmed.substr(colon + 1)))});
    }
    return line.size();
  }

  // Called for every body chunk and once more after a transfer that succeeded, which covers
  // answers with an empty body. Returns whether the transfer should go on.
  bool deliver_head() {
    auto* t = transfer;
    // Later chunks get the verdict of the first call without running the handler again.
    if (t->head_delivered) return !t->stopped_at_head;
    t->head_delivered = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    t->head.status = status;
    // Tested before on_head, so the handlers have seen nothing yet and the next route can start
    // afresh with them.
    if (t->via_proxy && status == 407) {
      t->proxy_refused = true;
      return false;
    }
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      t->head.url = effective;
    }
    if (t->handlers->on_head && !t->handlers->on_head(t->head)) {
      t->stopped_at_head = true;
      return false;
    }
    return true;
  }

  // The user pointer is the Impl and not the Transfer, because deliver_head has to query the curl
  // handle.
  static size_t on_write(char* data, size_t size, size_t count, void* user) noexcept {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    auto* t = self->transfer;
    t->received += n;
    t->body_bytes += n;
    try {
      if (!self->deliver_head()) return CURL_WRITEFUNC_ERROR;
      // The chunk is counted before this test, so the one that crosses the limit never reaches
      // on_data. With a limit of 100 and 80 bytes delivered, a chunk of 30 makes 110 and is
      // refused whole.
      if (t->options->max_body_bytes && t->body_bytes > *t->options->max_body_bytes) {
        t->body_error = "error decoding response body: the response is longer than the " +
                        std::to_string(*t->options->max_body_bytes) + " bytes allowed";
        t->body_error_kind = Error::Kind::kTooLarge;
        return CURL_WRITEFUNC_ERROR;
      }
      if (self->transfer->handlers->on_data) {
        auto error = self->transfer->handlers->on_data(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n));
        if (error) {
          self->transfer->body_error = std::move(*error);
          return CURL_WRITEFUNC_ERROR;
        }
      }
    } catch (...) {
      self->transfer->body_error = "the response body could not be handled";
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
};

// These members are defined below Impl because destroying a unique_ptr<Impl> needs the complete
// type.
Client::Client(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

tl::expected<Client, Error> Client::create(ClientOptions options) {
  global_init();
  if (options.proxy && !options.no_proxy) {
    // The routes are thrown away; the call with an empty URL is made only so that a proxy setting
    // proxy_routes refuses fails at creation and not at the first request.
    auto routes = proxy_routes(false, options.proxy, {}, "");
    if (!routes) return fail(Error::Stage::kSetup, std::move(routes.error()));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr)
    return fail(Error::Stage::kSetup, "builder error: cannot create an HTTP client");
  return Client(std::move(impl));
}

tl::expected<ResponseHead, Error> Client::get(std::string_view url,
                                              const std::vector<Header>& headers,
                                              Handlers& handlers) {
  const ClientOptions& o = m_impl->options;
  auto routes = proxy_routes(o.no_proxy, o.proxy, o.system_proxies, url);
  if (!routes) return fail(Error::Stage::kSetup, std::move(routes.error()));
  bool unusable = false;
  // No route list at all means that libcurl picks the proxy itself from the environment.
  if (!*routes) return attempt(url, headers, handlers, nullptr, unusable);
  // This value is returned only if the route list is empty; otherwise the first attempt overwrites
  // it.
  tl::expected<ResponseHead, Error> result = fail(Error::Stage::kSetup, "no proxy route");
  for (const auto& route : **routes) {
    result = attempt(url, headers, handlers, &route, unusable);
    // Only an unusable route leads to the next one. A refused proxy connection moves on, while a
    // 404 from the server or a broken body is final. The handlers have been given nothing when a
    // route is unusable, so they never see two answers mixed.
    if (!unusable) break;
  }
  return result;
}

tl::expected<ResponseHead, Error> Client::attempt(std::string_view url,
                                                  const std::vector<Header>& headers,
                                                  Handlers& handlers, const ProxyRoute* route,
                                                  bool& unusable) {
  unusable = false;
  CURL* c = m_impl->curl;
  const ClientOptions& o = m_impl->options;
  // Clears the options of the previous attempt, including pointers to its locals, but keeps open
  // connections and the DNS cache for reuse.
  curl_easy_reset(c);
  Impl::Transfer transfer;
  transfer.handlers = &handlers;
  transfer.options = &o;
  m_impl->transfer = &transfer;
  // Clears the shared pointer on every return path, so it never outlives the local record.
  struct Reset {
    Impl* impl;
    ~Reset() { impl->transfer = nullptr; }
  } reset{m_impl.get()};

  std::string url_text(url);
  // libcurl writes its detailed message here during the transfer. It starts empty so that the code
  // below can tell whether there is one.
  char errbuf[CURL_ERROR_SIZE] = {};
  Slist header_list;
  bool has_user_agent = false;
  for (const auto& h : headers) {
    has_user_agent = has_user_agent || ascii::iequals(h.name, "User-Agent");
    // libcurl's list syntax sends "Name;" as a header with an empty value, while "Name:" with
    // nothing after it would remove the header.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    // When the append fails, the old list is untouched and header_list still frees it.
    if (grown == nullptr)
      return fail(Error::Stage::kSetup, "builder error: cannot hold request headers");
    // The list grew in place: the old head is the new head's first node.
    (void)header_list.release();
    header_list.reset(grown);
  }

  // Keeps the first failure only. The remaining options are still set, and the single test before
  // the transfer catches the error.
  CURLcode setup = CURLE_OK;
  auto set = [&setup](CURLcode rc) {
    if (setup == CURLE_OK) setup = rc;
  };
  set(curl_easy_setopt(c, CURLOPT_URL, url_text.c_str()));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                       o.allow_http_redirects ? "http,https" : "https"));
  // The default is set only when the caller brought no User-Agent.
  if (!has_user_agent) set(curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str()));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get()));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, o.accept_invalid_certs ? 0L : 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, o.accept_invalid_hostnames ? 0L : 2L));
  // Without a host the extra certificates apply to every request. With one, the comparison is
  // exact against host_of's lower-cased result, so trusted_pem_host has to be lower-case to match.
  if (!o.trusted_pem.empty() &&
      (o.trusted_pem_host.empty() || host_of(url) == o.trusted_pem_host)) {
    // The const_cast only satisfies the C struct; CURL_BLOB_COPY makes libcurl take its own copy.
    curl_blob blob{const_cast<char*>(o.trusted_pem.data()), o.trusted_pem.size(), CURL_BLOB_COPY};
    set(curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob));
  }
  // Without CURLOPT_PROXY libcurl reads http_proxy, https_proxy, all_proxy and no_proxy.
  // With a route it reads none of them: "" is a direct connection, and an empty
  // CURLOPT_NOPROXY keeps the environment's no_proxy from bypassing the chosen proxy.
  transfer.via_proxy = route != nullptr && !route->direct();
  if (route != nullptr) {
    set(curl_easy_setopt(c, CURLOPT_PROXY, route->url.c_str()));
    set(curl_easy_setopt(c, CURLOPT_NOPROXY, ""));
    if (route->has_credentials) {
      set(curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, route->user.c_str()));
      set(curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, route->password.c_str()));
      set(curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC)));
    }
  }
  // A proxy's answer to CONNECT is not the server's head.
  set(curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // Without a timeout the total time is unlimited, and only the stall guard and the rate check can
  // end a slow transfer.
  if (o.timeout)
    set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout->count())));
  // The stall guard: less than one byte per second for the whole window ends the transfer.
  set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count())));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.stall_timeout.count())));
  set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress));
  set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_write));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, m_impl.get()));
  if (setup != CURLE_OK) {
    return fail(Error::Stage::kSetup, std::string("builder error: ") + curl_easy_strerror(setup));
  }

  CURLcode rc = curl_easy_perform(c);
  // Must come before the test of rc. A handler that stops at the head makes on_write return an
  // error, so rc reports a failure although the caller got what it asked for.
  if (transfer.stopped_at_head) return transfer.head;
  if (rc != CURLE_OK) {
    std::string message = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    if (route != nullptr) {
      // The password goes first because the user name may be part of it. With user "abc" and
      // password "abc123", replacing the user first would leave "***123" and the password would no
      // longer be found.
      scrub(message, route->password);
      scrub(message, route->user);
    }
    if (transfer.proxy_refused) {
      unusable = true;
      return fail(Error::Stage::kTransport, "error sending request for url (" + url_text +
                                                "): the proxy " + route->url + " answered " +
                                                std::to_string(transfer.head.status) + " " +
                                                std::string(reason_phrase(transfer.head.status)));
    }
    // The proxy's last answer to CONNECT, or 0 when no tunnel was asked for.
    long connect_code = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    const bool no_answer = !transfer.head_delivered && transfer.head.status == 0 &&
                           !transfer.body_error && !transfer.rate_error;
    // A route is given up only if no answer came through it and the failure lies with the route: a
    // CONNECT answered with, say, 403, a proxy that cannot be found or reached, or a direct
    // connection that cannot resolve the host, which a later proxy may still manage.
    unusable =
        route != nullptr && no_answer &&
        ((connect_code != 0 && (connect_code < 200 || connect_code > 299)) ||
         rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_PROXY || rc == CURLE_COULDNT_CONNECT ||
         (route->direct() && rc == CURLE_COULDNT_RESOLVE_HOST));
    if (route != nullptr && !route->direct()) message += " (through the proxy " + route->url + ")";
    if (transfer.body_error) {
      return fail(Error::Stage::kBody, *transfer.body_error, transfer.body_error_kind);
    }
    // The rate check ends the transfer through the progress callback, so libcurl's text would only
    // say that a callback aborted it.
    if (transfer.rate_error) message = *transfer.rate_error;
    // The timeout code covers the total limit, the connect limit and the stall guard alike.
    const Error::Kind kind = transfer.rate_error || rc == CURLE_OPERATION_TIMEDOUT
                                 ? Error::Kind::kTooSlow
                                 : Error::Kind::kFailed;
    // A status of 0 shows that the caller's own URL was at fault. After a redirect to an unusable
    // address the status is the redirect's, and the failure is sorted further down.
    if ((rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) &&
        transfer.head.status == 0) {
      return fail(Error::Stage::kSetup,
                  "error sending request for url (" + url_text + "): " + message);
    }
    // Whether the answer's head had fully arrived decides between "no response" and "the
    // body broke off". Interim 1xx heads and the head of a redirect being followed do not
    // count.
    const long status = transfer.head.status;
    const bool interim = status >= 100 && status < 200;
    // A 3xx without a Location, such as a 304, is a final answer and does not count as followed.
    const bool followed_redirect =
        status >= 300 && status < 400 && find_header(transfer.head.headers, "Location").has_value();
    // A 200 whose body breaks off is a body error. A 302 with a Location whose next hop cannot be
    // reached is a transport error, since the real answer never began.
    if (transfer.head_delivered ||
        (transfer.head_complete && status != 0 && !interim && !followed_redirect)) {
      return fail(Error::Stage::kBody, "error decoding response body: " + message, kind);
    }
    return fail(Error::Stage::kTransport,
                "error sending request for url (" + url_text + "): " + message, kind);
  }
  // An answer without a body never reached on_write, so its head is delivered here; otherwise the
  // call only returns the earlier verdict. Its result can be ignored because the head is returned
  // either way, except for the 407 handled next.
  m_impl->deliver_head();
  if (transfer.proxy_refused) {
    unusable = true;
    return fail(Error::Stage::kTransport, "error sending request for url (" + url_text +
                                              "): the proxy " + route->url + " answered 407 " +
                                              std::string(reason_phrase(407)));
  }
  return transfer.head;
}

tl::expected<Client::Response, Error> Client::get_all(std::string_view url,
                                                      const std::vector<Header>& headers) {
  Response response;
  Handlers handlers;
  // Captures `response` by reference, which holds because get returns before this function does.
  // Returning nullopt lets the transfer go on.
  handlers.on_data = [&response](std::span<const uint8_t> chunk) -> std::optional<std::string> {
    response.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return std::nullopt;
  };
  auto head = get(url, headers, handlers);
  // A body that was only partly received is dropped together with `response`, so callers never get
  // a truncated one.
  if (!head) return tl::unexpected(head.error());
  response.head = std::move(*head);
  return response;
}

// The phrases come from this table because on_header keeps only the number of a status line, and
// HTTP/2 sends no phrase at all. The views point to string literals and stay valid for good.
std::string_view reason_phrase(long status) {
  // https://www.iana.org/assignments/http-status-codes
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Numbers without an entry, 306 for example, give an empty phrase and not an error.
    default:
      return "";
  }
}

}  // namespace quenlo::http
