#pragma once
// Who is at the other end of a TCP connection made on this machine. TCP carries no peer
// credentials, but the kernel's socket table lists every socket of this network namespace with
// the user that owns it, the peer's end of a loopback connection among them.

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace velto::platform {

// The user owning the peer's socket of the connected TCP socket `fd`, read from the socket table
// (/proc/net/tcp, /proc/net/tcp6). Nothing when the peer's end is not in the table (a peer on
// another machine), is no longer held by any process (it closed its end), or the table cannot be
// read: a caller that serves only known users refuses then.
std::optional<uid_t> tcp_peer_owner(int fd);

// The user the process acts as.
uid_t current_user();

namespace detail {
// One table's text searched for the socket whose local end is `local` and remote end `remote`,
// both written as the table writes them ("0100007F:1F4D"); its owner when a process holds it.
std::optional<uid_t> owner_in_socket_table(std::string_view table, std::string_view local, std::string_view remote);
}  // namespace detail

}  // namespace velto::platform
