#include "platform/socket_owner.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace velto::platform {

namespace {

constexpr std::size_t kReadChunk = 65536;

// The table's columns, counted from 0: "sl local_address rem_address st ... uid timeout inode".
constexpr std::size_t kLocalColumn = 1;
constexpr std::size_t kRemoteColumn = 2;
constexpr std::size_t kStateColumn = 3;
constexpr std::size_t kUidColumn = 7;
constexpr std::size_t kInodeColumn = 9;
constexpr std::string_view kListenState = "0A";

// The kernel prints each 32-bit word of an address as the number it holds in this machine's byte
// order, and the port in host order; written the same way, the texts compare as they are.
std::string word_text(const unsigned char* bytes) {
  std::uint32_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  char text[9];
  std::snprintf(text, sizeof text, "%08X", word);
  return text;
}

std::string port_text(std::uint16_t network_order_port) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(ntohs(network_order_port)));
  return text;
}

std::string v4_end(const in_addr& address, std::uint16_t port) {
  return word_text(reinterpret_cast<const unsigned char*>(&address)) + ":" + port_text(port);
}

std::string v6_end(const in6_addr& address, std::uint16_t port) {
  std::string text;
  for (int i = 0; i < 4; ++i) text += word_text(address.s6_addr + 4 * i);
  return text + ":" + port_text(port);
}

bool v4_mapped(const in6_addr& address) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

in_addr mapped_v4(const in6_addr& address) {
  in_addr v4{};
  std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
  return v4;
}

struct Lookup {
  const char* table;
  std::string local;   // the peer's end, which is local to the peer's socket
  std::string remote;  // our end
};

in6_addr mapped_v6(const in_addr& address) {
  in6_addr v6{};
  v6.s6_addr[10] = 0xff;
  v6.s6_addr[11] = 0xff;
  std::memcpy(v6.s6_addr + 12, &address, sizeof address);
  return v6;
}

// Where the peer's socket can be listed: an IPv4 connection in the IPv4 table, and in the IPv6
// one under addresses mapped into IPv6, since either end may be an IPv6 socket that also speaks
// IPv4; an IPv6 one in the IPv6 table.
std::vector<Lookup> lookups(const sockaddr_storage& ours, const sockaddr_storage& peer) {
  std::vector<Lookup> out;
  if (ours.ss_family == AF_INET && peer.ss_family == AF_INET) {
    const auto& o = reinterpret_cast<const sockaddr_in&>(ours);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    out.push_back({"/proc/net/tcp", v4_end(p.sin_addr, p.sin_port), v4_end(o.sin_addr, o.sin_port)});
    out.push_back(
        {"/proc/net/tcp6", v6_end(mapped_v6(p.sin_addr), p.sin_port), v6_end(mapped_v6(o.sin_addr), o.sin_port)});
  } else if (ours.ss_family == AF_INET6 && peer.ss_family == AF_INET6) {
    const auto& o = reinterpret_cast<const sockaddr_in6&>(ours);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    out.push_back({"/proc/net/tcp6", v6_end(p.sin6_addr, p.sin6_port), v6_end(o.sin6_addr, o.sin6_port)});
    if (v4_mapped(o.sin6_addr) && v4_mapped(p.sin6_addr))
      out.push_back(
          {"/proc/net/tcp", v4_end(mapped_v4(p.sin6_addr), p.sin6_port), v4_end(mapped_v4(o.sin6_addr), o.sin6_port)});
  }
  return out;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using Columns = std::array<std::string_view, kInodeColumn + 1>;

// A line's columns up to the inode; nothing for a line that has fewer (the heading has more).
std::optional<Columns> columns_of(std::string_view line) {
  Columns columns;
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < columns.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at == line.size()) break;
    const std::size_t end = std::min(line.find(' ', at), line.size());
    columns[count++] = line.substr(at, end - at);
    at = end;
  }
  if (count < columns.size()) return std::nullopt;
  return columns;
}

// The owner of the line's socket when a process holds it. A socket no process holds (a closed end
// waiting out its timers, or a connection still in its listener's queue) is listed with inode 0
// and, once it is a time-wait entry, with user 0: that user is nobody's.
std::optional<uid_t> held_owner(const Columns& columns) {
  const auto uid = decimal(columns[kUidColumn]);
  const auto inode = decimal(columns[kInodeColumn]);
  if (!uid || !inode || *inode == 0) return std::nullopt;
  return static_cast<uid_t>(*uid);
}

// The owner of the socket in one line of the table, when the line is that socket's.
std::optional<uid_t> owner_in_line(std::string_view line, std::string_view local, std::string_view remote) {
  const auto columns = columns_of(line);
  if (!columns || (*columns)[kLocalColumn] != local || (*columns)[kRemoteColumn] != remote) return std::nullopt;
  return held_owner(*columns);
}

// Hands the table's text to `take` a run of whole lines at a time until it returns true; false
// when the table cannot be read.
template <class Take>
bool read_table(const char* path, Take take) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string pending;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      if (!pending.empty()) take(std::string_view(pending));
      return true;
    }
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    const std::size_t whole = pending.rfind('\n');
    if (whole == std::string::npos) continue;
    if (take(std::string_view(pending).substr(0, whole))) return true;
    pending.erase(0, whole + 1);
  }
}

// Stops at the socket's line.
std::optional<uid_t> owner_in_table_file(const Lookup& lookup) {
  std::optional<uid_t> owner;
  read_table(lookup.table, [&](std::string_view lines) {
    owner = detail::owner_in_socket_table(lines, lookup.local, lookup.remote);
    return owner.has_value();
  });
  return owner;
}

// Where a listener that could have taken a connection to `server` is listed: on that address or on
// every address, in the IPv4 table and, since an IPv6 listener may also take IPv4 connections,
// under the address mapped into IPv6 in the IPv6 one.
struct ListenerLookup {
  const char* table;
  std::vector<std::string> locals;
};

std::vector<ListenerLookup> listener_lookups(const sockaddr_storage& server) {
  std::optional<in_addr> v4;
  std::uint16_t port = 0;
  if (server.ss_family == AF_INET) {
    const auto& s = reinterpret_cast<const sockaddr_in&>(server);
    v4 = s.sin_addr;
    port = s.sin_port;
  } else if (server.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(server);
    port = s.sin6_port;
    if (v4_mapped(s.sin6_addr)) {
      v4 = mapped_v4(s.sin6_addr);
    } else {
      return {{"/proc/net/tcp6", {v6_end(s.sin6_addr, port), v6_end(in6addr_any, port)}}};
    }
  } else {
    return {};
  }
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  return {{"/proc/net/tcp", {v4_end(*v4, port), v4_end(any, port)}},
          {"/proc/net/tcp6", {v6_end(mapped_v6(*v4), port), v6_end(in6addr_any, port)}}};
}

// The one user that every listener found belongs to; nothing when none was found or they differ,
// since which of them took the connection cannot be told then.
std::optional<uid_t> agreed(const std::vector<uid_t>& owners) {
  if (owners.empty()) return std::nullopt;
  for (const uid_t owner : owners)
    if (owner != owners.front()) return std::nullopt;
  return owners.front();
}

std::optional<uid_t> listener_owner_from_tables(const sockaddr_storage& server) {
  std::vector<uid_t> owners;
  // A table that cannot be read (no IPv6 in this kernel) lists no listener.
  for (const ListenerLookup& lookup : listener_lookups(server))
    read_table(lookup.table, [&](std::string_view lines) {
      const auto found = detail::listener_owners_in_socket_table(lines, lookup.locals);
      owners.insert(owners.end(), found.begin(), found.end());
      return false;
    });
  return agreed(owners);
}

// One end of a connection as the socket diagnostics take it.
struct DiagEnd {
  int family = 0;
  std::uint32_t address[4] = {};  // network order
  std::uint16_t port = 0;         // network order
};

// The end `address` names, an IPv4 address mapped into IPv6 as the IPv4 one: the kernel keeps such
// a connection among the IPv4 ones.
DiagEnd diag_end(const sockaddr_storage& address) {
  DiagEnd end;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    end.family = AF_INET;
    std::memcpy(end.address, &v4.sin_addr, sizeof v4.sin_addr);
    end.port = v4.sin_port;
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    end.family = AF_INET6;
    end.port = v6.sin6_port;
    if (v4_mapped(v6.sin6_addr)) {
      end.family = AF_INET;
      std::memcpy(end.address, v6.sin6_addr.s6_addr + 12, 4);
    } else {
      std::memcpy(end.address, v6.sin6_addr.s6_addr, sizeof end.address);
    }
  }
  return end;
}

// Whether an address of a socket the diagnostics named is `end`'s: an IPv6 socket that speaks IPv4
// is named with its IPv4 address mapped into IPv6.
bool same_address(int family, const std::uint32_t (&address)[4], const DiagEnd& end) {
  if (family == end.family) return std::memcmp(address, end.address, sizeof end.address) == 0;
  if (family != AF_INET6 || end.family != AF_INET) return false;
  in6_addr v6{};
  std::memcpy(v6.s6_addr, address, sizeof v6.s6_addr);
  return v4_mapped(v6) && std::memcmp(v6.s6_addr + 12, end.address, 4) == 0;
}

enum class DiagAnswer { Found, Missing, Unusable };

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// A TCP request of the socket diagnostics for `family` over the sockets in `states`.
DiagRequest diag_request(int family, std::uint32_t states, std::uint16_t flags, std::uint32_t seq) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  return message;
}

// A diagnostics socket that has sent `message`, or none when they cannot be used. The kernel
// answers at once; the bound on its answer only keeps a kernel that never does from holding the
// caller.
Fd send_diag_request(const DiagRequest& message) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return fd;
  const timeval wait{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return Fd();
  return fd;
}

// One datagram of the kernel's answer; 0 or less when none came.
ssize_t receive_diag(const Fd& fd, char* reply, std::size_t size) {
  ssize_t n = -1;
  do {
    n = ::recv(fd.get(), reply, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Asks the kernel's socket diagnostics for the one TCP socket whose local end is `local` and
// remote end `remote`: a look-up by the connection's addresses, where the table's text lists every
// socket there is.
DiagAnswer diag_lookup(const DiagEnd& local, const DiagEnd& remote, std::optional<uid_t>& owner) {
  owner.reset();
  if (local.family == 0 || local.family != remote.family) return DiagAnswer::Unusable;
  DiagRequest message = diag_request(local.family, ~0u, NLM_F_REQUEST, 1);
  message.request.id.idiag_sport = local.port;
  message.request.id.idiag_dport = remote.port;
  std::memcpy(message.request.id.idiag_src, local.address, sizeof local.address);
  std::memcpy(message.request.id.idiag_dst, remote.address, sizeof remote.address);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const Fd fd = send_diag_request(message);
  if (!fd) return DiagAnswer::Unusable;
  alignas(nlmsghdr) char reply[8192];
  const ssize_t n = receive_diag(fd, reply, sizeof reply);
  if (n <= 0) return DiagAnswer::Unusable;
  auto left = static_cast<unsigned>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagAnswer::Unusable;
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return error->error == -ENOENT ? DiagAnswer::Missing : DiagAnswer::Unusable;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // With no such connection the kernel may name a listener on the local end: only the socket of
    // these two ends counts.
    if (found->idiag_state == TCP_LISTEN || found->id.idiag_dport != remote.port ||
        !same_address(found->idiag_family, found->id.idiag_dst, remote))
      return DiagAnswer::Missing;
    // A socket no process holds any more (a closed end waiting out its timers) has inode 0.
    if (found->idiag_inode != 0) owner = static_cast<uid_t>(found->idiag_uid);
    return DiagAnswer::Found;
  }
  return DiagAnswer::Unusable;
}

using DiagAddress = std::array<std::uint32_t, 4>;  // network order, as the diagnostics write it

// The owners of the listening TCP sockets of `family` on `port` (network order) whose local
// address is one of `addresses`, asked of the socket diagnostics, which list the listeners alone.
DiagAnswer diag_listeners(int family, std::uint16_t port, const std::vector<DiagAddress>& addresses,
                          std::vector<uid_t>& owners) {
  const DiagRequest message = diag_request(family, 1u << TCP_LISTEN, NLM_F_REQUEST | NLM_F_DUMP, 2);
  const Fd fd = send_diag_request(message);
  if (!fd) return DiagAnswer::Unusable;
  alignas(nlmsghdr) char reply[32768];
  for (;;) {
    const ssize_t n = receive_diag(fd, reply, sizeof reply);
    if (n <= 0) return DiagAnswer::Unusable;
    auto left = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return DiagAnswer::Found;
      if (h->nlmsg_type == NLMSG_ERROR) return DiagAnswer::Unusable;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (found->idiag_state != TCP_LISTEN || found->id.idiag_sport != port || found->idiag_inode == 0) continue;
      for (const DiagAddress& address : addresses)
        if (std::memcmp(found->id.idiag_src, address.data(), sizeof found->id.idiag_src) == 0) {
          owners.push_back(static_cast<uid_t>(found->idiag_uid));
          break;
        }
    }
  }
}

// The owner of the listener that could have taken a connection to `server`, from the diagnostics;
// false when they cannot be used.
bool diag_listener_owner(const sockaddr_storage& server, std::optional<uid_t>& owner) {
  const DiagEnd end = diag_end(server);
  if (end.family == 0) return false;
  DiagAddress address{};
  std::memcpy(address.data(), end.address, sizeof end.address);
  std::vector<std::pair<int, std::vector<DiagAddress>>> asks;
  if (end.family == AF_INET) {
    in_addr v4{};
    std::memcpy(&v4, end.address, sizeof v4);
    const in6_addr v6 = mapped_v6(v4);
    DiagAddress mapped{};
    std::memcpy(mapped.data(), v6.s6_addr, sizeof v6.s6_addr);
    asks = {{AF_INET, {address, DiagAddress{}}}, {AF_INET6, {mapped, DiagAddress{}}}};
  } else {
    asks = {{AF_INET6, {address, DiagAddress{}}}};
  }
  std::vector<uid_t> owners;
  for (const auto& [family, addresses] : asks)
    if (diag_listeners(family, end.port, addresses, owners) != DiagAnswer::Found) return false;
  owner = agreed(owners);
  return true;
}

// Off once the diagnostics could not find a socket this process holds: the table's text serves.
std::atomic<bool> diag_usable{true};

}  // namespace

namespace detail {

std::optional<uid_t> owner_in_socket_table(std::string_view table, std::string_view local, std::string_view remote) {
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    if (auto owner = owner_in_line(table.substr(0, end), local, remote)) return owner;
    table.remove_prefix(std::min(end + 1, table.size()));
  }
  return std::nullopt;
}

std::optional<uid_t> tcp_peer_owner_from_table(int fd) {
  sockaddr_storage ours{};
  sockaddr_storage peer{};
  socklen_t ours_size = sizeof ours;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return std::nullopt;
  for (const Lookup& lookup : lookups(ours, peer))
    if (auto owner = owner_in_table_file(lookup)) return owner;
  return std::nullopt;
}

std::vector<uid_t> listener_owners_in_socket_table(std::string_view table, const std::vector<std::string>& locals) {
  std::vector<uid_t> owners;
  while (!table.empty()) {
    const std::size_t end = std::min(table.find('\n'), table.size());
    const auto columns = columns_of(table.substr(0, end));
    table.remove_prefix(std::min(end + 1, table.size()));
    if (!columns || (*columns)[kStateColumn] != kListenState) continue;
    if (std::find(locals.begin(), locals.end(), (*columns)[kLocalColumn]) == locals.end()) continue;
    if (const auto owner = held_owner(*columns)) owners.push_back(*owner);
  }
  return owners;
}

std::optional<uid_t> tcp_server_owner_from_table(int fd) {
  if (auto owner = tcp_peer_owner_from_table(fd)) return owner;
  sockaddr_storage server{};
  socklen_t size = sizeof server;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &size) != 0) return std::nullopt;
  return listener_owner_from_tables(server);
}

}  // namespace detail

std::optional<uid_t> tcp_peer_owner(int fd) {
  if (diag_usable.load(std::memory_order_relaxed)) {
    sockaddr_storage ours{};
    sockaddr_storage peer{};
    socklen_t ours_size = sizeof ours;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0) return std::nullopt;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return std::nullopt;
    const DiagEnd our_end = diag_end(ours);
    const DiagEnd peer_end = diag_end(peer);
    std::optional<uid_t> owner;
    switch (diag_lookup(peer_end, our_end, owner)) {
      case DiagAnswer::Found:
        return owner;
      case DiagAnswer::Missing: {
        // Missing is also the answer of a kernel without diagnostics for the family: this
        // process's own end tells the two apart.
        std::optional<uid_t> ignored;
        if (diag_lookup(our_end, peer_end, ignored) == DiagAnswer::Found) return std::nullopt;
        break;
      }
      case DiagAnswer::Unusable:
        break;
    }
    diag_usable.store(false, std::memory_order_relaxed);
  }
  return detail::tcp_peer_owner_from_table(fd);
}

std::optional<uid_t> tcp_server_owner(int fd) {
  if (auto owner = tcp_peer_owner(fd)) return owner;
  // The accepted socket is not held yet, or not listed: the listener it came to tells.
  sockaddr_storage server{};
  socklen_t size = sizeof server;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &size) != 0) return std::nullopt;
  std::optional<uid_t> owner;
  if (diag_usable.load(std::memory_order_relaxed) && diag_listener_owner(server, owner)) return owner;
  return listener_owner_from_tables(server);
}

}  // namespace velto::platform
