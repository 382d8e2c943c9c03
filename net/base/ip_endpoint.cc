/*
 * Holds IP and Bluetooth device addresses as up to 16 raw bytes plus a length, and converts
 * endpoints to and from the system's socket address records. FromSockAddr picks a parser by the
 * record's family field and checks the record length first. On any failure it returns false before
 * touching the endpoint. ToSockAddr writes only IPv4 and IPv6 records. IPEndPoint::ToString wraps
 * the address text with the port, bracketing IPv6 so its colons stay apart from the port's.
 */
#include "net/base/ip_endpoint.h"

#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>

namespace net {
namespace {

// Family value that FromSockAddr's Bluetooth case switches on.
constexpr int kBluetoothFamily = 32;
// The system's Bluetooth address record: family, 8-byte device address,
// service class id (16 bytes) and port.
constexpr int kBluetoothAddressLength = 30;
constexpr size_t kBluetoothAddressSize = 6;

}  // namespace

IPAddress::IPAddress(const uint8_t* bytes, size_t size) {
  // Any other size leaves the address empty (size 0), so callers can spot bad input through
  // empty().
  if (size != 4 && size != 16 && size != kBluetoothAddressSize) return;
  std::memcpy(bytes_.data(), bytes, size);
  size_ = size;
}

IPAddress IPAddress::IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[] = {a, b, c, d};
  return IPAddress(bytes, 4);
}

IPAddress IPAddress::IPv6Loopback() {
  uint8_t bytes[16] = {};
  bytes[15] = 1;
  return IPAddress(bytes, 16);
}

bool IPAddress::IsZero() const {
  for (size_t i = 0; i < size_; ++i) {
    if (bytes_[i] != 0) return false;
  }
  // The loop never runs for an empty address, so this size test keeps an empty address from
  // counting as zero.
  return size_ != 0;
}

bool IPAddress::IsIPv4MappedIPv6() const {
  if (size_ != 16) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

bool IPAddress::IsLoopback() const {
  if (size_ == 4) return bytes_[0] == 127;
  if (size_ != 16) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IPAddress::IsLinkLocal() const {
  if (size_ == 4) return bytes_[0] == 169 && bytes_[1] == 254;
  if (size_ != 16) return false;
  if (IsIPv4MappedIPv6()) return bytes_[12] == 169 && bytes_[13] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 through febf match and fec0 does
  // not.
  return bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
}

std::string IPAddress::ToString() const {
  char text[64];
  if (size_ == 4) {
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", bytes_[0], bytes_[1],
                  bytes_[2], bytes_[3]);
    return text;
  }
  if (size_ != 16) return {};
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    // Groups are read high byte first: bytes 0x20 and 0x01 give group 0x2001.
    groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  }
  // The longest run of two or more zero groups (the first of equals)
  // becomes "::".
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strict greater-than keeps the earlier of two equal runs. For groups 1:0:2:0:0:3:0:0, the
    // runs at index 3 and index 6 both have length 2, index 3 wins, and the text is
    // "1:0:2::3:0:0". A lone zero group is never compressed.
    if (j - i > best_length && j - i >= 2) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run, so the loop's increment lands on the first group after it.
      i += best_length - 1;
      continue;
    }
    // No separator is added after "::", since the text already ends with a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(text, sizeof(text), "%x", groups[i]);
    out += text;
  }
  return out;
}

bool IPAddress::operator==(const IPAddress& other) const {
  return size_ == other.size_ &&
         std::memcmp(bytes_.data(), other.bytes_.data(), size_) == 0;
}

IPEndPoint::IPEndPoint(IPAddress address, uint16_t port)
    : address_(address), port_(port) {}

bool IPEndPoint::FromSockAddr(const sockaddr* address, int length) {
  // The family field must be readable before the switch can look at it.
  if (!address || length < static_cast<int>(sizeof(address->sa_family))) {
    return false;
  }
  switch (address->sa_family) {
    case AF_INET: {
      if (length < static_cast<int>(sizeof(sockaddr_in))) return false;
      sockaddr_in in;
      // Copying into a local struct keeps the reads aligned even when the caller passes a plain
      // byte buffer.
      std::memcpy(&in, address, sizeof(in));
      address_ = IPAddress(reinterpret_cast<const uint8_t*>(&in.sin_addr), 4);
      port_ = ntohs(in.sin_port);
      scope_id_.reset();
      return true;
    }
    case AF_INET6: {
      if (length < static_cast<int>(sizeof(sockaddr_in6))) return false;
      sockaddr_in6 in6;
      std::memcpy(&in6, address, sizeof(in6));
      address_ =
          IPAddress(reinterpret_cast<const uint8_t*>(&in6.sin6_addr), 16);
      port_ = ntohs(in6.sin6_port);
      scope_id_.reset();
      // The scope id is kept only for a link-local IPv6 address that is not IPv4-mapped and has a
      // nonzero id. Every other address clears it, so a reused endpoint never carries an old
      // scope.
      if (address_.IsLinkLocal() && !address_.IsIPv4MappedIPv6() &&
          in6.sin6_scope_id != 0) {
        scope_id_ = in6.sin6_scope_id;
      }
      return true;
    }
    case kBluetoothFamily: {
      if (length < kBluetoothAddressLength) return false;
      // The 8-byte device address follows the 2-byte family; its low six
      // bytes are the address.
      uint8_t device[8];
      std::memcpy(device, reinterpret_cast<const uint8_t*>(address) + 2, 8);
      address_ = IPAddress(device, kBluetoothAddressSize);
      // The port is reset to 0 because a Bluetooth record yields no port here.
      port_ = 0;
      scope_id_.reset();
      return true;
    }
    default:
      return false;
  }
}

int IPEndPoint::ToSockAddr(sockaddr_storage* address) const {
  *address = {};
  if (address_.IsIPv4()) {
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, address_.bytes(), 4);
    std::memcpy(address, &in, sizeof(in));
    // The returned length is what socket calls take alongside the record.
    return sizeof(in);
  }
  if (address_.IsIPv6()) {
    sockaddr_in6 in6 = {};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port_);
    std::memcpy(&in6.sin6_addr, address_.bytes(), 16);
    in6.sin6_scope_id = scope_id_.value_or(0);
    std::memcpy(address, &in6, sizeof(in6));
    return sizeof(in6);
  }
  return 0;
}

std::string IPEndPoint::ToString() const {
  const std::string address = address_.ToString();
  // Empty and Bluetooth addresses have no text, so no port is printed either.
  if (address.empty()) return {};
  char text[96];
  std::snprintf(text, sizeof(text), address_.IsIPv4() ? "%s:%d" : "[%s]:%d",
                address.c_str(), port_);
  return text;
}

}  // namespace net
