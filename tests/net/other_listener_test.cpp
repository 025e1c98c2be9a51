// Plain http to the loopback goes only to a program of the user's own: when another local user
// listens on the port of the configured sync server (the server being down), `cloud sync` sends
// that listener neither the token nor a memory, and says whose program it found there; nor does
// the model download. Needs root
// to run the listener as `nobody`; skipped where it cannot.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/cli_sandbox.hpp"
#include "support/other_user.hpp"
#include "support/run_velto.hpp"

namespace velto::net {
namespace other_listener_test {

using testing::CliSandbox;
using testing::OtherUser;
using testing::VeltoChild;
using testing::VeltoRun;

// A listener on the address in argv[1] that prints its port, accepts one connection (with
// "later", only once a line arrives on its input, so the connection waits in its queue
// meanwhile), answers a request that arrives with a 503, and prints how many bytes it got.
constexpr const char* kListener = R"(
import socket, sys
host, mode = sys.argv[1], sys.argv[2]
listener = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET, socket.SOCK_STREAM)
listener.bind((host, 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
if mode == 'later':
    sys.stdin.readline()
listener.settimeout(120)
connection, _ = listener.accept()
connection.settimeout(120)
received = b''
answered = False
while True:
    try:
        data = connection.recv(65536)
    except OSError:
        break
    if not data:
        break
    received += data
    if not answered and b'\r\n\r\n' in received:
        connection.sendall(b'HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
        answered = True
print(len(received), flush=True)
)";

TEST(OtherListener, CloudSyncSendsNothingToAnotherUsersListener) {
  if (auto why = OtherUser::why_not()) GTEST_SKIP() << *why;
  struct Case {
    std::string host;      // where the listener binds
    std::string url_host;  // as the server address names it
    std::string shown;     // as the refusal names it
    std::string mode;      // when the listener accepts
    bool model = false;    // the model download rather than a sync
  };
  const Case cases[] = {
      // Accepted at once: the connection's own socket is the listener's user's.
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", "now"},
      // Still in the listener's queue, held by no process yet: the listener's user tells.
      {"127.0.0.1", "localhost", "127.0.0.1", "later"},
      {"::1", "[::1]", "[::1]", "now"},
      {"::1", "[::1]", "[::1]", "later"},
      // Every plain http call is the same client's: the model download's too.
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", "now", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.mode + (c.model ? " model" : ""));
    std::vector<std::string> words = OtherUser::command();
    const std::string setpriv = words.front();
    words.erase(words.begin());
    words.insert(words.end(), {"/usr/bin/python3", "-c", kListener, c.host, c.mode});
    VeltoChild listener(words, {}, setpriv);
    const std::optional<std::string> port = listener.read_stdout_line();
    if (!port && c.host == "::1") {
      GTEST_SKIP() << "no IPv6 loopback here: " << listener.rest_of_stderr();
    }
    ASSERT_TRUE(port) << listener.rest_of_stderr();

    CliSandbox box;
    ASSERT_EQ(box.run({"save", "Deploy key", "kept in the vault"}).status, 0);
    const std::string server = "http://" + c.url_host + ":" + *port;
    ASSERT_EQ(
        box.run({"cloud", "config", "set", "--server", server, "--token", "secret-token", "--project", "work"}).status,
        0);
    const VeltoRun synced =
        c.model ? box.run({"model", "install", "--url", server + "/m"}) : box.run({"cloud", "sync"});
    EXPECT_NE(synced.status, 0) << synced.out << synced.err;
    EXPECT_NE(synced.err.find("refusing to send to " + c.shown + ":" + *port +
                              ": the program listening there belongs to user nobody, not you"),
              std::string::npos)
        << synced.err;

    if (c.mode == "later") listener.write_stdin("go\n");
    const std::optional<std::string> received = listener.read_stdout_line();
    EXPECT_EQ(received, "0") << listener.rest_of_stderr();
    EXPECT_EQ(listener.wait(), 0);
  }
}

}  // namespace other_listener_test
}  // namespace velto::net
