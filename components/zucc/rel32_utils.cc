/*
 * Finds rel32 displacements and converts them. The scanner keeps the region left to scan. Next
 * asks the concrete ScanFrom for the first opcode match, moves the region's start to one byte past
 * that opcode, and saves the point after the displacement for Accept to use. The X86 and X64
 * scanners record each match as a candidate. A candidate's target is the RVA just past its 4
 * displacement bytes plus the displacement. The reader and writer turn stored displacements into
 * target offsets and back through the RVA translator.
 */
#include "components/zucc/rel32_utils.h"

#include <algorithm>
#include <cstring>

namespace zucc {

namespace {

// Copies the bytes in host byte order, so p need not be aligned.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

bool Rel32Scanner::Next() {
  const ScanResult result = ScanFrom(region_);
  // When nothing matches, the region is emptied at its end, so later calls also return false.
  if (!result.reject) {
    region_ = ByteView(region_.end(), 0);
    return false;
  }
  region_ = ByteView(result.reject,
                     static_cast<size_t>(region_.end() - result.reject));
  accept_ = result.accept;
  return true;
}

Rel32Scanner::ScanResult Rel32ScannerX86::MakeCandidate(
    const uint8_t* p, uint32_t opcode_size, bool can_point_outside_section) {
  const uint8_t* displacement = p + opcode_size;
  candidate_.location = OffsetOf(displacement);
  candidate_.target =
      location_lookup_.Convert(candidate_.location) + 4 + ReadU32(displacement);
  candidate_.can_point_outside_section = can_point_outside_section;
  return {p + 1, displacement + 4};
}

Rel32Scanner::ScanResult Rel32ScannerX86::ScanFrom(ByteView region) {
  for (const uint8_t* p = region.begin(); p < region.end(); ++p) {
    const size_t left = region.end() - p;
    // The left checks keep the whole displacement inside the region: an E8 or E9 needs 5 bytes and
    // a 0F 8x jump needs 6.
    if (left >= 5 && (p[0] == 0xE8 || p[0] == 0xE9)) {
      return MakeCandidate(p, 1, false);
    }
    if (left >= 6 && p[0] == 0x0F && (p[1] & 0xF0) == 0x80) {
      return MakeCandidate(p, 2, false);
    }
  }
  return {};
}

Rel32Scanner::ScanResult Rel32ScannerX64::ScanFrom(ByteView region) {
  for (const uint8_t* p = region.begin(); p < region.end(); ++p) {
    const size_t left = region.end() - p;
    if (left >= 5 && (p[0] == 0xE8 || p[0] == 0xE9)) {
      return MakeCandidate(p, 1, false);
    }
    if (left < 6) continue;
    if (p[0] == 0x0F && (p[1] & 0xF0) == 0x80) {
      return MakeCandidate(p, 2, false);
    }
    if (p[0] == 0xFF && (p[1] == 0x15 || p[1] == 0x25)) {
      return MakeCandidate(p, 2, true);
    }
    if ((p[0] == 0x89 || p[0] == 0x8B || p[0] == 0x8D) &&
        (p[1] & 0xC7) == 0x05) {
      return MakeCandidate(p, 2, true);
    }
  }
  return {};
}

Rel32Reader::Rel32Reader(ByteView image, ImageOffset lower, ImageOffset upper,
                         const OffsetList& locations,
                         const RvaTranslator& translator)
    : image_(image),
      target_lookup_(translator),
      location_lookup_(translator),
      upper_(upper) {
  CHECK(lower <= upper);
  current_ = std::lower_bound(locations.begin(), locations.end(), lower);
  end_ = locations.end();
}

std::optional<Reference> Rel32Reader::Next() {
  // Locations are sorted, so the first one at or past upper ends the walk.
  if (current_ == end_ || *current_ >= upper_) return std::nullopt;
  const ImageOffset location = *current_++;
  // Listed locations come from a scan of this image and hold 4 bytes.
  CHECK(image_.covers(location, 4));
  const Rva target = location_lookup_.Convert(location) + 4 +
                     ReadU32(image_.data() + location);
  return Reference{location, target_lookup_.Convert(target)};
}

void Rel32Writer::Put(Reference reference) {
  if (!image_.covers(reference.location, 4)) return;
  const Rva target = target_lookup_.Convert(reference.target);
  const Rva location = location_lookup_.Convert(reference.location);
  const uint32_t displacement = target - (location + 4);
  std::memcpy(image_.data() + reference.location, &displacement, 4);
}

}  // namespace zucc
