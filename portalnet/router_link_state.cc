/*
 * Changes the link's shared status word with compare-and-swap loops, so each operation rereads
 * what the other process wrote whenever a swap fails. `Initialize` zeroes a block and sets its
 * count to 1. A side marks itself stable first. `TryLock` then succeeds only when both sides are
 * stable and neither holds the lock; if only the other side is not yet stable, it sets the
 * caller's waiting bit instead. `Unlock` clears the caller's lock bit, and `ResetWaitingBit`
 * clears its waiting bit once both sides are stable and unlocked.
 */
#include "portalnet/router_link_state.h"

#include <cstring>

namespace portalnet {
namespace {

using Status = RouterLinkState::Status;

Status StableBit(LinkSide side) {
  return side == LinkSide::kA ? RouterLinkState::kSideAStable
                              : RouterLinkState::kSideBStable;
}
Status WaitingBit(LinkSide side) {
  return side == LinkSide::kA ? RouterLinkState::kSideAWaiting
                              : RouterLinkState::kSideBWaiting;
}
Status LockBit(LinkSide side) {
  return side == LinkSide::kA ? RouterLinkState::kLockedBySideA
                              : RouterLinkState::kLockedBySideB;
}

// Each loop gives up after 65536 failed swaps; `TryLock` and `ResetWaitingBit` then return false.
constexpr int kMaxAttempts = 1 << 16;

constexpr Status kLockBits =
    RouterLinkState::kLockedBySideA | RouterLinkState::kLockedBySideB;

}  // namespace

RouterLinkState* RouterLinkState::Initialize(void* where) {
  std::memset(where, 0, sizeof(RouterLinkState));
  auto* state = static_cast<RouterLinkState*>(where);
  std::atomic_ref<uint32_t>(state->ref_count).store(1);
  return state;
}

// A failed swap means the other side changed the word; a peer that keeps
// changing it only makes these give up.
void RouterLinkState::SetSideStable(LinkSide side) {
  auto word = StatusWord();
  Status status = word.load();
  for (int attempt = 0; attempt < kMaxAttempts && !(status & StableBit(side));
       ++attempt) {
    if (word.compare_exchange_weak(status, status | StableBit(side))) return;
  }
}

bool RouterLinkState::TryLock(LinkSide side) {
  auto word = StatusWord();
  Status status = kBothStable;
  // Fast path for a word of exactly both stable bits: for side A, 3 becomes 19. A failed swap
  // loads the real word into `status`, which the loop then checks.
  if (word.compare_exchange_strong(status, kBothStable | LockBit(side))) {
    return true;
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Fails if either side already holds the lock or the caller has not marked itself stable.
    if ((status & kLockBits) || !(status & StableBit(side))) return false;
    if (!(status & StableBit(Opposite(side)))) {
      // The other side flushes this one once it becomes stable.
      if (word.compare_exchange_weak(status, status | WaitingBit(side))) {
        return false;
      }
      continue;
    }
    if (word.compare_exchange_weak(status, status | LockBit(side))) {
      return true;
    }
  }
  return false;
}

void RouterLinkState::Unlock(LinkSide side) {
  auto word = StatusWord();
  // Fast path for side A expects exactly 19 and stores 3; other bits such as waiting fall through
  // to the loop.
  Status status = kBothStable | LockBit(side);
  if (word.compare_exchange_strong(status, kBothStable)) return;
  for (int attempt = 0; attempt < kMaxAttempts && (status & LockBit(side));
       ++attempt) {
    if (word.compare_exchange_weak(status, status & ~LockBit(side))) return;
  }
}

bool RouterLinkState::ResetWaitingBit(LinkSide side) {
  auto word = StatusWord();
  Status status = kBothStable | WaitingBit(side);
  if (word.compare_exchange_strong(status, kBothStable)) return true;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // The other side's waiting bit does not block this: for side A, 15 becomes 11.
    if ((status & (kBothStable | kLockBits)) != kBothStable ||
        !(status & WaitingBit(side))) {
      return false;
    }
    if (word.compare_exchange_weak(status, status & ~WaitingBit(side))) {
      return true;
    }
  }
  return false;
}

}  // namespace portalnet
