// The update fetcher follows the desktop's proxy settings, on the real parts: tinyproxy on
// loopback with its outgoing side bound to 127.0.0.2, a service that answers only
// connections from there, GNOME's proxy settings in dconf on a session bus of the test's
// own, glib-networking's PAC runner with libproxy's PAC plugin, and the proxy variables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/proxy_resolver.h"
#include "platform/subprocess.h"
#include "support/https_testing.h"
#include "update/bundle.h"
#include "update/fetch_process.h"
#include "update/minisign_testing.h"
#include "update/routine.h"
#include "update/settings.h"

#ifdef QUENLO_DEV_CERT_DIR

namespace quenlo::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quenlo::testing::TempDir;
using quenlo::testing::write_file;
using Clock = std::chrono::steady_clock;
namespace mt = quenlo::update::testing;

constexpr char kSecret[] = "Wh1sper-of-the-proxy";

// A program whose standard output and errors a thread collects.
class Collected {
 public:
  Collected(std::vector<std::string> argv, std::vector<std::string> environment,
            int input = platform::kNullDevice) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
    platform::ChildOptions options;
    options.argv = std::move(argv);
    options.search_path = true;
    options.environment = std::move(environment);
    options.input = input;
    options.output = write_end.get();
    options.errors = write_end.get();
    auto child = platform::start_child(options);
    if (!child) throw std::runtime_error(options.argv[0] + ": " + child.error().message);
    m_child = std::move(*child);
    write_end.reset();
    m_reader = std::thread([this, fd = std::move(read_end)] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(m_mutex);
        if (n <= 0) {
          m_ended = true;
          m_changed.notify_all();
          return;
        }
        m_text.append(buffer, static_cast<size_t>(n));
        m_changed.notify_all();
      }
    });
  }
  Collected(const Collected&) = delete;
  Collected& operator=(const Collected&) = delete;
  ~Collected() {
    if (m_child.running()) m_child.kill_and_wait();
    m_reader.join();
  }

  pid_t pid() const { return m_child.pid(); }
  platform::Child& child() { return m_child; }

  // Waits until the output holds `text` (true) or ends without it (false).
  bool wait_for(std::string_view text) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_until(lock, Clock::now() + std::chrono::seconds(60),
                         [&] { return m_text.find(text) != std::string::npos || m_ended; });
    return m_text.find(text) != std::string::npos;
  }
  // All of the output, once the program has ended.
  std::string all() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_ended; });
    return m_text;
  }
  std::string so_far() {
    std::lock_guard lock(m_mutex);
    return m_text;
  }

 private:
  platform::Child m_child;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_text;
  bool m_ended = false;
};

int free_port() {
  platform::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t length = sizeof a;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// tinyproxy on 127.0.0.1, going out from 127.0.0.2, with Basic authentication when a user
// is given.
class Tinyproxy {
 public:
  Tinyproxy(const TempDir& dir, const std::vector<std::string>& environment,
            const std::string& user = {}, const std::string& password = {})
      : m_port(free_port()) {
    const fs::path conf = dir / ("tinyproxy-" + std::to_string(m_port) + ".conf");
    std::string text = "Port " + std::to_string(m_port) +
                       "\nListen 127.0.0.1\nBind 127.0.0.2\nTimeout 30\nLogLevel Info\n"
                       "MaxClients 16\nAllow 127.0.0.1\n";
    if (!user.empty()) text += "BasicAuth " + user + " " + password + "\n";
    write_file(conf, text);
    m_process = std::make_unique<Collected>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()}, environment);
    if (!m_process->wait_for("Accepting connections"))
      throw std::runtime_error("tinyproxy did not start: " + m_process->so_far());
  }
  int port() const { return m_port; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // How many requests the proxy has taken so far.
  size_t requests() {
    const std::string log = m_process->so_far();
    size_t n = 0;
    for (size_t at = log.find("]: Request ("); at != std::string::npos;
         at = log.find("]: Request (", at + 1))
      ++n;
    return n;
  }

 private:
  int m_port;
  std::unique_ptr<Collected> m_process;
};

// The update service, which answers only connections that come from 127.0.0.2 (the
// proxy's outgoing side) and refuses the rest with 403.
class Service {
 public:
  Service(const TempDir& dir, const mt::MinisignKey& key)
      : m_cert{fs::path(QUENLO_DEV_CERT_DIR) / "cert.pem",
               fs::path(QUENLO_DEV_CERT_DIR) / "key.pem",
               {}},
        m_server(m_cert) {
    const fs::path package = dir / "package.tar.gz";
    write_file(package, "the next release's package");
    m_package = read_text(package);
    const std::string signature = mt::sign(dir, key, package, "next release");
    auto& s = m_server.server();
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(m_mutex);
        m_peers.push_back(req.remote_addr);
      }
      if (req.remote_addr == "127.0.0.2") return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    });
    const std::string manifest = json{
        {"version", "1.3.0"},
        {"url", m_server.url("/package.tar.gz")},
        {"signature", signature}}.dump();
    s.Get("/latest.json", [manifest](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest, "application/json");
    });
    s.Get("/package.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      if (on_package) on_package();
      res.set_content(m_package, "application/octet-stream");
    });
    m_server.start();
  }
  std::string url(const std::string& path) const { return m_server.url(path); }
  std::vector<std::string> peers() {
    std::lock_guard lock(m_mutex);
    return m_peers;
  }
  std::function<void()> on_package;

 private:
  quenlo::testing::TestCert m_cert;
  quenlo::testing::HttpsServer m_server;
  std::string m_package;
  std::mutex m_mutex;
  std::vector<std::string> m_peers;
};

// A desktop session of the test's own: a session bus, dconf behind it, GNOME's settings.
class Desktop {
 public:
  explicit Desktop(const TempDir& dir) {
    fs::create_directories(dir / "home" / ".config");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    m_environment = {"HOME=" + (dir / "home").string(),
                     "XDG_CONFIG_HOME=" + (dir / "home" / ".config").string(),
                     "XDG_CACHE_HOME=" + (dir / "home" / ".cache").string(),
                     "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                     "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                     "LANG=C.UTF-8",
                     "GSETTINGS_BACKEND=dconf"};
    m_bus = std::make_unique<Collected>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                 "--address=unix:path=" + (dir / "run" / "bus").string()},
        m_environment);
    if (!m_bus->wait_for("\n")) throw std::runtime_error("no session bus: " + m_bus->so_far());
    const std::string text = m_bus->so_far();
    m_address = text.substr(0, text.find('\n'));
    m_environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_address);
    m_scratch = dir / "gsettings";
    fs::create_directories(m_scratch);
  }

  // The environment of a program in this session, with `more` added.
  std::vector<std::string> environment(const std::vector<std::string>& more = {}) const {
    auto e = m_environment;
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  const std::string& bus_address() const { return m_address; }

  void set(const std::string& schema, const std::string& key, const std::string& value) {
    std::vector<std::string> argv = {"env", "-i"};
    for (const auto& v : m_environment) argv.push_back(v);
    argv.insert(argv.end(), {"gsettings", "set", schema, key, value});
    auto r = quenlo::testing::run(argv, m_scratch);
    ASSERT_EQ(r.exit_code, 0) << schema << " " << key << ": " << r.err;
  }
  // GNOME's manual proxy for https (and http), for every host, loopback included.
  void manual_proxy(int port, const std::string& user = {}, const std::string& password = {}) {
    set("org.gnome.system.proxy", "mode", "manual");
    set("org.gnome.system.proxy", "ignore-hosts", "[]");
    for (const char* schema : {"org.gnome.system.proxy.https", "org.gnome.system.proxy.http"}) {
      set(schema, "host", "127.0.0.1");
      set(schema, "port", std::to_string(port));
    }
    if (!user.empty()) {
      set("org.gnome.system.proxy.http", "use-authentication", "true");
      set("org.gnome.system.proxy.http", "authentication-user", user);
      set("org.gnome.system.proxy.http", "authentication-password", password);
    }
  }

 private:
  std::vector<std::string> m_environment;
  std::unique_ptr<Collected> m_bus;
  std::string m_address;
  fs::path m_scratch;
};

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_dir / "Quenlo");
    write_file(m_dir / "Quenlo" / "quenlo", "program");
    write_file(m_dir / "Quenlo" / kBundleMarkerName,
               bundle_marker_text({.version = *semver::parse("1.2.0"),
                                   .platform = bundle_platform_key(),
                                   .updates = UpdatedBy::kSelf}));
    fs::create_directories(m_dir / "cache");
    fs::permissions(m_dir / "cache", fs::perms::owner_all);
    m_key = mt::make_key(m_dir, "release");
    m_service = std::make_unique<Service>(m_dir, m_key);
    m_desktop = std::make_unique<Desktop>(m_dir);
    m_settings = {{"endpoints", {m_service->url("/latest.json")}}, {"pubkey", m_key.pubkey_b64}};
  }

  struct Run {
    std::optional<FetcherAnswer> answer;
    std::string output;   // the fetcher's standard output and errors
    std::string cmdline;  // its command line and environment, read while it downloaded
  };

  // Runs the real fetcher with `environment`, the settings on its standard input.
  Run fetch(const std::vector<std::string>& environment) {
    int input[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input), 0);
    platform::UniqueFd ours(input[0]), theirs(input[1]);
    Run run;
    Collected fetcher({QUENLO_FETCHER, "1.2.0", (m_dir / "Quenlo" / "quenlo").string(),
                       (m_dir / "data").string(), (m_dir / "cache").string()},
                      environment, theirs.get());
    theirs.reset();
    const pid_t pid = fetcher.pid();
    m_service->on_package = [&run, pid] {
      const fs::path proc = fs::path("/proc") / std::to_string(pid);
      run.cmdline = read_text(proc / "cmdline") + "\n" + read_text(proc / "environ");
    };
    const std::string line = m_settings.dump() + "\n";
    EXPECT_EQ(write(ours.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto ended = fetcher.child().wait_until(Clock::now() + std::chrono::seconds(90));
    EXPECT_TRUE(ended && ended->has_value()) << "the fetcher did not end";
    ours.reset();
    run.output = fetcher.all();
    m_service->on_package = nullptr;
    std::istringstream lines(run.output);
    for (std::string l; std::getline(lines, l);) {
      if (!l.starts_with("{")) continue;
      auto answer = decode_fetcher_answer(l);
      if (answer) run.answer = std::move(*answer);
      break;
    }
    return run;
  }

  static void expect_release(const Run& run) {
    ASSERT_TRUE(run.answer) << run.output;
    ASSERT_EQ(run.answer->outcome, FetcherAnswer::Outcome::kRelease)
        << run.answer->failure.message << "\n"
        << run.output;
    EXPECT_EQ(run.answer->version.to_string(), "1.3.0");
  }

  // Every request the service saw came through the proxy, the check and the download.
  void expect_all_through_the_proxy() {
    const auto peers = m_service->peers();
    EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.2", "127.0.0.2"}));
  }

  TempDir m_dir;
  mt::MinisignKey m_key;
  std::unique_ptr<Service> m_service;
  std::unique_ptr<Desktop> m_desktop;
  json m_settings;
};

// GNOME's manual proxy, no proxy variables: the check and the download go through it.
TEST_F(SystemProxyTest, GnomeManualProxy) {
  Tinyproxy proxy(m_dir, m_desktop->environment());
  m_desktop->manual_proxy(proxy.port());
  auto run = fetch(m_desktop->environment({"XDG_CURRENT_DESKTOP=GNOME"}));
  expect_release(run);
  expect_all_through_the_proxy();
  EXPECT_EQ(proxy.requests(), 2u);
}

// Without the desktop's settings the same fetcher goes direct and the service refuses it:
// what the test above shows is the proxy's doing.
TEST_F(SystemProxyTest, WithoutAProxyTheServiceRefusesTheFetcher) {
  m_desktop->set("org.gnome.system.proxy", "mode", "none");
  auto run = fetch(m_desktop->environment({"XDG_CURRENT_DESKTOP=GNOME"}));
  ASSERT_TRUE(run.answer) << run.output;
  EXPECT_NE(run.answer->outcome, FetcherAnswer::Outcome::kRelease);
  EXPECT_EQ(m_service->peers(), std::vector<std::string>{"127.0.0.1"});
}

// GNOME's automatic proxy: a PAC file on loopback, run by glib-networking's PAC runner,
// whose first proxy is dead: the next one in its answer serves.
TEST_F(SystemProxyTest, GnomePacFile) {
  Tinyproxy proxy(m_dir, m_desktop->environment());
  const int dead = free_port();
  httplib::Server pac_server;
  std::atomic<int> pac_loads{0};
  const std::string pac =
      "function FindProxyForURL(url, host) {\n"
      "  if (host == \"localhost\") return \"PROXY 127.0.0.1:" +
      std::to_string(dead) + "; PROXY 127.0.0.1:" + std::to_string(proxy.port()) +
      "\";\n  return \"DIRECT\";\n}\n";
  pac_server.Get("/proxy.pac", [&](const httplib::Request&, httplib::Response& res) {
    ++pac_loads;
    res.set_content(pac, "application/x-ns-proxy-autoconfig");
  });
  const int pac_port = pac_server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(pac_port, 0);
  std::thread pac_thread([&] { pac_server.listen_after_bind(); });
  m_desktop->set("org.gnome.system.proxy", "mode", "auto");
  m_desktop->set("org.gnome.system.proxy", "ignore-hosts", "[]");
  m_desktop->set("org.gnome.system.proxy", "autoconfig-url",
                 "http://127.0.0.1:" + std::to_string(pac_port) + "/proxy.pac");
  auto run = fetch(m_desktop->environment({"XDG_CURRENT_DESKTOP=GNOME"}));
  pac_server.stop();
  pac_thread.join();
  expect_release(run);
  expect_all_through_the_proxy();
  EXPECT_GE(pac_loads.load(), 1) << run.output;
}

// A PAC file whose server takes the connection and never answers: the desktop's resolver
// gives up (the PAC runner's D-Bus call times out), and so does the check, with the
// resolver's message; it never goes direct instead.
TEST_F(SystemProxyTest, PacFileThatNeverLoadsFailsTheCheck) {
  quenlo::testing::SilentListener silent;
  m_desktop->set("org.gnome.system.proxy", "mode", "auto");
  m_desktop->set("org.gnome.system.proxy", "ignore-hosts", "[]");
  m_desktop->set("org.gnome.system.proxy", "autoconfig-url",
                 "http://127.0.0.1:" + std::to_string(silent.port()) + "/proxy.pac");
  auto run = fetch(m_desktop->environment({"XDG_CURRENT_DESKTOP=GNOME"}));
  ASSERT_TRUE(run.answer) << run.output;
  EXPECT_EQ(run.answer->outcome, FetcherAnswer::Outcome::kFailure);
  EXPECT_EQ(run.answer->failure.kind, FailureKind::kClient);
  EXPECT_NE(run.answer->failure.message.find("the system's proxy settings give no answer"),
            std::string::npos)
      << run.answer->failure.message;
  EXPECT_TRUE(m_service->peers().empty());
}

// KDE's proxy settings (kioslaverc, read by libproxy's KDE module through kreadconfig5):
// a manual proxy, and a PAC file whose first proxy is dead.
TEST_F(SystemProxyTest, KdeManualProxyAndPacFile) {
  Tinyproxy proxy(m_dir, m_desktop->environment());
  const std::string pac = "function FindProxyForURL(url, host) {\n  return \"PROXY 127.0.0.1:" +
                          std::to_string(free_port()) +
                          "; PROXY 127.0.0.1:" + std::to_string(proxy.port()) + "\";\n}\n";
  httplib::Server pac_server;
  std::atomic<int> pac_loads{0};
  pac_server.Get("/proxy.pac", [&](const httplib::Request&, httplib::Response& res) {
    ++pac_loads;
    res.set_content(pac, "application/x-ns-proxy-autoconfig");
  });
  const int pac_port = pac_server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(pac_port, 0);
  std::thread pac_thread([&] { pac_server.listen_after_bind(); });
  const std::string address = "http://127.0.0.1 " + std::to_string(proxy.port());
  struct Case {
    const char* name;
    std::string settings;
    int pac_loads;
  };
  const Case cases[] = {
      {"manual", "ProxyType=1\nhttpsProxy=" + address + "\nhttpProxy=" + address + "\n", 0},
      {"PAC file",
       "ProxyType=2\nProxy Config Script=http://127.0.0.1:" + std::to_string(pac_port) +
           "/proxy.pac\n",
       1},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(m_dir / "home" / ".config" / "kioslaverc",
               "[Proxy Settings]\n" + c.settings + "NoProxyFor=\n");
    const int loads = pac_loads.load();
    auto run = fetch(m_desktop->environment(
        {"XDG_CURRENT_DESKTOP=KDE", "KDE_FULL_SESSION=true", "KDE_SESSION_VERSION=5"}));
    expect_release(run);
    const auto peers = m_service->peers();
    EXPECT_EQ(std::vector<std::string>(peers.begin() + static_cast<long>(seen), peers.end()),
              (std::vector<std::string>{"127.0.0.2", "127.0.0.2"}));
    seen = peers.size();
    EXPECT_GE(pac_loads.load() - loads, c.pac_loads);
  }
  pac_server.stop();
  pac_thread.join();
}

// Outside a desktop with settings of its own, the proxy variables serve (GIO's libproxy
// resolver reads them, or, without one, the HTTP client); an empty no_proxy does not
// change that, and a no_proxy that names the host takes the proxy away again.
TEST_F(SystemProxyTest, ProxyVariables) {
  Tinyproxy proxy(m_dir, m_desktop->environment());
  struct Case {
    const char* name;
    std::vector<std::string> variables;
    bool through_the_proxy;
  };
  const Case cases[] = {
      {"https_proxy", {"https_proxy=" + proxy.url()}, true},
      {"HTTPS_PROXY and an empty no_proxy", {"HTTPS_PROXY=" + proxy.url(), "no_proxy="}, true},
      {"no_proxy names the host", {"https_proxy=" + proxy.url(), "no_proxy=localhost"}, false},
      // GIO's stand-in resolver (no glib-networking) says "direct" to everything: the
      // variables are read all the same.
      {"no desktop resolver at all",
       {"https_proxy=" + proxy.url(), "GIO_USE_PROXY_RESOLVER=dummy"},
       true},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = fetch(m_desktop->environment(c.variables));
    ASSERT_TRUE(run.answer) << run.output;
    EXPECT_EQ(run.answer->outcome == FetcherAnswer::Outcome::kRelease, c.through_the_proxy)
        << run.answer->failure.message;
    const auto peers = m_service->peers();
    ASSERT_GT(peers.size(), seen);
    EXPECT_EQ(peers[seen], c.through_the_proxy ? "127.0.0.2" : "127.0.0.1");
    seen = peers.size();
  }
}

// A proxy that asks for a password: GNOME's authentication user and password serve, and
// the password reaches neither the fetcher's command line nor its environment nor
// anything it writes; a wrong password fails the check with a message that holds neither.
TEST_F(SystemProxyTest, ProxyWithAPassword) {
  Tinyproxy proxy(m_dir, m_desktop->environment(), "quenlo", kSecret);
  const std::string wrong = std::string(kSecret) + "-not";
  struct Case {
    const char* name;
    std::string password;
    bool works;
  };
  const Case cases[] = {{"the right password", kSecret, true}, {"a wrong one", wrong, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_desktop->manual_proxy(proxy.port(), "quenlo", c.password);
    auto run = fetch(m_desktop->environment({"XDG_CURRENT_DESKTOP=GNOME"}));
    ASSERT_TRUE(run.answer) << run.output;
    if (c.works) {
      expect_release(run);
      ASSERT_FALSE(run.cmdline.empty()) << "the download was not seen";
    } else {
      EXPECT_EQ(run.answer->outcome, FetcherAnswer::Outcome::kFailure);
      EXPECT_NE(run.answer->failure.message.find("CONNECT tunnel failed"), std::string::npos)
          << run.answer->failure.message;
    }
    EXPECT_EQ(run.output.find(kSecret), std::string::npos) << run.output;
    EXPECT_EQ(run.cmdline.find(kSecret), std::string::npos);
  }
  EXPECT_EQ(m_service->peers(), (std::vector<std::string>{"127.0.0.2", "127.0.0.2"}));
}

// In this process, with the desktop's resolver: proxies turned off go direct though the
// desktop names a proxy, and a configured proxy is the only one used (here a dead one:
// the check fails rather than falling back on the desktop's).
TEST_F(SystemProxyTest, OffAndConfiguredProxiesOverruleTheDesktop) {
  Tinyproxy proxy(m_dir, m_desktop->environment());
  m_desktop->manual_proxy(proxy.port());
  // GIO reads these once, when this process first asks for a proxy; the variables are put
  // back for the tests that follow.
  struct Saved {
    std::vector<std::pair<std::string, std::optional<std::string>>> values;
    void set(const std::string& name, const std::string& value) {
      const char* old = std::getenv(name.c_str());
      values.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
    ~Saved() {
      for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (it->second) {
          setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
          unsetenv(it->first.c_str());
        }
      }
    }
  } saved;
  for (const auto& variable : m_desktop->environment({"XDG_CURRENT_DESKTOP=GNOME"})) {
    const size_t eq = variable.find('=');
    saved.set(variable.substr(0, eq), variable.substr(eq + 1));
  }
  saved.set("https_proxy", proxy.url());
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
  struct Case {
    const char* name;
    bool off;
    std::optional<std::string> configured;
    const char* peer;  // what the service sees; nullptr: nothing
  };
  const Case cases[] = {
      {"the desktop's", false, std::nullopt, "127.0.0.2"},
      {"off", true, std::nullopt, "127.0.0.1"},
      {"configured", false, dead, nullptr},
  };
  const auto lookup = platform::system_proxy_lookup(std::chrono::seconds(30));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = m_service->peers().size();
    const size_t proxied = proxy.requests();
    UpdateEnvironment env;
    env.settings = read_update_settings(m_settings);
    env.package_version = *semver::parse("1.2.0");
    env.executable = m_dir / "Quenlo" / "quenlo";
    env.data_folder = m_dir / "data";
    env.configure_checker = [&](UpdateChecker& checker) {
      checker.request_options.no_proxy = c.off;
      checker.request_options.proxy = c.configured;
      checker.request_options.system_proxies = lookup;
    };
    auto fetched = fetch_release(env);
    const auto peers = m_service->peers();
    if (c.peer == nullptr) {
      EXPECT_FALSE(fetched);
      EXPECT_EQ(peers.size(), before);
    } else {
      ASSERT_GT(peers.size(), before);
      EXPECT_EQ(peers[before], c.peer);
    }
    EXPECT_EQ(proxy.requests() > proxied, std::string_view(c.peer ? c.peer : "") == "127.0.0.2");
  }
}

}  // namespace
}  // namespace quenlo::update

#endif  // QUENLO_DEV_CERT_DIR
