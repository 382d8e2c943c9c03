/*
 * Rebuilds a new image from an old one and a patch, one element at a time. Equivalence copies and
 * extra data fill each new element, and raw deltas then adjust the copied bytes. References inside
 * copied ranges are then rewritten to targets chosen through a projected target table and the
 * reference delta stream. The old image is checked before any element and the new image after all
 * of them.
 */
#include "components/zucc/zucc_apply.h"

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/check.h"
#include "base/logging.h"
#include "components/zucc/disassembler.h"
#include "components/zucc/offset_projector.h"
#include "components/zucc/patch_reader.h"

namespace zucc {

namespace {

// Writes each byte of the new element once, in order: the extra data for the gap before each
// equivalence, then its copy, then extra data for the tail. For example, a 1,006-byte element with
// copies to 0..1000 and 1003..1006 takes 3 extra bytes between them and none at the end.
bool CopyEquivalencesAndExtraData(ByteView old_element,
                                  const ElementPatchReader& element,
                                  MutableByteView new_element) {
  EquivalenceStream equivalences = element.GetEquivalenceStream();
  ExtraDataStream extra_data = element.GetExtraDataStream();
  uint64_t write_pos = 0;
  while (std::optional<Equivalence> eq = equivalences.Next()) {
    // The reader checked that destinations never go back and that every
    // range fits; the sub-views stop the process should that ever break.
    CHECK(eq->dst_offset >= write_pos);
    const uint64_t gap = eq->dst_offset - write_pos;
    std::optional<ByteView> extra = extra_data.Next(gap);
    if (!extra) {
      LOG(ERROR) << "Error reading extra_data";
      return false;
    }
    MutableByteView gap_out = new_element.sub(write_pos, gap);
    std::memcpy(gap_out.data(), extra->data(), gap);
    MutableByteView copy_out = new_element.sub(eq->dst_offset, eq->length);
    ByteView copy_in = old_element.sub(eq->src_offset, eq->length);
    // memmove, unlike memcpy, stays defined even if the two views share memory.
    std::memmove(copy_out.data(), copy_in.data(), eq->length);
    write_pos = uint64_t{eq->dst_offset} + eq->length;
  }
  CHECK(write_pos <= new_element.size());
  const uint64_t tail = new_element.size() - write_pos;
  std::optional<ByteView> extra = extra_data.Next(tail);
  if (!extra) {
    LOG(ERROR) << "Error reading extra_data";
    return false;
  }
  std::memcpy(new_element.sub(write_pos, tail).data(), extra->data(), tail);
  // Both streams must be used up exactly; anything left over means a malformed patch.
  if (!equivalences.Done() || !extra_data.Done()) {
    LOG(ERROR) << "Found trailing equivalence and extra_data";
    return false;
  }
  return true;
}

// Raw delta offsets index the concatenation of all copied bytes, so base is where the current
// equivalence starts in that space. With lengths 1000 and 50, offset 1003 skips the first copy
// (base 1000) and lands 3 bytes into the second. This must run after the copies, and because the
// walk only moves forward, deltas must come in increasing order.
bool AddRawDeltas(const ElementPatchReader& element,
                  MutableByteView new_element) {
  EquivalenceStream equivalences = element.GetEquivalenceStream();
  std::optional<Equivalence> eq = equivalences.Next();
  uint64_t base = 0;
  RawDeltaStream raw_deltas = element.GetRawDeltaStream();
  while (std::optional<RawDelta> delta = raw_deltas.Next()) {
    while (eq && base + eq->length <= delta->copy_offset) {
      base += eq->length;
      eq = equivalences.Next();
    }
    // A delta beyond the last copied byte runs out of equivalences.
    if (!eq) {
      LOG(ERROR) << "Error reading equivalences";
      return false;
    }
    // The addition wraps modulo 256.
    new_element[eq->dst_offset + (delta->copy_offset - base)] +=
        static_cast<uint8_t>(delta->diff);
  }
  if (!raw_deltas.Done()) {
    LOG(ERROR) << "Found trailing raw_delta";
    return false;
  }
  return true;
}

}  // namespace

// Each disassembler must cover exactly its element. Pools are handled in ascending tag order
// (std::map), and within a pool the types come in the old disassembler's order, each over the
// equivalences in patch order. One reference delta is read per reference in that same order, so
// deltas must have been written that way.
bool CorrectReferences(Disassembler& old_disassembler,
                       Disassembler& new_disassembler, ByteView old_element,
                       const ElementPatchReader& element,
                       MutableByteView new_element) {
  if (old_disassembler.size() != old_element.size() ||
      new_disassembler.size() != new_element.size()) {
    LOG(ERROR) << "Disassembler and element size mismatch";
    return false;
  }

  std::map<PoolTag, std::vector<ReferenceType>> pools;
  for (ReferenceType& type : old_disassembler.MakeReferenceTypes()) {
    pools[type.traits.pool_tag].push_back(std::move(type));
  }

  // Maps old offsets into the new element through the same equivalences.
  const OffsetProjector projector(element.GetEquivalenceStream(),
                                  static_cast<ImageOffset>(old_element.size()),
                                  static_cast<ImageOffset>(new_element.size()));
  const std::vector<ReferenceType> new_types =
      new_disassembler.MakeReferenceTypes();
  ReferenceDeltaStream reference_deltas = element.GetReferenceDeltaStream();

  for (const auto& [pool_tag, types] : pools) {
    // All old targets of this pool's types, moved to new offsets, plus the patch's extra targets
    // for the pool make up the table that reference deltas index.
    TargetTable targets;
    for (const ReferenceType& type : types) {
      std::unique_ptr<ReferenceReader> reader =
          type.MakeReader(old_disassembler);
      targets.AddFromReader(*reader);
    }
    targets.ProjectThrough(projector);
    ExtraTargetStream extra_targets = element.GetExtraTargetStream(pool_tag);
    targets.AddExtraTargets(extra_targets);
    if (!extra_targets.Done()) {
      LOG(ERROR) << "Found trailing extra_targets";
      return false;
    }

    for (const ReferenceType& type : types) {
      // A disassembler whose two lists disagree is a broken program, not
      // bad input.
      CHECK(type.traits.type_tag < new_types.size());
      // The writer comes from the new disassembler's type with the same tag and writes into
      // new_element.
      std::unique_ptr<ReferenceWriter> writer =
          new_types[type.traits.type_tag].MakeWriter(new_disassembler,
                                                     new_element);
      EquivalenceStream equivalences = element.GetEquivalenceStream();
      while (std::optional<Equivalence> eq = equivalences.Next()) {
        // Only references inside an equivalence's source range are corrected; bytes that came from
        // extra data stay as the patch gave them.
        std::unique_ptr<ReferenceReader> reader = type.MakeReader(
            old_disassembler, eq->src_offset, eq->src_offset + eq->length);
        while (std::optional<Reference> ref = reader->Next()) {
          const ImageOffset projected = projector.ProjectTarget(ref->target);
          const TargetKey expected = targets.NearestKey(projected);
          std::optional<int32_t> delta = reference_deltas.Next();
          if (!delta) {
            LOG(ERROR) << "Error reading reference_delta";
            return false;
          }
          // The delta picks a key relative to the key nearest the projected old target; a delta of
          // zero keeps that nearest key.
          const TargetKey key = expected + static_cast<uint32_t>(*delta);
          if (!targets.IsValidKey(key)) {
            LOG(ERROR) << "Invalid reference_delta";
            return false;
          }
          // The location moves with its copy: a reference at old 0x110, in a copy from 0x100 to
          // 0x300, is written at 0x310.
          writer->Put(Reference{ref->location - eq->src_offset + eq->dst_offset,
                                targets.TargetAt(key)});
        }
      }
    }
  }
  // Left-over deltas mean the patch holds more references than the old element's copied ranges
  // have.
  if (!reference_deltas.Done()) {
    LOG(ERROR) << "Found trailing ref_delta_source";
    return false;
  }
  return true;
}

bool ApplyElementPatch(ExecutableType exe_type, ByteView old_element,
                       const ElementPatchReader& element,
                       MutableByteView new_element) {
  // The bytes must be final before the new disassembler parses new_element.
  if (!CopyEquivalencesAndExtraData(old_element, element, new_element) ||
      !AddRawDeltas(element, new_element)) {
    return false;
  }
  // Both are made before either is tested.
  std::unique_ptr<Disassembler> old_disassembler =
      MakeDisassembler(old_element, exe_type);
  std::unique_ptr<Disassembler> new_disassembler =
      MakeDisassembler(new_element, exe_type);
  if (!old_disassembler || !new_disassembler) {
    LOG(ERROR) << "Failed to create Disassembler";
    return false;
  }
  return CorrectReferences(*old_disassembler, *new_disassembler, old_element,
                           element, new_element);
}

ZuccStatus ApplyImagePatch(ByteView old_image, const ZuccPatchReader& patch,
                           MutableByteView new_image) {
  // A size mismatch is the caller's error and stops the process.
  CHECK(new_image.size() == patch.new_size());
  if (!patch.CheckOldImage(old_image)) {
    LOG(ERROR) << "Invalid old_image.";
    return ZuccStatus::kInvalidOldImage;
  }
  for (const ElementPatchReader& element : patch.elements()) {
    const ImageRegion& old_region = element.old_element().region;
    const ImageRegion& new_region = element.new_element().region;
    if (!ApplyElementPatch(element.exe_type(),
                           old_image.sub(old_region.offset, old_region.size),
                           element,
                           new_image.sub(new_region.offset, new_region.size))) {
      // Elements already applied stay written in new_image; the run stops at the first element
      // that fails.
      return ZuccStatus::kFatal;
    }
  }
  // The whole output is checked once, after every element has been written.
  if (!patch.CheckNewImage(new_image)) {
    LOG(ERROR) << "Invalid new_image.";
    return ZuccStatus::kInvalidNewImage;
  }
  return ZuccStatus::kSuccess;
}

}  // namespace zucc
