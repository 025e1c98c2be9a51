#pragma once
// What counts as the loopback, by address: IPv4 127.0.0.0/8 and IPv6 ::1 (an IPv4 address
// mapped into IPv6 does not count).

#include <boost/asio/ip/address.hpp>

namespace velto::net {

bool is_loopback_address(const boost::asio::ip::address& address);

}  // namespace velto::net
