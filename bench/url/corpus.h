// A corpus of web URLs for the URL parser benchmark, made from a seed so that every run and
// every machine parses the same inputs. The mix follows what a browser meets: mostly https
// pages with paths and queries, some ports and user info, about 8% international host names,
// a few IPv4 and IPv6 hosts, long tracking queries, fragments, and the odd input that needs
// percent-encoding or dot-segment removal.
//
// Threads: a pure function; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quenlo::bench {

// `count` URLs, UTF-8, none containing a line break; the same seed gives the same corpus.
std::vector<std::string> make_url_corpus(size_t count, uint64_t seed);

}  // namespace quenlo::bench
