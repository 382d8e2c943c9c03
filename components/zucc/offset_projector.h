#ifndef COMPONENTS_ZUCC_OFFSET_PROJECTOR_H_
#define COMPONENTS_ZUCC_OFFSET_PROJECTOR_H_

// `OffsetProjector` maps offsets of an old element to offsets of the new
// element through the element's equivalences; `TargetTable` holds, for one
// pool, the sorted distinct targets expected in the new element. Every
// tie-break here must match the one the patch was made with, or reference
// keys point at the wrong targets. Both live for one element of one apply.

#include <vector>

#include "components/zucc/image_types.h"

namespace zucc {

class EquivalenceStream;
class ExtraTargetStream;
class ReferenceReader;

class OffsetProjector {
 public:
  // Reads every equivalence of `equivalences`, then prunes and sorts them.
  OffsetProjector(EquivalenceStream equivalences, ImageOffset old_size,
                  ImageOffset new_size);
  // For tests and for callers that hold the equivalences already.
  OffsetProjector(std::vector<Equivalence> equivalences, ImageOffset old_size,
                  ImageOffset new_size);

  // Drops overlaps of source ranges (the longer equivalence keeps the
  // bytes), sorts by source offset and removes empty equivalences.
  static void PruneAndSortBySource(std::vector<Equivalence>& equivalences);

  // Offsets past the old element keep their distance past the new one's
  // end; others go through the nearest equivalence and are clamped into the
  // new element. At least one equivalence must be held for an offset inside
  // the old element.
  ImageOffset ProjectTarget(ImageOffset offset) const;

  // Rewrites sorted old offsets to the new offsets of those an equivalence
  // covers, in order, dropping the rest.
  void ProjectCovered(std::vector<ImageOffset>& offsets) const;

  const std::vector<Equivalence>& equivalences() const { return equivalences_; }

 private:
  std::vector<Equivalence> equivalences_;
  ImageOffset old_size_;
  ImageOffset new_size_;
};

// Ascending sort, then each run of equal values shrinks to one.
void SortAndDeduplicate(std::vector<ImageOffset>& offsets);

class TargetTable {
 public:
  // Appends every target `reader` yields, then sorts and deduplicates.
  void AddFromReader(ReferenceReader& reader);
  // Projects the targets (uncovered ones drop out), then sorts.
  void ProjectThrough(const OffsetProjector& projector);
  // Appends every target the stream yields, then sorts and deduplicates.
  void AddExtraTargets(ExtraTargetStream& targets);

  // The key of the target nearest to `offset` (the lower on a tie); 0 for
  // an empty table.
  TargetKey NearestKey(ImageOffset offset) const;
  bool IsValidKey(TargetKey key) const { return key < targets_.size(); }
  ImageOffset TargetAt(TargetKey key) const { return targets_[key]; }
  size_t size() const { return targets_.size(); }
  const std::vector<ImageOffset>& targets() const { return targets_; }

 private:
  std::vector<ImageOffset> targets_;
};

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_OFFSET_PROJECTOR_H_
