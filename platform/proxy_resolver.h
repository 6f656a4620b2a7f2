// The desktop's proxy settings, asked per URL: on Linux GIO's default proxy resolver
// (GNOME's settings through glib-networking, libproxy for KDE, PAC files and WPAD, the
// proxy environment variables where no desktop setting applies), the same source the web
// view follows. Only the update fetcher links the backend of this (libgio); the window's
// process does not.
//
// Threads: the lookup may run on any thread; each call uses a main context of its own.
// Ownership: the returned lookup holds no state of the caller's.
#pragma once

#include <chrono>

#include "support/http_proxy.h"

namespace quenlo::platform {

// A lookup that answers with the proxies for a URL in order ("direct://" for none), or
// fails with the resolver's message, or with a message saying it took longer than
// `timeout` (a PAC file that does not load). Empty when the platform has no such
// settings: the HTTP client then reads the proxy environment variables itself.
http::ProxyLookup system_proxy_lookup(std::chrono::milliseconds timeout);

}  // namespace quenlo::platform
