#ifndef PORTALNET_ROUTER_LINK_STATE_H_
#define PORTALNET_ROUTER_LINK_STATE_H_

// `RouterLinkState`: the 64 bytes in a link's shared memory through which
// the two routers of a central link agree, without locks, on which side may
// bypass it. Both processes change the status word by compare-and-swap, so
// every operation reads whatever the other side wrote and decides again.

#include <atomic>
#include <cstdint>

#include "portalnet/link_types.h"

namespace portalnet {

struct RouterLinkState {
  using Status = uint32_t;
  static constexpr Status kSideAStable = 1;
  static constexpr Status kSideBStable = 2;
  static constexpr Status kSideAWaiting = 4;
  static constexpr Status kSideBWaiting = 8;
  static constexpr Status kLockedBySideA = 16;
  static constexpr Status kLockedBySideB = 32;
  static constexpr Status kBothStable = kSideAStable | kSideBStable;

  // Resets a freshly allocated block: count 1, everything else 0.
  static RouterLinkState* Initialize(void* where);

  void SetSideStable(LinkSide side);
  // Locks the link for a bypass by `side`. When the other side is not
  // stable yet, marks `side` as waiting for it instead and fails.
  bool TryLock(LinkSide side);
  void Unlock(LinkSide side);
  // Clears `side`'s waiting bit when both sides are stable and unlocked.
  bool ResetWaitingBit(LinkSide side);

  Status status() const { return StatusWord().load(); }

  // Fragment header: references held by the two nodes.
  uint32_t ref_count;
  uint32_t status_bits;
  NodeName allowed_bypass_source;
  uint8_t reserved[40];

 private:
  std::atomic_ref<uint32_t> StatusWord() const {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(status_bits));
  }
};
static_assert(sizeof(RouterLinkState) == 64);

}  // namespace portalnet

#endif  // PORTALNET_ROUTER_LINK_STATE_H_
