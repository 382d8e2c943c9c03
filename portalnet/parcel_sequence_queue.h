#ifndef PORTALNET_PARCEL_SEQUENCE_QUEUE_H_
#define PORTALNET_PARCEL_SEQUENCE_QUEUE_H_

// `ParcelSequenceQueue`: parcels of one direction of a route, held in the
// slot of their sequence number and handed out strictly in order while
// they are contiguous from `base`, the next number expected. It also keeps
// the sequence's final length once the sender closed. Each run of present
// slots keeps its parcel and byte counts in its first and last slot, so the
// counts available at the head are read in constant time. No lock: the
// owning router's mutex guards it.
//
// Numbers more than `kMaxSequenceGap` beyond `base` are refused, and so is
// the last 64-bit value: the length of a sequence ending there could not be
// expressed.

#include <cstdint>
#include <memory>
#include <vector>

#include "portalnet/parcel.h"

namespace portalnet {

class ParcelSequenceQueue {
 public:
  static constexpr uint64_t kMaxSequenceGap = 1000000;

  ParcelSequenceQueue() = default;
  ParcelSequenceQueue(const ParcelSequenceQueue&) = delete;
  ParcelSequenceQueue& operator=(const ParcelSequenceQueue&) = delete;

  uint64_t base() const { return base_; }
  bool final_length_known() const { return final_length_known_; }
  // Meaningful only while `final_length_known()`.
  uint64_t final_length() const { return base_ + (slots_.size() - head_); }

  bool HasNextParcel() const { return head_present(); }
  uint64_t available_parcels() const {
    return head_present() ? slots_[head_].span_count : 0;
  }
  uint64_t available_bytes() const {
    return head_present() ? slots_[head_].span_bytes : 0;
  }
  uint64_t current_sequence_length() const {
    return base_ + available_parcels();
  }
  // The head parcel, or null.
  Parcel* NextParcel() const {
    return head_present() ? slots_[head_].parcel.get() : nullptr;
  }

  // Takes `parcel` as number `n`. False when `n` is below `base`, at or
  // past the final length, too far ahead or already held; the parcel then
  // stays with the caller, so that a router can destroy it (closing the
  // portals it carries) after unlocking.
  bool Push(uint64_t n, std::unique_ptr<Parcel>& parcel);
  bool Pop(std::unique_ptr<Parcel>& parcel);
  // Consumes number `n` without a parcel; only `base` while its slot is
  // empty and below the final length.
  bool SkipNext(uint64_t n);
  bool SetFinalLength(uint64_t length);
  // Nothing waits and nothing more will come.
  bool IsExhausted() const;
  // Every parcel up to the final length has arrived.
  bool IsSequenceComplete() const;
  // Fixes the final length after the available run; the parcels beyond it
  // are handed back for destruction outside the caller's lock.
  void TruncateAfterAvailable(std::vector<std::unique_ptr<Parcel>>& removed);
  void Reset(uint64_t new_base);

  // For a router whose head parcel is lent out by a two-phase get: the
  // slot stays present while its parcel is away.
  std::unique_ptr<Parcel> TakeHeadParcel();
  void RestoreHeadParcel(std::unique_ptr<Parcel> parcel);

 private:
  struct Slot {
    std::unique_ptr<Parcel> parcel;
    uint64_t span_count = 0;
    uint64_t span_bytes = 0;
    uint64_t span_first = 0;
    uint64_t span_last = 0;
    // This parcel's own byte count, kept while the parcel is lent out.
    uint64_t bytes = 0;
    bool present = false;
  };

  bool head_present() const {
    return head_ < slots_.size() && slots_[head_].present;
  }
  size_t SlotIndex(uint64_t n) const { return head_ + (n - base_); }
  void MakeRoom(uint64_t n);
  void Place(size_t index, uint64_t n, std::unique_ptr<Parcel> parcel);
  // Pops the head slot; its parcel goes to the caller.
  std::unique_ptr<Parcel> Advance();
  void ReleaseSlots();
  void DropSlot(size_t index);

  std::vector<Slot> slots_;
  size_t head_ = 0;
  bool final_length_known_ = false;
  uint64_t base_ = 0;
};

}  // namespace portalnet

#endif  // PORTALNET_PARCEL_SEQUENCE_QUEUE_H_
