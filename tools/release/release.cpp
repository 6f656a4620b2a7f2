/*
 * Makes a signed release out of a bundle folder. make_release drives the rest: it checks the
 * request, loads the key, compares the bundle's marker with the request, packs the folder into
 * memory, unpacks that package once as a trial, signs it, and builds and signs the release list.
 * Files are written only after all of this has succeeded, and in a fixed order. Errors travel back
 * as values holding a message, and key material is wiped as soon as it is no longer needed. The
 * packing rules come from the update code, so that packer and installer agree on what a bundle may
 * hold.
 */
#include "tools/release/release.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "support/atomic_file.h"
#include "support/base64.h"
#include "support/semver.h"
#include "support/small_file.h"
#include "update/bundle.h"
#include "update/install.h"
#include "update/verify.h"

namespace quenlo::release {
namespace {

// The result converts to an expected of any value type, so the same helper ends every function
// here whatever it returns on success.
tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error{std::move(message)});
}

// The minisign secret-key layout after Base64 decoding
// (https://jedisct1.github.io/minisign/): algorithm "Ed", key-derivation algorithm
// (zero bytes when the key is not encrypted), checksum algorithm "B2", the scrypt
// parameters, then the key number, the secret key and a BLAKE2b-256 checksum.
struct SecretKeyBlob {
  // Byte arrays only, so the struct has no padding and the decoded bytes can be copied straight
  // over it. The key number starts at offset 54 (2+2+2+32+8+8), the secret at 62 and the checksum
  // at 126.
  uint8_t sig_alg[2];
  uint8_t kdf_alg[2];
  uint8_t chk_alg[2];
  uint8_t kdf_salt[32];
  uint8_t kdf_opslimit[8];
  uint8_t kdf_memlimit[8];
  uint8_t key_id[8];
  // libsodium's Ed25519 form: the 32-byte seed, then the 32-byte public key.
  uint8_t secret[64];
  uint8_t checksum[32];
};
static_assert(sizeof(SecretKeyBlob) == 158);

// Bounds each line of a key file before it is decoded. A real key line is far shorter: 158 bytes
// make 212 Base64 characters.
constexpr size_t kMaxLine = 1024;

std::string key_id_hex(const std::array<uint8_t, 8>& id) {
  // minisign prints the key number as a little-endian 64-bit number.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first; testing before the decrement lets the unsigned index
  // reach 0 without wrapping. The bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) {
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 15];
  }
  return out;
}

// Writes libarchive output into a growing vector.
struct MemorySink {
  std::vector<uint8_t> bytes;
  // Returning the full size tells libarchive that the whole block was taken.
  static la_ssize_t write(struct archive*, void* self, const void* data, size_t size) {
    auto* sink = static_cast<MemorySink*>(self);
    const auto* p = static_cast<const uint8_t*>(data);
    sink->bytes.insert(sink->bytes.end(), p, p + size);
    return static_cast<la_ssize_t>(size);
  }
};

std::string rfc3339_at(std::time_t now) {
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The text takes 20 characters and its terminator for a four-digit year. The "Z" holds because
  // gmtime_r gives UTC, whatever the machine's time zone.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// The name of `path` in the package: the bundle folder's name, then the path below it.
std::string archive_name(const std::filesystem::path& bundle, const std::string& top,
                         const std::filesystem::path& path) {
  std::string name = top;
  // With the bundle /tmp/quenlo, the path /tmp/quenlo/lib/a.so becomes "quenlo/lib/a.so". The
  // bundle itself must be left out, as its relative path is "." and would give "quenlo/.".
  if (path != bundle) name += "/" + path.lexically_relative(bundle).generic_string();
  return name;
}

// Unpacks the package with the installer's own code into a throw-away folder: a release
// is signed only when the program would install it.
tl::expected<void, Error> check_installable(std::span<const uint8_t> package) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A modifiable string, because mkdtemp replaces the X's in place; afterwards it holds the name
  // of the folder really made.
  std::string folder = (fs::temp_directory_path(ec) / "quenlo-release-check-XXXXXX").string();
  if (ec || mkdtemp(folder.data()) == nullptr) {
    return fail("cannot make a folder to check the package in: " +
                std::string(std::strerror(errno)));
  }
  auto unpacked = update::unpack_package(package, folder);
  // Removed before the result is looked at, so the folder goes on success and on refusal alike. A
  // failed removal does not stop the release.
  fs::remove_all(folder, ec);
  if (!unpacked) return fail("the installer would refuse this package: " + unpacked.error());
  return {};
}

}  // namespace

// Moving an array copies its bytes, so the source is wiped by hand; otherwise the secret would
// remain in the moved-from object.
SecretKey::SecretKey(SecretKey&& other) noexcept : key_id(other.key_id), secret(other.secret) {
  sodium_memzero(other.secret.data(), other.secret.size());
}
SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  key_id = other.key_id;
  secret = other.secret;
  sodium_memzero(other.secret.data(), other.secret.size());
  return *this;
}
SecretKey::~SecretKey() { sodium_memzero(secret.data(), secret.size()); }

std::array<uint8_t, 32> SecretKey::public_key() const {
  std::array<uint8_t, 32> pk;
  // The public key is the second half of the 64-byte secret, so nothing has to be computed.
  std::memcpy(pk.data(), secret.data() + 32, pk.size());
  return pk;
}

// Decodes the second line of the key file into the blob, then checks the algorithms, the absence
// of a password, the checksum where there is one, and finally that the two halves of the key
// belong together. Only a blob that passes them all is copied into a SecretKey.
tl::expected<SecretKey, Error> read_secret_key(std::string_view text) {
  // sodium_init may be called repeatedly: it returns 1 when the library is already set up, so only
  // a negative value is a failure.
  if (sodium_init() < 0) return fail("libsodium cannot be initialised");
  auto lines = update::minisign_lines(text, 2);
  if (lines.size() < 2 || lines[0].size() > kMaxLine || lines[1].size() > kMaxLine) {
    return fail("not a minisign secret key file: two lines expected");
  }
  auto decoded = base64::decode(lines[1]);
  if (!decoded || decoded->size() != sizeof(SecretKeyBlob)) {
    return fail("not a minisign secret key file: the key line is not the Base64 of a secret key");
  }
  SecretKeyBlob blob;
  std::memcpy(&blob, decoded->data(), sizeof blob);
  sodium_memzero(decoded->data(), decoded->size());
  // Wipes the blob on each return below, the error returns included.
  struct Wipe {
    SecretKeyBlob* b;
    ~Wipe() { sodium_memzero(b, sizeof *b); }
  } wipe{&blob};
  if (std::memcmp(blob.sig_alg, "Ed", 2) != 0)
    return fail("unsupported signature algorithm in the secret key");
  if (blob.kdf_alg[0] != 0 || blob.kdf_alg[1] != 0) {
    return fail(
        "the secret key is protected by a password; make an unencrypted key with minisign -G -W "
        "or remove the password with minisign -C -W");
  }
  if (std::memcmp(blob.chk_alg, "B2", 2) != 0)
    return fail("unsupported checksum algorithm in the secret key");

  // checksum = BLAKE2b-256(signature algorithm || key number || secret key). minisign
  // leaves it zero in keys made without a password (-W), so only a written one is checked.
  uint8_t zero[32] = {};
  if (sodium_memcmp(blob.checksum, zero, sizeof zero) != 0) {
    uint8_t chk[32];
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, sizeof chk);
    // The order of the updates is part of the checksum; hashing the same fields in another order
    // gives a different value.
    crypto_generichash_update(&st, blob.sig_alg, sizeof blob.sig_alg);
    crypto_generichash_update(&st, blob.key_id, sizeof blob.key_id);
    crypto_generichash_update(&st, blob.secret, sizeof blob.secret);
    crypto_generichash_final(&st, chk, sizeof chk);
    if (sodium_memcmp(chk, blob.checksum, sizeof chk) != 0)
      return fail("the secret key's checksum does not match");
  }
  // Either way the key must be whole: its public half must be the one its seed gives.
  uint8_t derived_pk[crypto_sign_PUBLICKEYBYTES];
  uint8_t derived_sk[crypto_sign_SECRETKEYBYTES];
  // Reads only the first 32 bytes of the secret, the seed. The derived secret key is a by-product
  // and is wiped at once.
  crypto_sign_seed_keypair(derived_pk, derived_sk, blob.secret);
  sodium_memzero(derived_sk, sizeof derived_sk);
  // Ed25519 mixes the public half into the hash of each signature, so a key with a wrong half
  // would make signatures that do not verify.
  if (std::memcmp(derived_pk, blob.secret + 32, sizeof derived_pk) != 0) {
    return fail("the secret key is damaged: its public half does not match its seed");
  }

  SecretKey key;
  std::memcpy(key.key_id.data(), blob.key_id, 8);
  std::memcpy(key.secret.data(), blob.secret, 64);
  return key;
}

std::string public_key_file(const SecretKey& key) {
  // 2 bytes of algorithm, 8 of key number and 32 of public key: 42 bytes, or 56 Base64 characters.
  std::vector<uint8_t> blob = {'E', 'd'};
  blob.insert(blob.end(), key.key_id.begin(), key.key_id.end());
  auto pk = key.public_key();
  blob.insert(blob.end(), pk.begin(), pk.end());
  return "untrusted comment: minisign public key " + key_id_hex(key.key_id) + "\n" +
         base64::encode(blob) + "\n";
}

tl::expected<std::string, Error> sign(const SecretKey& key, std::span<const uint8_t> bytes,
                                      std::string_view trusted_comment) {
  if (sodium_init() < 0) return fail("libsodium cannot be initialised");
  // The signature file is read line by line, so a line break inside the comment would push the
  // final signature off its line.
  if (trusted_comment.find_first_of("\r\n") != std::string_view::npos) {
    return fail("the trusted comment must be one line");
  }
  if (trusted_comment.size() > 8192) return fail("the trusted comment is too long");
  // The longest BLAKE2b output, 64 bytes. The signature below is made over this hash and not over
  // the package itself.
  uint8_t hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, bytes.data(), bytes.size(), nullptr, 0);

  // "ED" with a capital D marks a signature over the hash, whereas key files carry "Ed". The line
  // decodes to 2+8+64 = 74 bytes.
  std::vector<uint8_t> sig_line = {'E', 'D'};
  sig_line.insert(sig_line.end(), key.key_id.begin(), key.key_id.end());
  uint8_t signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, hash, sizeof hash, key.secret.data());
  sig_line.insert(sig_line.end(), signature, signature + sizeof signature);

  // The second signature covers the first one followed by the comment's text, without the "trusted
  // comment: " label. It ties the comment to this one signature, so neither can be exchanged
  // alone.
  std::vector<uint8_t> global_message(signature, signature + sizeof signature);
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  uint8_t global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, global_message.data(), global_message.size(),
                       key.secret.data());

  return "untrusted comment: signature from quenlo-release secret key\n" +
         base64::encode(sig_line) + "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         base64::encode(std::span<const uint8_t>(global, sizeof global)) + "\n";
}

tl::expected<std::vector<uint8_t>, Error> pack_bundle(const std::filesystem::path& bundle_in) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path bundle = fs::absolute(bundle_in, ec).lexically_normal();
  // A path given as "." or with a trailing slash normalises to one that ends in a slash and has no
  // file name; its parent path is the same folder with the name back. For the root folder the name
  // stays empty and is refused below.
  if (bundle.has_filename() == false) bundle = bundle.parent_path();
  if (ec || !fs::is_directory(bundle, ec))
    return fail("the bundle " + bundle_in.string() + " is not a folder");
  const std::string top = bundle.filename().string();
  if (top.empty() || top == "." || top == "..") return fail("the bundle folder needs a name");

  // Only a bundle is packed: its marker names this application.
  if (auto marker = update::read_bundle_marker(bundle); !marker) {
    return fail("cannot pack " + bundle.string() +
                ": it is not a Quenlo bundle: " + marker.error());
  }

  std::vector<fs::path> entries;
  // Symbolic links to folders are listed but not entered, so they are packed as links. An error
  // ends the loop through ec and is reported after it.
  for (fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return fail("cannot list " + bundle.string() + ": " + ec.message());
  // Paths compare element by element and a prefix sorts first, so a folder comes before its
  // contents and the order does not depend on the file system. The iterator leaves out the bundle
  // folder itself, hence the insertion at the front.
  std::sort(entries.begin(), entries.end());
  entries.insert(entries.begin(), bundle);

  // Every entry under the installer's own rules, before anything is packed.
  for (const auto& path : entries) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      return fail("cannot read " + path.string() + ": " + std::strerror(errno));
    const std::string name = archive_name(bundle, top, path);
    std::string link;
    // Stays kOther for devices, FIFOs and sockets, which leaves their refusal to
    // check_bundle_entry.
    update::EntryType type = update::EntryType::kOther;
    if (S_ISDIR(st.st_mode)) {
      type = update::EntryType::kFolder;
    } else if (S_ISREG(st.st_mode)) {
      type = update::EntryType::kFile;
    } else if (S_ISLNK(st.st_mode)) {
      type = update::EntryType::kSymlink;
      link = fs::read_symlink(path, ec).string();
      if (ec) return fail("cannot read the link " + path.string() + ": " + ec.message());
    }
    if (auto checked = update::check_bundle_entry({name, type, link}); !checked) {
      return fail("cannot pack " + bundle.string() + ": it holds " + checked.error());
    }
    // Installed copies never take such bits (they install 0755 at most), and the bundle
    // should not rely on them: a release holds nothing others may change.
    constexpr mode_t kRefused = S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX;
    // Links are exempt because Linux reports them as mode 0777, which would refuse each one. A
    // file with mode 0664 is refused for its group write bit and shown as "0664".
    if (!S_ISLNK(st.st_mode) && (st.st_mode & kRefused) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      // Cuts the top folder and its slash off the name; the bundle folder itself has no slash to
      // cut and is shown by its name.
      const std::string shown = path == bundle ? top : name.substr(top.size() + 1);
      return fail("cannot pack " + bundle.string() + ": " + shown + " has mode " + mode +
                  "; a release holds no file or folder that group or others may write, and no "
                  "set-user-ID, set-group-ID or sticky bit (chmod -R go-w,ug-s,-t)");
    }
  }
  {
    const int fd = open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + bundle.string() + ": " + std::strerror(errno));
    auto inside = update::links_stay_inside(fd);
    // Closed before the result is examined, so that both outcomes release the descriptor.
    close(fd);
    if (!inside) return fail("cannot pack " + bundle.string() + ": " + inside.error());
  }

  MemorySink sink;
  struct archive* a = archive_write_new();
  // Frees the archive on every return. Freeing an unfinished archive closes it first, which may
  // still write to the sink, so the sink has to be declared before this guard.
  struct Close {
    struct archive* a;
    ~Close() { archive_write_free(a); }
  } close_archive{a};
  // One byte in the last block means that the output is not padded with zeros to a full block.
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open(a, &sink, nullptr, &MemorySink::write, nullptr) != ARCHIVE_OK) {
    return fail(std::string("cannot start the archive: ") + archive_error_string(a));
  }
  std::vector<char> buffer(1 << 16);
  for (const auto& path : entries) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      return fail("cannot read " + path.string() + ": " + std::strerror(errno));
    const std::string name = archive_name(bundle, top, path);
    archive_entry* entry = archive_entry_new();
    struct FreeEntry {
      archive_entry* e;
      ~FreeEntry() { archive_entry_free(e); }
    } free_entry{entry};
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_mtime(entry, st.st_mtime, 0);
    // Owner and group are set to 0, so the account that packs the release does not appear in it.
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    archive_entry_set_perm(entry, st.st_mode & 07777 & ~(S_ISUID | S_ISGID));
    if (S_ISDIR(st.st_mode)) {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (S_ISLNK(st.st_mode)) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      auto target = fs::read_symlink(path, ec);
      if (ec) return fail("cannot read the link " + path.string() + ": " + ec.message());
      archive_entry_set_symlink(entry, target.c_str());
    } else if (S_ISREG(st.st_mode)) {
      archive_entry_set_filetype(entry, AE_IFREG);
      // The size goes into the header ahead of the data, so it has to match what is then read from
      // the file.
      archive_entry_set_size(entry, st.st_size);
    } else {
      return fail("cannot pack " + path.string() +
                  ": only folders, files and symbolic links go into a release");
    }
    // Anything but ARCHIVE_OK stops the packing, so even a warning about an entry does not get
    // into a release.
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      return fail("cannot add " + name + ": " + archive_error_string(a));
    }
    if (S_ISREG(st.st_mode)) {
      FILE* f = std::fopen(path.c_str(), "rb");
      if (f == nullptr) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
      size_t n;
      off_t written = 0;
      while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
        if (archive_write_data(a, buffer.data(), n) < 0) {
          std::fclose(f);
          return fail("cannot add " + name + ": " + archive_error_string(a));
        }
        // Counts the bytes read, not those the archive took: libarchive drops data beyond the
        // declared size without an error. A file declared as 100 bytes that yields 120 is
        // therefore noticed below, as is one that has shrunk.
        written += static_cast<off_t>(n);
      }
      bool read_error = std::ferror(f) != 0;
      std::fclose(f);
      if (read_error || written != st.st_size)
        return fail(path.string() + " changed while it was packed");
    }
  }
  // Closing writes the end of the archive and flushes gzip, so it must come before the bytes are
  // taken. The guard would close it too, but ignores the outcome.
  if (archive_write_close(a) != ARCHIVE_OK)
    return fail(std::string("cannot finish the archive: ") + archive_error_string(a));
  // A member of a local is not moved by a plain return; without std::move the whole package would
  // be copied.
  return std::move(sink.bytes);
}

tl::expected<ReleaseFiles, Error> make_release(const ReleaseRequest& r) {
  namespace fs = std::filesystem;
  if (!semver::parse(r.version))
    return fail("the version " + r.version + " is not a semantic version");
  // Both go into the file name and into the signed comment, where tabs separate the fields, so
  // tabs and line breaks are refused along with path separators.
  for (const std::string* part : {&r.name, &r.platform}) {
    if (part->empty() || part->find_first_of("/\\\t\r\n") != std::string::npos || *part == "." ||
        *part == "..") {
      return fail("the name or platform \"" + *part + "\" cannot be part of a file name");
    }
  }
  if (r.base_url.empty()) return fail("a base URL is needed for the manifest");
  // The negated range also refuses a NaN.
  if (r.rollout && !(*r.rollout >= 0 && *r.rollout <= 100))
    return fail("the rollout must be a percentage from 0 to 100");

  std::error_code ec;
  std::string key_text;
  {
    FILE* f = std::fopen(r.secret_key_file.c_str(), "rb");
    if (f == nullptr) {
      return fail("cannot read the secret key " + r.secret_key_file.string() + ": " +
                  std::strerror(errno));
    }
    char buf[4096];
    size_t n;
    // The cap ends the reading if a huge file is named by mistake.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && key_text.size() < 65536)
      key_text.append(buf, n);
    std::fclose(f);
  }
  auto key = read_secret_key(key_text);
  sodium_memzero(key_text.data(), key_text.size());
  if (!key) return tl::unexpected(key.error());

  // The marker must say what this release is: its version, its platform, and that it
  // updates itself (a package manager's copy is not made from an update package).
  auto marker = update::read_bundle_marker(r.bundle);
  if (!marker) {
    return fail("cannot pack " + r.bundle.string() +
                ": it is not a Quenlo bundle: " + marker.error());
  }
  // Dereferencing the parse is valid because the same text passed it at the top of the function.
  if (marker->version.to_string() != semver::parse(r.version)->to_string()) {
    return fail("the bundle's marker says version " + marker->version.to_string() +
                ", but the release is " + r.version);
  }
  // For the marker "linux-x86_64", the release platform "linux-x86_64-app" fits, but
  // "linux-x86_64app" does not: the dash is required.
  if (r.platform != marker->platform && !r.platform.starts_with(marker->platform + "-")) {
    return fail("the bundle's marker says platform " + marker->platform +
                ", which does not fit the release's platform " + r.platform);
  }
  if (marker->updates != update::UpdatedBy::kSelf) {
    return fail(
        "the bundle's marker says \"updates\": \"package-manager\"; an update package "
        "must update itself (\"self\")");
  }

  auto package = pack_bundle(r.bundle);
  if (!package) return tl::unexpected(package.error());
  // The trial, the signature and the file written at the end all use this one buffer, so what was
  // checked is what gets published.
  if (auto installable = check_installable(*package); !installable)
    return tl::unexpected(installable.error());

  const std::string file_name = r.name + "-" + r.version + "-" + r.platform + ".tar.gz";
  const std::string comment = "timestamp:" + std::to_string(std::time(nullptr)) +
                              "\tfile:" + file_name + "\tversion:" + r.version;
  auto signature = sign(*key, *package, comment);
  if (!signature) return tl::unexpected(signature.error());

  std::string base = r.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The list's number: one more than the one it replaces. A previous list that cannot be
  // read stops the publication; numbering afresh would make every installation that saw
  // it refuse the new one.
  int64_t sequence = 1;
  const fs::path previous_list = r.out_dir / "latest.json";
  // symlink_status looks at the name itself, so a link whose target is gone still counts as a
  // previous list instead of quietly restarting the numbers at 1.
  if (fs::exists(fs::symlink_status(previous_list))) {
    auto text = support::read_small_file(previous_list, 4u << 20);
    if (!text) return fail("cannot read the previous release list: " + text.error().message);
    // With exceptions turned off, bad JSON gives a discarded value. That is no object, so the next
    // test catches it together with arrays and plain values.
    const auto previous = nlohmann::json::parse(*text, nullptr, false);
    if (!previous.is_object())
      return fail("the previous release list " + previous_list.string() + " is not JSON");
    if (const auto it = previous.find("sequence"); it != previous.end()) {
      // A previous 41 gives 42. The limit keeps numbers within the range a double holds exactly,
      // and an unsigned value too large for int64_t, such as 2^64-1, converts to a negative one
      // and is refused.
      if (!it->is_number_integer() || it->get<int64_t>() < 0 ||
          it->get<int64_t>() >= (int64_t{1} << 53)) {
        return fail("the previous release list's sequence does not read");
      }
      sequence = it->get<int64_t>() + 1;
    }
  }
  if (r.lifetime <= std::chrono::seconds(0) || r.lifetime > std::chrono::days(366))
    return fail("the list's lifetime must be more than nothing and at most 366 days");
  // Read once, so the publication date, the expiry and the timestamp in the list's signature
  // agree. The lifetime's count is added as it stands and must therefore be in seconds: 7 days are
  // 604800.
  const std::time_t now = std::time(nullptr);
  nlohmann::json manifest = {{"version", r.version},
                             {"pub_date", rfc3339_at(now)},
                             {"expires", rfc3339_at(now + r.lifetime.count())},
                             {"sequence", sequence}};
  if (r.notes) manifest["notes"] = *r.notes;
  if (r.rollout) {
    // A whole percentage is written as an integer, as a person would write it.
    if (*r.rollout == static_cast<double>(static_cast<int>(*r.rollout))) {
      manifest["rollout"] = static_cast<int>(*r.rollout);
    } else {
      manifest["rollout"] = *r.rollout;
    }
  }
  // The signature field carries the whole text of the .minisig file, its comment lines included,
  // in Base64.
  manifest["platforms"] = {
      {r.platform, {{"url", base + "/" + file_name}, {"signature", base64::encode(*signature)}}}};

  fs::create_directories(r.out_dir, ec);
  if (ec) return fail("cannot make " + r.out_dir.string() + ": " + ec.message());
  ReleaseFiles files{r.out_dir / file_name, r.out_dir / (file_name + ".minisig"),
                     r.out_dir / "latest.json", r.out_dir / "latest.json.minisig", sequence};
  // The package and its signature first, then the list's signature, and the list that
  // points at them last: a reader that sees the new list finds everything it names.
  std::string_view package_text(reinterpret_cast<const char*>(package->data()), package->size());
  // Turned into text once: the signature covers these exact bytes, so formatting the JSON again
  // before writing could void it.
  const std::string manifest_text = manifest.dump(2);
  auto list_signature =
      sign(*key, {reinterpret_cast<const uint8_t*>(manifest_text.data()), manifest_text.size()},
           "timestamp:" + std::to_string(now) +
               "\tfile:latest.json\tsequence:" + std::to_string(sequence));
  if (!list_signature) return tl::unexpected(list_signature.error());
  // The first failure returns at once, and as the list comes last, a failure on an earlier file
  // leaves the previous latest.json in place.
  for (const auto& [path, content] :
       {std::pair<const fs::path&, std::string_view>{files.package, package_text},
        {files.signature, *signature},
        {files.manifest_signature, *list_signature},
        {files.manifest, manifest_text}}) {
    // Published files: whoever serves them must be able to read them.
    auto written = support::write_file_atomically(path, content, support::Access::Shared);
    if (!written) return fail(written.error().message);
  }
  return files;
}

}  // namespace quenlo::release
