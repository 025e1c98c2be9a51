#pragma once
// Who is at the other end of a TCP connection made on this machine. TCP carries no peer
// credentials, but the kernel's socket table lists every socket of this network namespace with
// the user that owns it, the peer's end of a loopback connection among them.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform {

// The user owning the peer's socket of the connected TCP socket `fd`, looked up in the socket table
// by the connection's two ends through the kernel's socket diagnostics, or, where those cannot be
// used, found in the table's text (/proc/net/tcp, /proc/net/tcp6). Nothing when the peer's end is
// not in the table (a peer on another machine), is no longer held by any process (it closed its
// end), or the table cannot be read: a caller that serves only known users refuses then.
std::optional<uid_t> tcp_peer_owner(int fd);

// The user owning the server's end of the TCP connection `fd` that this process made to a listener
// on this machine: the accepted socket's owner, or, while the connection still waits in the
// listener's queue (its socket held by no process yet, listed with inode 0), the owner of the
// listener it came to. Nothing when neither is in the table, or the listeners that could have taken
// it belong to different users: a caller about to hand that server a secret refuses then.
std::optional<uid_t> tcp_server_owner(int fd);

namespace detail {
// tcp_peer_owner from the table's text alone, which every socket of the machine makes longer.
std::optional<uid_t> tcp_peer_owner_from_table(int fd);
// One table's text searched for the socket whose local end is `local` and remote end `remote`,
// both written as the table writes them ("0100007F:1F4D"); its owner when a process holds it.
std::optional<uid_t> owner_in_socket_table(std::string_view table, std::string_view local, std::string_view remote);
// tcp_server_owner from the table's text alone.
std::optional<uid_t> tcp_server_owner_from_table(int fd);
// The owners of the listening sockets held by a process in one table's text whose local end is
// one of `locals` (a listener on every address is written "00000000:1F4D"), in the table's order.
std::vector<uid_t> listener_owners_in_socket_table(std::string_view table, const std::vector<std::string>& locals);
}  // namespace detail

}  // namespace velto::platform
