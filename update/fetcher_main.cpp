// The update fetcher's entry point: the network half of an update run, started by the
// program (update/fetch_process.h). Its requests follow the desktop's proxy settings.
#include <chrono>

#include "platform/proxy_resolver.h"
#include "update/fetch_process.h"

namespace {

// How long the desktop's proxy settings may take to answer for one URL (a PAC file is
// fetched and run then) before the check fails and waits for the next cycle.
constexpr std::chrono::seconds kProxyLookupTimeout{30};

}  // namespace

int main(int argc, char** argv) {
  return quenlo::update::fetcher_main(argc, argv,
                                      quenlo::platform::system_proxy_lookup(kProxyLookupTimeout));
}
