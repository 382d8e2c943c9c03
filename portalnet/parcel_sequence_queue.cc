/*
 * Parcels sit in a vector of slots where number n lives at head_ + (n - base_), so slots before
 * head_ are dead and popping only advances head_. Push and Place fill slots and merge runs, while
 * Pop, Advance and SkipNext move base_ forward. Each run of present slots keeps its parcel count,
 * byte total and number range in its first and last slot. Once the final length is set, the vector
 * is cut or grown to end exactly there, so final_length() is read back from the vector size and no
 * later push can grow it.
 */
#include "portalnet/parcel_sequence_queue.h"

#include <limits>

#include "base/check.h"

namespace portalnet {

namespace {
constexpr uint64_t kLastNumber = std::numeric_limits<uint64_t>::max();
}  // namespace

bool ParcelSequenceQueue::Push(uint64_t n, std::unique_ptr<Parcel>& parcel) {
  // n < base_ is tested first so that n - base_ below cannot wrap; with base 5, number 4 stops
  // here.
  if (n < base_ || n == kLastNumber) return false;
  // A gap of exactly kMaxSequenceGap is still accepted: from base 0, number 1000000 goes in and
  // 1000001 does not.
  if (n - base_ > kMaxSequenceGap) return false;
  if (final_length_known_ && n >= final_length()) return false;
  const size_t index = SlotIndex(n);
  if (index < slots_.size() && slots_[index].present) return false;
  if (index >= slots_.size()) MakeRoom(n);
  // Recomputed because MakeRoom may have moved head_ to 0.
  Place(SlotIndex(n), n, std::move(parcel));
  return true;
}

void ParcelSequenceQueue::MakeRoom(uint64_t n) {
  const size_t distance = static_cast<size_t>(n - base_);
  // Dead slots are dropped only when the resize below would exceed capacity anyway; otherwise
  // head_ stays where it is.
  if (head_ != 0 && slots_.capacity() < head_ + distance + 1) {
    // Reuse the dead slots before growing.
    slots_.erase(slots_.begin(), slots_.begin() + head_);
    head_ = 0;
  }
  slots_.resize(head_ + distance + 1);
}

void ParcelSequenceQueue::Place(size_t index, uint64_t n,
                                std::unique_ptr<Parcel> parcel) {
  Slot& slot = slots_[index];
  // Kept apart from the parcel so Advance can subtract it even while TakeHeadParcel has the parcel
  // out.
  slot.bytes = parcel->data_size();
  slot.parcel = std::move(parcel);
  slot.present = true;
  uint64_t count = 1;
  uint64_t bytes = slot.bytes;
  uint64_t first = n;
  uint64_t last = n;
  // The neighbours are the ends of their runs, whose counts are current.
  if (index > head_ && slots_[index - 1].present) {
    const Slot& before = slots_[index - 1];
    first = before.span_first;
    count += before.span_count;
    bytes += before.span_bytes;
  }
  if (index + 1 < slots_.size() && slots_[index + 1].present) {
    const Slot& after = slots_[index + 1];
    last = after.span_last;
    count += after.span_count;
    bytes += after.span_bytes;
  }
  // Only the two ends of the merged run are rewritten; for runs 10-11 and 13-14, placing 12 writes
  // first 10, last 14, count 5 into the slots of 10 and 14. A run end that Advance shortened keeps
  // an older span_first below base_; such a run starts at the head, so the guard maps it to head_
  // instead of letting SlotIndex wrap.
  for (size_t end :
       {first <= base_ ? head_ : SlotIndex(first), SlotIndex(last)}) {
    Slot& boundary = slots_[end];
    boundary.span_first = first;
    boundary.span_last = last;
    boundary.span_count = count;
    boundary.span_bytes = bytes;
  }
  slot.span_first = first;
  slot.span_last = last;
  slot.span_count = count;
  slot.span_bytes = bytes;
}

std::unique_ptr<Parcel> ParcelSequenceQueue::Advance() {
  Slot& popped = slots_[head_];
  std::unique_ptr<Parcel> parcel = std::move(popped.parcel);
  const uint64_t last = popped.span_last;
  // The byte count recorded at Place is subtracted, so this works while the parcel is lent out.
  const uint64_t count = popped.span_count - 1;
  const uint64_t bytes = popped.span_bytes - popped.bytes;
  ++base_;
  // The next slot becomes the head and the new start of the run, so it gets the full current
  // counts; interior slots are rewritten this way only when they reach the head.
  if (head_ + 1 < slots_.size() && slots_[head_ + 1].present) {
    Slot& next = slots_[head_ + 1];
    next.span_first = base_;
    next.span_last = last;
    next.span_count = count;
    next.span_bytes = bytes;
    if (last > base_) {
      Slot& end = slots_[head_ + 1 + (last - base_)];
      end.span_count = count;
      end.span_bytes = bytes;
    }
  }
  // Last, since DropSlot may clear the whole vector.
  DropSlot(head_);
  return parcel;
}

void ParcelSequenceQueue::DropSlot(size_t index) {
  slots_[index] = Slot();
  // Popping the last slot empties the vector but keeps its capacity, and indices start over from
  // 0.
  if (index + 1 == slots_.size()) {
    slots_.clear();
    head_ = 0;
  } else {
    ++head_;
  }
}

bool ParcelSequenceQueue::Pop(std::unique_ptr<Parcel>& parcel) {
  if (!head_present()) return false;
  parcel = Advance();
  return true;
}

bool ParcelSequenceQueue::SkipNext(uint64_t n) {
  // Only base_ with no parcel waiting can be consumed; a later Push of that number is then refused
  // as below base.
  if (n != base_ || n == kLastNumber || head_present()) return false;
  if (final_length_known_ && n >= final_length()) return false;
  ++base_;
  if (head_ < slots_.size()) DropSlot(head_);
  return true;
}

bool ParcelSequenceQueue::SetFinalLength(uint64_t length) {
  if (final_length_known_) return false;
  // Unsigned: a length below base_ wraps to a huge distance and fails the gap test, as with base
  // 10 and length 9.
  const uint64_t distance = length - base_;
  // The second test refuses a length that would cut off a queued parcel: with 3 queued from base 0
  // the live span is 4, so length 3 fails and 4 passes.
  if (distance > kMaxSequenceGap || distance < slots_.size() - head_) {
    return false;
  }
  final_length_known_ = true;
  // After this any push at or past the final length fails in Push.
  slots_.resize(head_ + distance);
  if (slots_.empty()) ReleaseSlots();
  return true;
}

bool ParcelSequenceQueue::IsExhausted() const {
  // The size test tells nothing left apart from missing numbers still due before the final length.
  return !head_present() && final_length_known_ && slots_.size() == head_;
}

bool ParcelSequenceQueue::IsSequenceComplete() const {
  return final_length_known_ && available_parcels() == slots_.size() - head_;
}

void ParcelSequenceQueue::TruncateAfterAvailable(
    std::vector<std::unique_ptr<Parcel>>& removed) {
  final_length_known_ = true;
  // With no head parcel nothing is kept and final_length() becomes base_; slots before head_ are
  // empty, so scanning them removes nothing.
  const size_t keep = head_present() ? head_ + slots_[head_].span_count : 0;
  for (size_t i = keep; i < slots_.size(); ++i) {
    if (slots_[i].parcel) removed.push_back(std::move(slots_[i].parcel));
  }
  if (keep == 0) {
    ReleaseSlots();
    return;
  }
  slots_.resize(keep);
}

void ParcelSequenceQueue::Reset(uint64_t new_base) {
  base_ = new_base;
  final_length_known_ = false;
  // Any parcels still held are destroyed here.
  ReleaseSlots();
}

void ParcelSequenceQueue::ReleaseSlots() {
  // Swapping with an empty vector releases the capacity too, unlike clear().
  std::vector<Slot>().swap(slots_);
  head_ = 0;
}

std::unique_ptr<Parcel> ParcelSequenceQueue::TakeHeadParcel() {
  CHECK(head_present());
  // The slot stays present with its byte count, so counts and Advance still treat the parcel as
  // waiting.
  return std::move(slots_[head_].parcel);
}

void ParcelSequenceQueue::RestoreHeadParcel(std::unique_ptr<Parcel> parcel) {
  CHECK(head_present() && !slots_[head_].parcel);
  slots_[head_].parcel = std::move(parcel);
}

}  // namespace portalnet
