#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_INTERFACE_ID_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_INTERFACE_ID_H_

// `InterfaceId`: the id of one interface endpoint on one pipe. 0 is the
// pipe's own (primary) interface; 0xFFFFFFFF is none, and also the address
// of pipe control messages. The two routers of a pipe assign further ids
// from disjoint halves: the one created with the namespace flag sets bit 31.

#include <cstdint>

namespace conduit {

using InterfaceId = uint32_t;

inline constexpr InterfaceId kPrimaryInterfaceId = 0;
inline constexpr InterfaceId kInvalidInterfaceId = 0xFFFFFFFF;
inline constexpr InterfaceId kInterfaceIdNamespaceBit = 0x80000000;

inline constexpr bool IsValidInterfaceId(InterfaceId id) {
  return id != kInvalidInterfaceId;
}

inline constexpr bool IsPrimaryInterfaceId(InterfaceId id) {
  return id == kPrimaryInterfaceId;
}

inline constexpr bool HasInterfaceIdNamespaceBitSet(InterfaceId id) {
  return (id & kInterfaceIdNamespaceBit) != 0;
}

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_INTERFACE_ID_H_
