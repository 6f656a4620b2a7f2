/*
 * Assembles URL strings piece by piece from word tables, with weighted random choices deciding
 * which parts appear. One generator, seeded once per corpus, is passed by reference through the
 * helpers, and each helper appends to the same output string. Parts are therefore written in URL
 * order: scheme, user info, host, port, path, query, fragment. Since the draws share one sequence,
 * adding, removing or reordering a draw or resizing a table changes the URLs that follow for the
 * same seed.
 */
#include "bench/url/corpus.h"

#include <array>
#include <string_view>

namespace quenlo::bench {
namespace {

// SplitMix64: small, fast, and the same sequence everywhere (the standard library's
// distributions are not specified exactly, so they are not used).
class Random {
 public:
  explicit Random(uint64_t seed) : m_state(seed) {}
  // Only the addition touches the state; the shifts and multiplications scramble a copy. The
  // increment is odd, so the state runs through all 2^64 values before repeating, and a seed of
  // zero works like any other. Unsigned overflow wraps by definition.
  uint64_t next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // 0 <= result < n.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // True with the given chance in per cent.
  bool percent(double chance) { return static_cast<double>(next() % 10000) < chance * 100; }
  // The reference points into the table passed in, so that table must outlive it. An empty array
  // would make below() divide by zero.
  template <typename T, size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  uint64_t m_state;
};

constexpr std::array<std::string_view, 48> kWords = {
    "news",    "article",  "blog",     "post",    "products", "category",  "search",  "user",
    "profile", "settings", "images",   "static",  "assets",   "js",        "css",     "api",
    "v1",      "v2",       "docs",     "en-US",   "de",       "help",      "support", "watch",
    "video",   "2024",     "03",       "archive", "tag",      "page",      "index",   "home",
    "shop",    "cart",     "checkout", "item",    "wiki",     "Main_Page", "events",  "weather",
    "sports",  "politics", "travel",   "recipes", "download", "release",   "faq",     "about",
};
constexpr std::array<std::string_view, 12> kExtensions = {
    ".html", ".htm", ".php", ".aspx", ".jpg", ".png", ".webp", ".js", ".css", ".json", ".pdf", "",
};
constexpr std::array<std::string_view, 24> kNames = {
    "example", "wikipedia", "github",           "nytimes",         "bbc",
    "amazon",  "google",    "mozilla",          "reddit",          "youtube",
    "lemonde", "spiegel",   "stackoverflow",    "medium",          "cloudflare",
    "akamai",  "shopify",   "wordpress",        "apple",           "microsoft",
    "booking", "airbnb",    "weather-forecast", "my-local-bakery",
};
// Repeated entries act as weights: "www" fills three of the twelve slots and so comes up a quarter
// of the time.
constexpr std::array<std::string_view, 12> kSubdomains = {
    "www", "www", "www", "", "", "m", "cdn", "api", "static", "images", "en", "docs",
};
constexpr std::array<std::string_view, 14> kTlds = {
    "com", "com", "com", "org", "net", "de", "co.uk", "io", "fr", "jp", "ru", "com.br", "nl", "edu",
};
// International labels (UTF-8): umlauts, sharp s, Cyrillic, Greek, CJK, Arabic, Korean.
constexpr std::array<std::string_view, 14> kInternationalHosts = {
    "b\xC3\xBC"
    "cher.de",
    "m\xC3\xBC"
    "nchen.de",
    "stra\xC3\x9F"
    "e.de",
    "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
    "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.gr",
    "\xE4\xBE\x8B\xE3\x81\x88.jp",
    "\xE4\xB8\xAD\xE5\x9B\xBD.cn",
    "\xD9\x85\xD8\xAB\xD8\xA7\xD9\x84.eg",
    "\xED\x95\x9C\xEA\xB5\xAD.kr",
    "www.espa\xC3\xB1"
    "a.es",
    "k\xC3\xB8"
    "benhavn.dk",
    "caf\xC3\xA9.fr",
    "www.B\xC3\x9C"
    "CHER.example",
    "xn--bcher-kva.example",
};
constexpr std::array<std::string_view, 6> kPorts = {"8080", "8443", "3000", "443", "80", "8000"};
constexpr std::array<std::string_view, 8> kKeys = {"q",    "id",  "page", "sort",
                                                   "lang", "ref", "s",    "session"};
constexpr char kAlphanumeric[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The alphabet holds 64 characters, and the -1 keeps the terminating NUL out of the draw. None of
// them needs escaping in a query or in user info.
void append_token(Random& random, std::string& out, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    out += kAlphanumeric[random.below(sizeof(kAlphanumeric) - 1)];
  }
}

// The result runs from 0 to below - 1 without padding; `below` must not be zero.
void append_number(Random& random, std::string& out, uint64_t below) {
  out += std::to_string(random.below(below));
}

// Each chance applies only to what the earlier branches left over: IPv4 gets 3% of the remaining
// 92%, about 2.8% of hosts, and IPv6 about 1.1%. Reordering the branches would shift the mix.
void append_host(Random& random, std::string& out) {
  if (random.percent(8)) {
    out += random.pick(kInternationalHosts);
  } else if (random.percent(3)) {
    for (int i = 0; i < 4; ++i) {
      if (i != 0) out += '.';
      append_number(random, out, 256);
    }
  } else if (random.percent(1.2)) {
    static constexpr std::array<std::string_view, 4> kIpv6 = {
        "[2001:db8::1]", "[2001:0DB8:0000:0000:0000:ff00:0042:8329]", "[::1]", "[fe80::1:2:3:4]"};
    out += random.pick(kIpv6);
  } else {
    const std::string_view sub = random.pick(kSubdomains);
    if (!sub.empty()) {
      out += sub;
      out += '.';
    }
    std::string name(random.pick(kNames));
    if (random.percent(4)) {
      // Plain ASCII arithmetic, so each entry of kNames must begin with a lowercase letter: 'e'
      // (101) - 97 + 65 gives 'E' (69).
      name[0] = static_cast<char>(name[0] - 'a' + 'A');  // "Example.com" as typed
    }
    out += name;
    out += '.';
    out += random.pick(kTlds);
  }
}

void append_path(Random& random, std::string& out) {
  // Zero to five segments; with zero and no extras the path is still at least "/".
  const size_t segments = random.below(6);
  for (size_t i = 0; i < segments; ++i) {
    out += '/';
    if (random.percent(15)) {
      append_number(random, out, 10000000);
    } else {
      out += random.pick(kWords);
      if (random.percent(20)) {
        out += '-';
        out += random.pick(kWords);
      }
    }
  }
  if (random.percent(3)) {
    out += "/..";  // dot segments, as relative links leave them in
    out += "/./";
  }
  // A chance of 2.5 becomes the bound 250, so remainders 0 to 249 out of 10000 pass.
  if (random.percent(2.5)) {
    out += "/caf\xC3\xA9 menu";  // needs percent-encoding
  } else if (random.percent(1.5)) {
    out += "/a%20b";
  }
  out += '/';
  if (random.percent(60)) {
    out += random.pick(kWords);
    out += random.pick(kExtensions);
  }
}

void append_query(Random& random, std::string& out) {
  out += '?';
  if (random.percent(22)) {
    // A tracking link: campaign parameters and click identifiers.
    out += "utm_source=newsletter&utm_medium=email&utm_campaign=";
    out += random.pick(kWords);
    out += "_";
    append_number(random, out, 100000);
    out += "&utm_content=";
    append_token(random, out, 8 + random.below(16));
    out += random.percent(50) ? "&fbclid=" : "&gclid=";
    // Between 60 and 119 characters, which makes these the longest URLs in the corpus.
    append_token(random, out, 60 + random.below(60));
    if (random.percent(40)) {
      // The nested address is already percent-encoded, so its own "?" and "=" stay inside the
      // redirect value.
      out += "&redirect=https%3A%2F%2Fwww.example.com%2Flanding%3Fref%3D";
      append_token(random, out, 12);
    }
    return;
  }
  const size_t params = 1 + random.below(4);
  // Keys are drawn independently, so one query can repeat a key.
  for (size_t i = 0; i < params; ++i) {
    if (i != 0) out += '&';
    out += random.pick(kKeys);
    out += '=';
    if (random.percent(50)) {
      append_number(random, out, 100000);
    } else if (random.percent(6)) {
      out += "caf\xC3\xA9 cr\xC3\xA8me";  // a search typed with accents and a space
    } else {
      out += random.pick(kWords);
      if (random.percent(30)) {
        out += '+';
        out += random.pick(kWords);
      }
    }
  }
}

std::string make_url(Random& random) {
  std::string out;
  // A mailto address has no "//" authority, so it returns before the host, path and query steps.
  if (random.percent(0.6)) {
    out += "mailto:";
    out += random.pick(kWords);
    out += '@';
    out += random.pick(kNames);
    out += ".com";
    return out;
  }
  const size_t scheme = random.below(1000);
  // One draw split by thresholds: 86% https, 11.5% http, 1.5% wss and 1% ftp.
  out += scheme < 860 ? "https" : scheme < 975 ? "http" : scheme < 990 ? "wss" : "ftp";
  if (random.percent(1)) {
    out[0] = 'H';
  }
  out += "://";
  if (random.percent(2)) {
    out += random.pick(kWords);
    if (random.percent(50)) {
      out += ':';
      append_token(random, out, 10);
    }
    out += '@';
  }
  append_host(random, out);
  if (random.percent(4)) {
    out += ':';
    out += random.pick(kPorts);
  }
  if (random.percent(92)) {
    append_path(random, out);
  }
  if (random.percent(45)) {
    append_query(random, out);
  }
  if (random.percent(8)) {
    out += '#';
    out += random.pick(kWords);
  }
  return out;
}

}  // namespace

// URLs are made in sequence, so a smaller count with the same seed yields a prefix of the larger
// corpus. Duplicates are not removed.
std::vector<std::string> make_url_corpus(size_t count, uint64_t seed) {
  Random random(seed);
  std::vector<std::string> urls;
  urls.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    urls.push_back(make_url(random));
  }
  return urls;
}

}  // namespace quenlo::bench
