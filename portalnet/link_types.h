#ifndef PORTALNET_LINK_TYPES_H_
#define PORTALNET_LINK_TYPES_H_

// Small value types that name things on a node link.

#include <compare>
#include <cstdint>
#include <string>
#include <utility>

namespace portalnet {

// 16 bytes read as two words; brokers draw theirs at random and assign the
// names of the nodes they admit.
struct NodeName {
  uint64_t high = 0;  // bytes 0 to 7
  uint64_t low = 0;   // bytes 8 to 15

  bool is_valid() const { return high != 0 || low != 0; }
  // 32 lowercase hexadecimal digits, `high` first.
  std::string ToString() const;

  friend auto operator<=>(const NodeName&, const NodeName&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const NodeName& name) {
    return H::combine(std::move(h), name.high, name.low);
  }
};
static_assert(sizeof(NodeName) == 16);

// One route on a node link. Sublinks 0 .. n-1 carry the link's n initial
// portals.
using SublinkId = uint64_t;
inline constexpr size_t kMaxInitialPortals = 12;

enum class LinkSide : uint8_t { kA = 0, kB = 1 };

inline LinkSide Opposite(LinkSide side) {
  return side == LinkSide::kA ? LinkSide::kB : LinkSide::kA;
}

// Features a node offers on its links; what holds on a link is the AND of
// both sides' sets.
using LinkFeatures = uint64_t;
// Each side allocates sublink and buffer ids from its own counter; side B's
// have bit 63 set.
inline constexpr LinkFeatures kFeatureLocalIdAllocation = 1;

}  // namespace portalnet

#endif  // PORTALNET_LINK_TYPES_H_
