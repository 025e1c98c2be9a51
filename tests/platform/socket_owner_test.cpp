// The owner of a connection's other end from the kernel's socket table, socket_owner.cpp.
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/accounts.hpp"

namespace velto::platform {
namespace socket_owner_test {

// Lines as the kernel writes them: a listener, the server's end and the client's end of one
// connection, and an earlier connection's client end that no process holds any more.
constexpr std::string_view kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1D0D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 81 1 0 100 0 0 10 0\n"
    "   1: 0100007F:1D0D 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 82 1 0 20 4 30 10 "
    "-1\n"
    "   2: 0100007F:9C40 0100007F:1D0D 01 00000000:00000000 00:00000000 00000000 65534        0 83 1 0 20 4 30 10 "
    "-1\n"
    "   3: 0100007F:9C41 0100007F:1D0D 06 00000000:00000000 03:00000F9E 00000000     0        0 0 3 0\n"
    "   4: 0100007F:9C42 0100007F:1D0D 05 00000000:00000000 00:00000000 00000000  1000        0 0 2 0 20 4 30 10 "
    "-1";

TEST(SocketOwner, TheOwnerIsTheLiveSocketWithThoseEndsOnly) {
  struct Case {
    std::string local;
    std::string remote;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"0100007F:9C40", "0100007F:1D0D", 65534},
      // The server's own end of the same connection is another line.
      {"0100007F:1D0D", "0100007F:9C40", 0},
      // Ends the other way round are not the socket asked for.
      {"0100007F:1D0D", "0100007F:9C42", std::nullopt},
      // A closed end is held by nobody, whichever user the line names (root in a time-wait entry).
      {"0100007F:9C41", "0100007F:1D0D", std::nullopt},
      {"0100007F:9C42", "0100007F:1D0D", std::nullopt},
      {"0100007F:9C4", "0100007F:1D0D", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::owner_in_socket_table(kTable, c.local, c.remote), c.owner) << c.local << " " << c.remote;
  EXPECT_EQ(detail::owner_in_socket_table("", "0100007F:9C40", "0100007F:1D0D"), std::nullopt);
  EXPECT_EQ(detail::owner_in_socket_table("   2: 0100007F:9C40 0100007F:1D0D 01", "0100007F:9C40", "0100007F:1D0D"),
            std::nullopt);
}

// The family's loopback address with no port, in `address`; its size.
socklen_t loopback_address(int family, sockaddr_storage& address) {
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof v4;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  return sizeof v6;
}

// A connection over the loopback, both ends in this process, on each family the machine has, found
// both ways.
TEST(SocketOwner, BothEndsOfAConnectionOnThisMachineAreFound) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_storage address{};
    socklen_t size = loopback_address(family, address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      ::close(listener);
      if (family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
      FAIL() << "bind";
    }
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    for (const auto owner : {tcp_peer_owner, detail::tcp_peer_owner_from_table}) {
      EXPECT_EQ(owner(server), current_user());
      EXPECT_EQ(owner(client), current_user());
      EXPECT_EQ(owner(listener), std::nullopt);
    }
    // Once the client has closed its end, no process holds it.
    ::close(client);
    for (const auto owner : {tcp_peer_owner, detail::tcp_peer_owner_from_table}) EXPECT_EQ(owner(server), std::nullopt);
    ::close(server);
    ::close(listener);
  }
}

// An IPv6 socket that speaks IPv4 connects to an IPv4 listener: its end is listed among the IPv6
// sockets under an address mapped into IPv6.
TEST(SocketOwner, AnIpv6ClientOfAnIpv4ListenerIsFound) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t size = loopback_address(AF_INET, address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) {
    ::close(listener);
    GTEST_SKIP() << "no IPv6 here";
  }
  const int off = 0;
  ::setsockopt(client, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = reinterpret_cast<const sockaddr_in&>(address).sin_port;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  for (const auto owner : {tcp_peer_owner, detail::tcp_peer_owner_from_table}) {
    EXPECT_EQ(owner(server), current_user());
    EXPECT_EQ(owner(client), current_user());
  }
  ::close(server);
  ::close(client);
  ::close(listener);
}

// Listeners among other sockets: one on the loopback, one on every address of another port, a
// connection's end on the listener's own address, and an IPv6 listener on every address.
constexpr std::string_view kListeners =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1D0D 00000000:0000 0A 00000000:00000001 00:00000000 00000000 65534        0 81 1 0 100 0 0 10 0\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 84 1 0 100 0 0 10 0\n"
    "   2: 0100007F:1D0D 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 65534        0 0 1 0 20 0 0 10 -1\n"
    "   3: 0100007F:1F90 0100007F:9C43 01 00000000:00000000 00:00000000 00000000  1000        0 85 1 0 20 0 0 10 -1\n"
    "   4: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 86 1 0 100 0 0 10 0\n"
    "   5: 0100007F:2000 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 0 1 0 100 0 0 10 0";

TEST(SocketOwner, ListenersAreFoundByTheirLocalEndAndState) {
  struct Case {
    std::vector<std::string> locals;
    std::vector<uid_t> owners;
  };
  const Case cases[] = {
      // The listener, not the queued connection on the same local end.
      {{"0100007F:1D0D", "00000000:1D0D"}, {65534}},
      // A listener on every address takes the loopback's connections too.
      {{"0100007F:1F90", "00000000:1F90"}, {1000}},
      {{"00000000000000000000000000000000:1F90"}, {0}},
      {{"0100007F:1F91", "00000000:1F91"}, {}},
      // A line no process holds says nothing of who listens.
      {{"0100007F:2000"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::listener_owners_in_socket_table(kListeners, c.locals), c.owners)
        << (c.locals.empty() ? "" : c.locals.front());
  EXPECT_TRUE(
      detail::listener_owners_in_socket_table("   0: 0100007F:1D0D 00000000:0000 0A", {"0100007F:1D0D"}).empty());
}

// A socket made by a thread acting for `uid` on the file system, which is the user the kernel
// lists as its owner: another user's listener without another process.
template <class Make>
auto made_as(uid_t uid, Make make) {
  decltype(make()) made{};
  std::thread([&] {
    ::setfsuid(uid);
    made = make();
    ::setfsuid(::geteuid());
  }).join();
  return made;
}

// The server's end of a connection to another user's listener, while it waits in the listener's
// queue (no process holds it yet) and once accepted, on each family the machine has.
TEST(SocketOwner, TheServersEndIsTheListenersUserUntilAccepted) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's socket needs root";
  constexpr uid_t kNobody = 65534;
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const int listener = made_as(kNobody, [&] { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(listener, 0);
    sockaddr_storage address{};
    socklen_t size = loopback_address(family, address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      ::close(listener);
      if (family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
      FAIL() << "bind";
    }
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
    // Queued: the connection's socket is no process's, so only its listener can tell.
    EXPECT_EQ(tcp_peer_owner(client), std::nullopt);
    for (const auto owner : {tcp_server_owner, detail::tcp_server_owner_from_table}) EXPECT_EQ(owner(client), kNobody);
    const int server = made_as(kNobody, [&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
    ASSERT_GE(server, 0);
    for (const auto owner : {tcp_peer_owner, tcp_server_owner, detail::tcp_server_owner_from_table})
      EXPECT_EQ(owner(client), kNobody);
    ::close(server);
    ::close(client);
    ::close(listener);
  }
}

// With the listener gone, its queued connections go with it: nobody can be found to hand them to.
TEST(SocketOwner, NoServerOwnerWithoutAListener) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t size = loopback_address(AF_INET, address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), size), 0);
  for (const auto owner : {tcp_server_owner, detail::tcp_server_owner_from_table})
    EXPECT_EQ(owner(client), current_user());
  ::close(listener);
  for (const auto owner : {tcp_server_owner, detail::tcp_server_owner_from_table})
    EXPECT_EQ(owner(client), std::nullopt);
  ::close(client);
}

TEST(SocketOwner, AUserIsNamedOrNumbered) {
  EXPECT_EQ(user_name(0), "root");
  EXPECT_EQ(user_name(4000000000u), "uid 4000000000");
}

}  // namespace socket_owner_test
}  // namespace velto::platform
