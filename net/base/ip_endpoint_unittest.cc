/*
 * Checks the text forms of addresses, the parsing of IPv4, IPv6 and Bluetooth socket records
 * (including records one byte too short), and the address predicates over a table of IPv4, IPv6
 * and IPv4-mapped cases.
 */
#include "net/base/ip_endpoint.h"

#include <ws2tcpip.h>

#include <cstring>

#include "gtest/gtest.h"

namespace net {
namespace {

// Builds an IPv6 address from 16-bit groups, high byte first; any groups not given stay zero.
IPAddress V6(std::initializer_list<uint16_t> groups) {
  uint8_t bytes[16] = {};
  int i = 0;
  for (uint16_t g : groups) {
    bytes[2 * i] = static_cast<uint8_t>(g >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(g);
    ++i;
  }
  return IPAddress(bytes, 16);
}

TEST(IPEndPointTest, Text) {
  EXPECT_EQ(IPEndPoint(IPAddress::IPv4(10, 0, 0, 1), 443).ToString(),
            "10.0.0.1:443");
  EXPECT_EQ(IPEndPoint(IPAddress::IPv6Loopback(), 80).ToString(), "[::1]:80");
  const struct {
    IPAddress address;
    const char* text;
  } cases[] = {
      {V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {V6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {V6({0xfe80, 0, 0, 0, 0xabcd, 0, 0, 0}), "fe80::abcd:0:0:0"},
      {V6({1, 0, 2, 0, 0, 3, 0, 0}), "1:0:2::3:0:0"},     // first longest run
      {V6({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7:0"},  // one zero stays
  };
  for (const auto& c : cases) EXPECT_EQ(c.address.ToString(), c.text);
  const uint8_t bluetooth[6] = {1, 2, 3, 4, 5, 6};
  // A Bluetooth address has no text, so the endpoint text is empty too.
  EXPECT_EQ(IPEndPoint(IPAddress(bluetooth, 6), 0).ToString(), "");
}

TEST(IPEndPointTest, FromSockAddr) {
  sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_port = htons(8080);
  in.sin_addr.s_addr = htonl(0x7F000001);
  IPEndPoint endpoint;
  ASSERT_TRUE(
      endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&in), sizeof(in)));
  EXPECT_EQ(endpoint.ToString(), "127.0.0.1:8080");
  // 15 is one byte below sizeof(sockaddr_in), so the record is rejected.
  EXPECT_FALSE(endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&in), 15));

  sockaddr_in6 in6 = {};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  in6.sin6_addr.s6_addr[0] = 0xFE;
  in6.sin6_addr.s6_addr[1] = 0x80;
  in6.sin6_addr.s6_addr[15] = 7;
  in6.sin6_scope_id = 3;
  ASSERT_TRUE(
      endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&in6), sizeof(in6)));
  EXPECT_EQ(endpoint.ToString(), "[fe80::7]:443");
  EXPECT_EQ(endpoint.scope_id(), 3u);
  // Only a link-local address keeps its scope.
  in6.sin6_addr.s6_addr[0] = 0x20;
  ASSERT_TRUE(
      endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&in6), sizeof(in6)));
  // Changing the first byte to 0x20 moves the address out of fe80::/10, so scope id 3 is dropped.
  EXPECT_FALSE(endpoint.scope_id());
  // 27 is one byte short of sizeof(sockaddr_in6).
  EXPECT_FALSE(endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&in6), 27));

  // The first two bytes are family 32 in little-endian order. The next six, 0xA1 to 0xA6, are the
  // device bytes the endpoint keeps.
  uint8_t bluetooth[30] = {32, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  ASSERT_TRUE(
      endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(bluetooth), 30));
  EXPECT_EQ(endpoint.address().size(), 6u);
  EXPECT_EQ(endpoint.port(), 0);
  // 29 is one byte below kBluetoothAddressLength, so the record is rejected.
  EXPECT_FALSE(
      endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(bluetooth), 29));

  uint8_t other[32] = {17};
  // Family 17 is none of the three handled families, so parsing fails whatever the length.
  EXPECT_FALSE(endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(other), 32));
}

TEST(IPEndPointTest, Predicates) {
  // Groups 0xa9fe and 0x0101 put 169, 254, 1, 1 in the last four bytes, which IsLinkLocal checks
  // through its mapped path.
  const IPAddress mapped_link_local =
      V6({0, 0, 0, 0, 0, 0xffff, 0xa9fe, 0x0101});
  // The last row is IPv4-mapped 127.0.0.1. It is mapped but not loopback, because IsLoopback
  // checks only ::1 for 16-byte addresses.
  const struct {
    IPAddress address;
    bool zero, mapped, loopback, link_local;
  } cases[] = {
      {IPAddress::IPv4(0, 0, 0, 0), true, false, false, false},
      {IPAddress::IPv4(127, 9, 9, 9), false, false, true, false},
      {IPAddress::IPv4(169, 254, 1, 1), false, false, false, true},
      {IPAddress::IPv4(169, 253, 1, 1), false, false, false, false},
      {IPAddress::IPv6Loopback(), false, false, true, false},
      {V6({0, 0, 0, 0, 0, 0, 0, 0}), true, false, false, false},
      {V6({0xfebf, 0, 0, 0, 0, 0, 0, 1}), false, false, false, true},
      {V6({0xfec0, 0, 0, 0, 0, 0, 0, 1}), false, false, false, false},
      {mapped_link_local, false, true, false, true},
      {V6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), false, true, false, false},
  };
  for (const auto& c : cases) {
    // Tags each failure with the address text, so a failing row can be told apart from the others.
    SCOPED_TRACE(c.address.ToString());
    EXPECT_EQ(c.address.IsZero(), c.zero);
    EXPECT_EQ(c.address.IsIPv4MappedIPv6(), c.mapped);
    EXPECT_EQ(c.address.IsLoopback(), c.loopback);
    EXPECT_EQ(c.address.IsLinkLocal(), c.link_local);
  }
}

}  // namespace
}  // namespace net
