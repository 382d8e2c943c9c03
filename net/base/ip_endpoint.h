#ifndef NET_BASE_IP_ENDPOINT_H_
#define NET_BASE_IP_ENDPOINT_H_

// An IP address (4 bytes for IPv4, 16 for IPv6, 6 for a Bluetooth device)
// and an endpoint: an address with a port and, for a link-local IPv6
// address, the scope id of its interface. Plain values.

#include <winsock2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace net {

class IPAddress {
 public:
  IPAddress() = default;
  // `size` is 4, 6 or 16; other sizes give an empty address.
  IPAddress(const uint8_t* bytes, size_t size);
  static IPAddress IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddress IPv6Loopback();

  const uint8_t* bytes() const { return bytes_.data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool IsIPv4() const { return size_ == 4; }
  bool IsIPv6() const { return size_ == 16; }

  bool IsZero() const;
  // Ten zero bytes, two 0xFF bytes and the four bytes of an IPv4 address.
  bool IsIPv4MappedIPv6() const;
  // 127.x.x.x or ::1.
  bool IsLoopback() const;
  // 169.254.x.x, fe80::/10, or 169.254.x.x mapped into IPv6.
  bool IsLinkLocal() const;

  // Dotted decimal for IPv4, lower-case hexadecimal groups with "::" for
  // the longest run of zero groups for IPv6, empty for anything else.
  std::string ToString() const;

  bool operator==(const IPAddress& other) const;

 private:
  std::array<uint8_t, 16> bytes_{};
  size_t size_ = 0;
};

class IPEndPoint {
 public:
  IPEndPoint() = default;
  IPEndPoint(IPAddress address, uint16_t port);

  // False for a family other than IPv4, IPv6 and Bluetooth, or an address
  // record shorter than its family's.
  bool FromSockAddr(const sockaddr* address, int length);

  const IPAddress& address() const { return address_; }
  uint16_t port() const { return port_; }
  std::optional<uint32_t> scope_id() const { return scope_id_; }

  // Writes the IPv4 or IPv6 record; 0 (nothing written) for another kind
  // of address.
  int ToSockAddr(sockaddr_storage* address) const;

  // "1.2.3.4:80" or "[::1]:80"; empty when the address has no text.
  std::string ToString() const;

 private:
  IPAddress address_;
  uint16_t port_ = 0;
  std::optional<uint32_t> scope_id_;
};

}  // namespace net

#endif  // NET_BASE_IP_ENDPOINT_H_
