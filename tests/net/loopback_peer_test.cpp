// Plain http goes to a loopback peer alone, judged by the address connected to and not by the
// host name: in a network namespace of its own whose hosts file maps localhost to 10.99.0.1, a
// stand-in listening there hears nothing from `cloud sync` or `model install`. Needs root to make
// the namespace; skipped where it cannot be made.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/cli_sandbox.hpp"
#include "support/http_stand_in.hpp"
#include "support/run_velto.hpp"
#include "support/sync_server.hpp"

namespace velto::net {
namespace loopback_peer_test {

namespace fs = std::filesystem;
using testing::CliSandbox;
using testing::run_program;
using testing::RunOptions;
using testing::VeltoRun;

constexpr std::string_view kAddress = "10.99.0.1";

std::string ip_program() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (fs::exists(path)) return path;
  return {};
}

// A network namespace with the loopback up and 10.99.0.1 on it, and a hosts file that `ip netns
// exec` puts in place of /etc/hosts, naming that address localhost. Removed with the object.
class NetworkNamespace {
 public:
  NetworkNamespace() : name_("velto-test-" + std::to_string(::getpid())) {
    ip_ = ip_program();
    if (::geteuid() != 0) {
      skip_ = "making a network namespace needs root";
      return;
    }
    if (ip_.empty()) {
      skip_ = "the ip program is not installed";
      return;
    }
    const VeltoRun added = run_program(ip_, {"netns", "add", name_});
    if (added.status != 0) {
      skip_ = "no network namespace can be made here: " + added.err;
      return;
    }
    made_ = true;
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"link", "set", "lo", "up"},
          std::vector<std::string>{"addr", "add", std::string(kAddress) + "/32", "dev", "lo"}}) {
      std::vector<std::string> words{"netns", "exec", name_, ip_};
      words.insert(words.end(), step.begin(), step.end());
      const VeltoRun ran = run_program(ip_, words);
      if (ran.status != 0) {
        skip_ = "the namespace could not be set up: " + ran.err;
        return;
      }
    }
    made_netns_dir_ = !fs::exists(hosts_dir().parent_path());
    fs::create_directories(hosts_dir());
    std::ofstream(hosts_dir() / "hosts") << kAddress << " localhost\n";
  }

  ~NetworkNamespace() {
    if (made_) run_program(ip_, {"netns", "del", name_});
    std::error_code ec;
    fs::remove_all(hosts_dir(), ec);
    if (made_netns_dir_) fs::remove(hosts_dir().parent_path(), ec);  // only when left empty
  }

  // Empty when the namespace is ready.
  const std::string& skip_reason() const { return skip_; }

  // Runs `make` with this thread inside the namespace, so a socket it opens lives there.
  template <class Make>
  void inside(Make make) const {
    const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(self, 0);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    make();
    EXPECT_EQ(::setns(self, CLONE_NEWNET), 0);
    ::close(target);
    ::close(self);
  }

  // `velto --data-dir DATA args…` inside the namespace, from the sandbox's work directory.
  VeltoRun velto(const CliSandbox& box, const std::vector<std::string>& args) const {
    std::vector<std::string> words{
        "netns", "exec", name_, testing::velto_binary().string(), "--data-dir", box.data().string()};
    words.insert(words.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = box.work();
    options.env = {{"HOME", box.home().string()}};
    return run_program(ip_, words, options);
  }

 private:
  fs::path hosts_dir() const { return fs::path("/etc/netns") / name_; }

  std::string name_;
  std::string ip_;
  std::string skip_;
  bool made_ = false;
  bool made_netns_dir_ = false;
};

// The stand-in's port, addressed as localhost.
std::string localhost_base(const std::string& base) { return "http://localhost" + base.substr(base.rfind(':')); }

TEST(PlainHttpPeer, NothingIsSentToALocalhostThatIsNotTheLoopback) {
  NetworkNamespace ns;
  if (!ns.skip_reason().empty()) GTEST_SKIP() << ns.skip_reason();
  std::optional<testing::SyncServerDouble> server;
  std::optional<testing::HttpStandIn> model_site;
  ns.inside([&] {
    server.emplace(std::string(kAddress));
    model_site.emplace(std::string(kAddress));
  });
  ASSERT_TRUE(server && model_site);
  server->allow("secret-token", {"*"});

  CliSandbox box;
  ASSERT_EQ(box.run({"cloud", "config", "set", "--server", localhost_base(server->base()), "--token", "secret-token",
                     "--project", "work"})
                .status,
            0);
  ASSERT_EQ(box.run({"save", "Deploy key", "kept in the vault"}).status, 0);

  // The name passes the check of the configured address; the address it leads to does not.
  const VeltoRun synced = ns.velto(box, {"cloud", "sync"});
  EXPECT_EQ(synced.status, 1) << synced.out << synced.err;
  EXPECT_NE(synced.err.find("plain http is sent only to a loopback address; localhost resolved to 10.99.0.1"),
            std::string::npos)
      << synced.err;
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(server->log().empty());

  const VeltoRun installed = ns.velto(box, {"model", "install", "--url", localhost_base(model_site->base()) + "/m"});
  EXPECT_EQ(installed.status, 1) << installed.out << installed.err;
  EXPECT_NE(installed.err.find("plain http is sent only to a loopback address"), std::string::npos) << installed.err;
  EXPECT_TRUE(model_site->requests().empty());
}

}  // namespace loopback_peer_test
}  // namespace velto::net
