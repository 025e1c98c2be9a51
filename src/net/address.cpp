/*
 * Decides loopback by value: IPv4 by its top octet, IPv6 by exact equality.
 */
#include "net/address.hpp"

namespace velto::net {

bool is_loopback_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace velto::net
