#include "update/download.h"

#include <fcntl.h>
#include <quenlo/build_config.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/files.h"
#include "platform/user_folders.h"
#include "support/http_client.h"
#include "support/small_file.h"
#include "support/write_all.h"
#include "update/bundle.h"
#include "update/checker.h"
#include "update/verify.h"

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;

std::vector<Header> package_headers(const AvailableUpdate& update) {
  std::vector<Header> headers = update.request_options.headers;
  if (!http::find_header(headers, "Accept"))
    headers.push_back({"Accept", "application/octet-stream"});
  return headers;
}

tl::expected<http::Client, UpdateFailure> package_client(const AvailableUpdate& update) {
  // A package URL may be plain http (the signature protects the package), so redirects
  // from it may lead to http as well; an https package URL stays on https.
  const bool allow_http =
      update.dangerous_insecure_transport_protocol || update.download_url.scheme() == "http";
  http::ClientOptions options =
      client_options(update.request_options, allow_http, update.current_version);
  options.max_body_bytes =
      std::min<uint64_t>(update.request_options.max_package_bytes, build::kMaxPackageBytes);
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(FailureKind::kClient, client.error().message);
  return std::move(*client);
}

UpdateFailure transfer_failure(const http::Error& error) {
  switch (error.stage) {
    case http::Error::Stage::kSetup:
      return {FailureKind::kClient, error.message};
    case http::Error::Stage::kTransport:
      return {FailureKind::kTransport, error.message};
    case http::Error::Stage::kBody:
      break;
  }
  return {FailureKind::kBody, error.message};
}

UpdateFailure status_failure(long status) {
  // The code, a space and the standard reason phrase, which is empty for a code without
  // one ("599 ").
  const std::string status_text =
      std::to_string(status) + " " + std::string(http::reason_phrase(status));
  return {FailureKind::kDownloadStatus,
          "`Download request failed with status: " + status_text + "`"};
}

std::string system_error(const std::string& what, const fs::path& path, int error = errno) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

// What the record beside a partial file says about it.
struct PartialRecord {
  std::string url;
  std::string signature;
  std::string validator;  // a strong ETag, else a Last-Modified date; empty: not resumable
  std::optional<uint64_t> total;
};

std::optional<PartialRecord> read_record(const fs::path& path) {
  // A record is a few hundred bytes; the signature is the longest part.
  const auto text = support::read_small_file(path, 64 * 1024, {.owner = support::Owner::kThisUser});
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  PartialRecord record;
  try {
    record.url = json.at("url").get<std::string>();
    record.signature = json.at("signature").get<std::string>();
    record.validator = json.at("validator").get<std::string>();
    if (json.contains("total") && json["total"].is_number_unsigned())
      record.total = json["total"].get<uint64_t>();

  } catch (const std::exception&) {
    return std::nullopt;
  }
  return record;
}

// Replaces the record through a new file and a rename, so a reader sees a whole record or
// none. It is not flushed to disk: a record lost to a power cut only means starting over,
// and a flush would wait for everything else the system has to write.
bool write_record(const fs::path& path, const PartialRecord& record) {
  nlohmann::json json = {
      {"url", record.url}, {"signature", record.signature}, {"validator", record.validator}};
  if (record.total) json["total"] = *record.total;
  const std::string text = json.dump(2);
  const fs::path temporary = path.string() + ".new";
  unlink(temporary.c_str());
  bool written = false;
  {
    const platform::UniqueFd fd(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    written = support::write_all(fd.get(), text);
  }
  // rename replaces whatever stands at `path`, a symbolic link included, without following it.
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// The value an If-Range may carry: a strong ETag, else the Last-Modified date.
std::string validator_of(const http::ResponseHead& head) {
  // A server that says it takes no ranges is not asked for one.
  if (auto ranges = http::find_header(head.headers, "Accept-Ranges"); ranges && *ranges == "none")
    return {};
  if (auto etag = http::find_header(head.headers, "ETag"); etag && etag->starts_with('"'))
    return std::string(*etag);
  if (auto date = http::find_header(head.headers, "Last-Modified")) return std::string(*date);
  return {};
}

// "bytes <first>-<last>/<total>", read strictly.
struct ContentRange {
  uint64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto number = [&](char end) -> std::optional<uint64_t> {
    const size_t stop = end == '\0' ? value.size() : value.find(end);
    if (stop == std::string_view::npos) return std::nullopt;
    std::string_view digits = value.substr(0, stop);
    value.remove_prefix(stop == value.size() ? stop : stop + 1);
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    return n;
  };
  auto first = number('-');
  auto last = first ? number('/') : std::nullopt;
  auto total = last ? number('\0') : std::nullopt;
  if (!total || *last < *first || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

// Holds the folder's lock file for the length of one download.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder)
      : m_fd(open((folder / "download.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  0600)) {
    if (m_fd.valid() && flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0) m_fd.reset();
  }
  bool held() const { return m_fd.valid(); }

 private:
  platform::UniqueFd m_fd;
};

// The kept partial file, opened for more, when it is one this download may continue: for
// the same URL and signature, from a server that gave a validator, and a plain file of
// this user's with one name that was private (`was_private`: before the folder's modes
// were repaired) and is not longer than the server's copy. Otherwise none.
platform::UniqueFd open_kept_partial(const fs::path& path,
                                     const std::optional<PartialRecord>& record,
                                     const AvailableUpdate& update, uint64_t limit,
                                     bool was_private, uint64_t& size) {
  if (!was_private || !record || record->validator.empty() ||
      record->url != update.download_url.href() || record->signature != update.signature) {
    return {};
  }
  platform::UniqueFd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat st {};
  const bool usable = fstat(fd.get(), &st) == 0 && is_private_package_file(st) &&
                      static_cast<uint64_t>(st.st_size) <= limit &&
                      (!record->total || static_cast<uint64_t>(st.st_size) <= *record->total);
  if (!usable) return {};
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// Whether `path` is a plain file of this user's that only this user may read and write.
bool is_private_file(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

// Hashes the first `size` bytes of `fd` into `hasher`.
bool hash_prefix(int fd, uint64_t size, PackageHasher& hasher) {
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, buffer.data(), std::min<uint64_t>(buffer.size(), size - done),
                            static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    hasher.update({buffer.data(), static_cast<size_t>(n)});
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

tl::expected<PackageBytes, UpdateFailure> download_package_resumable(
    const AvailableUpdate& update, const fs::path& folder, const ChunkHook& on_chunk,
    const FinishedHook& on_finished) {
  const fs::path part = folder / kPartialFileName;
  const fs::path state = folder / kPartialStateName;
  // Whether the kept file was private before the folder's modes are repaired below: one
  // that others could write may hold anything they added.
  const bool was_private = is_private_file(part);

  // The folder: made private to this user; one that is not (another user's, a link) is
  // not used.
  if (auto made = platform::make_private_folder(folder); !made)
    return fail(FailureKind::kIo, "cannot use " + folder.string() + ": " + made.error().message);
  struct stat folder_status {};
  if (lstat(folder.c_str(), &folder_status) != 0 || !S_ISDIR(folder_status.st_mode) ||
      folder_status.st_uid != geteuid() || (folder_status.st_mode & 077) != 0) {
    return fail(FailureKind::kIo, folder.string() + " is not a private folder of this user's");
  }
  FolderLock lock(folder);
  if (!lock.held())
    return fail(FailureKind::kTransport, "another download of the package is under way");

  const uint64_t limit =
      std::min<uint64_t>(update.request_options.max_package_bytes, build::kMaxPackageBytes);

  // 1. What is kept from an earlier run, if it can be continued.
  uint64_t kept = 0;
  const auto record = read_record(state);
  platform::UniqueFd file(open_kept_partial(part, record, update, limit, was_private, kept));
  PackageHasher hasher;
  if (file.get() >= 0 && !hash_prefix(file.get(), kept, hasher)) file.reset();
  if (file.get() < 0) {
    // Starting over: whatever stands at these names goes (a link is removed, not followed).
    forget_download(folder);
    kept = 0;
    hasher = PackageHasher();
    file.reset(open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return fail(FailureKind::kIo, system_error("cannot make", part));
    (void)fchmod(file.get(), 0600);
  }
  PartialRecord current{update.download_url.href(), update.signature, {}, std::nullopt};
  if (kept > 0) current = *record;

  // 2. The rest, unless the whole file is here already (a run that ended before its check).
  const bool complete = kept > 0 && current.total && kept == *current.total;
  if (!complete) {
    std::vector<Header> headers = package_headers(update);
    if (kept > 0) {
      headers.push_back({"Range", "bytes=" + std::to_string(kept) + "-"});
      headers.push_back({"If-Range", current.validator});
    }
    auto client = package_client(update);
    if (!client) return tl::unexpected(client.error());

    uint64_t offset = kept;                  // where the next byte goes in the file
    uint64_t answer_start = kept;            // where this answer's body begins in the file
    std::optional<uint64_t> expected_end;    // the file length this answer leads to
    std::optional<std::string> range_error;  // a 206 that is not the range asked for
    std::optional<std::string> write_error;
    http::Handlers handlers;
    handlers.on_head = [&](const http::ResponseHead& head) {
      if (head.status < 200 || head.status > 299) return false;
      std::optional<uint64_t> length;
      if (auto value = http::find_header(head.headers, "Content-Length"))
        length = parse_content_length(*value);
      if (head.status == 206) {
        auto value = http::find_header(head.headers, "Content-Range");
        auto range = value ? parse_content_range(*value) : std::nullopt;
        if (kept == 0 || !range || range->first != kept || range->last + 1 != range->total ||
            (current.total && range->total != *current.total) ||
            (length && *length != range->total - kept)) {
          range_error = "the server answered the request for bytes from " + std::to_string(kept) +
                        " with " + (value ? "\"" + std::string(*value) + "\"" : "no range");
          return false;
        }
        expected_end = range->total;
      } else {
        // The whole file (the server's copy changed, or it ignores ranges): start over.
        if (offset > 0 && ftruncate(file.get(), 0) != 0) {
          write_error = system_error("cannot empty", part);
          return false;
        }
        offset = 0;
        hasher = PackageHasher();
        expected_end = length;
        current = PartialRecord{update.download_url.href(), update.signature, {}, length};
      }
      answer_start = offset;
      current.validator = validator_of(head);
      current.total = expected_end;
      // Without the record the file cannot be continued; a failed write only costs that.
      (void)write_record(state, current);
      return true;
    };
    handlers.on_data = [&](std::span<const uint8_t> chunk) -> std::optional<std::string> {
      if (expected_end && chunk.size() > *expected_end - offset) {
        range_error = "the server sent more than the " + std::to_string(*expected_end) +
                      " bytes it announced";
        return *range_error;
      }
      if (on_chunk) {
        on_chunk(chunk.size(),
                 expected_end ? std::optional(*expected_end - answer_start) : std::nullopt);
      }
      if (!support::pwrite_all(file.get(), chunk, offset)) {
        write_error = system_error("cannot write", part);
        return *write_error;
      }
      offset += chunk.size();
      hasher.update(chunk);
      return std::nullopt;
    };
    auto head = client->get(update.download_url.href(), headers, handlers);
    if (range_error) {
      // A server that answers ranges wrongly: nothing kept can be trusted to continue.
      forget_download(folder);
      return fail(FailureKind::kBody, "error decoding response body: " + *range_error);
    }
    if (write_error) return fail(FailureKind::kIo, *write_error);
    if (!head) {
      // Too long for the limit: not worth keeping. Anything else (a cut, a stall, a reset)
      // leaves the file to be continued.
      if (head.error().kind == http::Error::Kind::kTooLarge) forget_download(folder);
      return tl::unexpected(transfer_failure(head.error()));
    }
    if (head->status < 200 || head->status > 299) {
      // The kept part stays for a passing failure (a 503); a range the server cannot
      // satisfy means it is no part of the server's file.
      if (head->status == 416) forget_download(folder);
      return tl::unexpected(status_failure(head->status));
    }
    if (expected_end && offset != *expected_end) {
      return fail(FailureKind::kBody, "error decoding response body: the body ended after " +
                                          std::to_string(offset) + " of " +
                                          std::to_string(*expected_end) + " bytes");
    }
    kept = offset;
    if (!current.total) {
      current.total = kept;
      (void)write_record(state, current);
    }
  }
  if (on_finished) on_finished();

  // 3. The whole file is checked, kept part and new part alike; it goes if it fails.
  auto bytes = PackageBytes::map_file(file.get(), kept);
  if (!bytes) return fail(FailureKind::kIo, "cannot read " + part.string() + ": " + bytes.error());
  auto verified = verify_package(update, bytes->span(), hasher.finish());
  if (!verified) {
    forget_download(folder);
    return tl::unexpected(verified.error());
  }
  return std::move(*bytes);
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
  for (char ch : value) {
    auto b = static_cast<unsigned char>(ch);
    if (!((b >= 0x20 && b <= 0x7E) || b == '\t')) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char ch : value) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(ch - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

tl::expected<PackageBytes, UpdateFailure> download_package(const AvailableUpdate& update,
                                                           const ChunkHook& on_chunk,
                                                           const FinishedHook& on_finished) {
  // 1. Headers.
  std::vector<Header> headers = package_headers(update);

  // 2. A plain-http download URL while insecure transport is not allowed would only earn
  // a diagnostic line; the program installs no sink for those, and the signature check
  // below is what protects the package either way.

  // 3. The client, as the check builds it.
  auto client = package_client(update);
  if (!client) return tl::unexpected(client.error());

  // 4.-7. The request and the body, chunk by chunk.
  PackageBytes buffer;
  // Hashed as it arrives: the hashing overlaps the network's pauses instead of following
  // the download.
  PackageHasher hasher;
  std::optional<uint64_t> total;
  long status = 0;
  http::Handlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    if (auto length = http::find_header(head.headers, "Content-Length"))
      total = parse_content_length(*length);
    return true;
  };
  handlers.on_data = [&](std::span<const uint8_t> chunk) -> std::optional<std::string> {
    if (on_chunk) on_chunk(chunk.size(), total);
    if (!buffer.append(chunk)) return "error decoding response body: out of memory for the package";
    hasher.update(chunk);
    return std::nullopt;
  };
  auto head = client->get(update.download_url.href(), headers, handlers);
  if (!head) return tl::unexpected(transfer_failure(head.error()));
  if (head->status < 200 || head->status > 299) return tl::unexpected(status_failure(head->status));

  // 8. Done receiving.
  if (on_finished) on_finished();
  buffer.shrink_to_fit();

  // 9. Nothing leaves this function unverified.
  auto verified = verify_package(update, buffer.span(), hasher.finish());
  if (!verified) return tl::unexpected(verified.error());
  return buffer;
}

}  // namespace quenlo::update
