#pragma once
// Who is at the other end of a TCP connection made on this machine. TCP carries no peer
// credentials, but the kernel's socket table lists every socket of this network namespace with
// the user that owns it, the peer's end of a loopback connection among them.

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace velto::platform {

// The user owning the peer's socket of the connected TCP socket `fd`, looked up in the socket table
// by the connection's two ends through the kernel's socket diagnostics, or, where those cannot be
// used, found in the table's text (/proc/net/tcp, /proc/net/tcp6). Nothing when the peer's end is
// not in the table (a peer on another machine), is no longer held by any process (it closed its
// end), or the table cannot be read: a caller that serves only known users refuses then.
std::optional<uid_t> tcp_peer_owner(int fd);

// The user the process acts as.
uid_t current_user();

namespace detail {
// tcp_peer_owner from the table's text alone, which every socket of the machine makes longer.
std::optional<uid_t> tcp_peer_owner_from_table(int fd);
// One table's text searched for the socket whose local end is `local` and remote end `remote`,
// both written as the table writes them ("0100007F:1F4D"); its owner when a process holds it.
std::optional<uid_t> owner_in_socket_table(std::string_view table, std::string_view local, std::string_view remote);
}  // namespace detail

}  // namespace velto::platform
