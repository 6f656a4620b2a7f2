// The web view follows the desktop's proxy settings, the same ones the update fetcher
// asks: GNOME's manual proxy (here in GSettings' key file, the program's own settings
// store for this test) points at tinyproxy on loopback, and the start page's connection
// to the service is the proxy's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/harness.h"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  const bool bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0;
  close(s);
  return bound ? ntohs(a.sin_port) : -1;
}

class ProxyE2E : public E2ETest {};

TEST_F(ProxyE2E, ThePageGoesThroughTheDesktopsProxy) {
  const fs::path logs = artifacts_dir();
  const int port = free_port();
  ASSERT_GT(port, 0);
  const fs::path conf = logs / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << port
                      << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 16\n"
                         "Allow 127.0.0.1\n";
  SpawnOptions spawn;
  spawn.argv = {"tinyproxy", "-d", "-c", conf.string()};
  spawn.stdout_path = logs / "tinyproxy.out";
  spawn.stderr_path = logs / "tinyproxy.err";
  auto proxy = Process::spawn(spawn);
  ASSERT_TRUE(proxy) << proxy.error();
  const auto proxy_log = [&] {
    return read_text(logs / "tinyproxy.out") + read_text(logs / "tinyproxy.err");
  };
  ASSERT_TRUE(
      wait_until([&] { return proxy_log().find("Accepting connections") != std::string::npos; },
                 std::chrono::seconds(20), std::chrono::milliseconds(20)))
      << proxy_log();

  // GNOME's settings: a manual proxy for every host, loopback included.
  const fs::path keyfile = home() / ".config" / "glib-2.0" / "settings" / "keyfile";
  fs::create_directories(keyfile.parent_path());
  std::ofstream(keyfile) << "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
                         << "[system/proxy/https]\nhost='127.0.0.1'\nport=" << port << "\n"
                         << "[system/proxy/http]\nhost='127.0.0.1'\nport=" << port << "\n";
  LaunchOptions options;
  options.env_set = {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CURRENT_DESKTOP", "GNOME"}};
  options.env_unset = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                       "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
  auto window = launch_and_wait_loaded("^Quenlo$", options);
  ASSERT_TRUE(window) << window.error();

  // The service's host and port, as the page asked the proxy for them.
  const std::string base = demo().base_url();
  const std::string authority = base.substr(base.find("://") + 3);
  EXPECT_NE(proxy_log().find("CONNECT " + authority), std::string::npos) << proxy_log();
  proxy->terminate();
}

}  // namespace
}  // namespace quenlo::e2e
