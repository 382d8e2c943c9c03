/*
 * Reads the equivalences of one element and makes their sources disjoint and sorted, then maps old
 * offsets to new ones. Targets not covered are moved to the nearest equivalence, while targets
 * past the end keep their distance beyond it. TargetTable builds its sorted offsets from readers,
 * projection and extra targets, and answers nearest-key lookups.
 */
#include "components/zucc/offset_projector.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/check.h"
#include "components/zucc/disassembler.h"
#include "components/zucc/patch_reader.h"

namespace zucc {

namespace {

std::vector<Equivalence> ReadAll(EquivalenceStream stream) {
  std::vector<Equivalence> equivalences;
  while (std::optional<Equivalence> eq = stream.Next()) {
    equivalences.push_back(*eq);
  }
  return equivalences;
}

uint64_t SrcEnd(const Equivalence& eq) {
  return uint64_t{eq.src_offset} + eq.length;
}

}  // namespace

OffsetProjector::OffsetProjector(EquivalenceStream equivalences,
                                 ImageOffset old_size, ImageOffset new_size)
    : OffsetProjector(ReadAll(std::move(equivalences)), old_size, new_size) {}

OffsetProjector::OffsetProjector(std::vector<Equivalence> equivalences,
                                 ImageOffset old_size, ImageOffset new_size)
    : equivalences_(std::move(equivalences)),
      old_size_(old_size),
      new_size_(new_size) {
  PruneAndSortBySource(equivalences_);
}

void OffsetProjector::PruneAndSortBySource(
    std::vector<Equivalence>& equivalences) {
  // Longer first on equal sources, with lengths compared through their
  // 32-bit negation, so that an empty equivalence comes first.
  std::sort(equivalences.begin(), equivalences.end(),
            [](const Equivalence& a, const Equivalence& b) {
              if (a.src_offset != b.src_offset) {
                return a.src_offset < b.src_offset;
              }
              // For example, length 5 negates to 0xFFFFFFFB, which is below length 3's 0xFFFFFFFD,
              // so the longer sorts first; length 0 negates to 0 and sorts before both.
              const uint32_t neg_a = 0u - a.length;
              const uint32_t neg_b = 0u - b.length;
              if (neg_a != neg_b) return neg_a < neg_b;
              return a.dst_offset < b.dst_offset;
            });

  const auto end = equivalences.end();
  for (auto current = equivalences.begin(); current != end;) {
    if (current->length == 0) {
      ++current;
      continue;
    }
    const uint64_t current_end = SrcEnd(*current);
    auto next = current + 1;
    auto reaper = end;
    // Scans the equivalences whose source starts inside the current one and stops at the first
    // longer one, which then keeps the shared bytes.
    for (; next != end && next->src_offset < current_end; ++next) {
      if (current->length < next->length) {
        reaper = next;
        break;
      }
    }
    if (reaper != end) {
      // For example, {src 10, len 4} followed by {src 12, len 6}: the current one shrinks to
      // length 2, those in between are emptied, and the scan resumes at the longer one.
      current->length = reaper->src_offset - current->src_offset;
      for (auto it = current + 1; it != reaper; ++it) it->length = 0;
      current = reaper;
      continue;
    }
    for (auto it = current + 1; it != next; ++it) {
      // For example, current {src 10, len 10} ends at 20, and {src 15, dst 100, len 8} loses 5
      // bytes to become {src 20, dst 105, len 3}; the order by source still holds.
      const uint32_t cut = static_cast<uint32_t>(
          std::min<uint64_t>(current_end - it->src_offset, it->length));
      it->length -= cut;
      it->dst_offset += cut;
      it->src_offset = static_cast<ImageOffset>(current_end);
    }
    ++current;
  }
  std::erase_if(equivalences,
                [](const Equivalence& eq) { return eq.length == 0; });
}

ImageOffset OffsetProjector::ProjectTarget(ImageOffset offset) const {
  if (offset >= old_size_) {
    const int64_t delta = int64_t{offset} - old_size_;
    // For example, old size 0x1000 and new size 0x1200 send 0x1010 to 0x1210. Distances that would
    // reach kImageOffsetBound collapse to the bound minus one.
    if (delta < int64_t{kImageOffsetBound} - new_size_) {
      return static_cast<ImageOffset>(new_size_ + delta);
    }
    return kImageOffsetBound - 1;
  }
  CHECK(!equivalences_.empty());
  auto q = std::upper_bound(
      equivalences_.begin(), equivalences_.end(), offset,
      [](ImageOffset t, const Equivalence& eq) { return t < eq.src_offset; });
  const Equivalence* chosen;
  if (q == equivalences_.begin()) {
    chosen = &*q;
  } else {
    const Equivalence& p = *(q - 1);
    // For example, P covers [0x100, 0x110) and Q starts at 0x121. At 0x118, 8 < 9 picks P, because
    // P's last byte 0x10F and Q's first byte are both 9 away.
    if (q == equivalences_.end() || offset < SrcEnd(p)) {
      chosen = &p;
    } else {
      // The nearer of P's last byte and Q's first byte; P on a tie.
      chosen = (offset - SrcEnd(p) < q->src_offset - offset) ? &p : &*q;
    }
  }
  // The offset keeps its distance from the chosen source start and may fall outside that
  // equivalence's destination, hence the clamp.
  const int64_t projected =
      int64_t{chosen->dst_offset} + (int64_t{offset} - chosen->src_offset);
  return static_cast<ImageOffset>(
      std::clamp<int64_t>(projected, 0, int64_t{new_size_} - 1));
}

void OffsetProjector::ProjectCovered(std::vector<ImageOffset>& offsets) const {
  auto eq = equivalences_.begin();
  for (ImageOffset& t : offsets) {
    while (eq != equivalences_.end() && SrcEnd(*eq) <= t) ++eq;
    if (eq != equivalences_.end() && eq->src_offset <= t) {
      t = t - eq->src_offset + eq->dst_offset;
    } else {
      t = kInvalidImageOffset;
    }
  }
  std::erase(offsets, kInvalidImageOffset);
}

void SortAndDeduplicate(std::vector<ImageOffset>& offsets) {
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
}

void TargetTable::AddFromReader(ReferenceReader& reader) {
  while (std::optional<Reference> ref = reader.Next()) {
    targets_.push_back(ref->target);
  }
  SortAndDeduplicate(targets_);
}

void TargetTable::ProjectThrough(const OffsetProjector& projector) {
  projector.ProjectCovered(targets_);
  // Destinations need not follow source order, so projected targets must be sorted again.
  std::sort(targets_.begin(), targets_.end());
}

void TargetTable::AddExtraTargets(ExtraTargetStream& targets) {
  while (std::optional<ImageOffset> target = targets.Next()) {
    targets_.push_back(*target);
  }
  SortAndDeduplicate(targets_);
}

TargetKey TargetTable::NearestKey(ImageOffset offset) const {
  if (targets_.empty()) return 0;
  auto pos = std::lower_bound(targets_.begin(), targets_.end(), offset);
  if (pos == targets_.begin()) return 0;
  if (pos == targets_.end()) {
    return static_cast<TargetKey>(targets_.size() - 1);
  }
  const TargetKey key = static_cast<TargetKey>(pos - targets_.begin());
  // For example, with targets {10, 20} and offset 15, pos points at 20; 5 >= 5 chooses key 0, the
  // lower one on a tie.
  return (*pos - offset >= offset - *(pos - 1)) ? key - 1 : key;
}

}  // namespace zucc
