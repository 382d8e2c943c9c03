/*
 * Reads, checks and writes absolute addresses stored in an executable image, and walks a sorted
 * list of their offsets. AbsAddress converts a 4- or 8-byte value to and from an RVA against the
 * image base. Abs32LocationWalker yields the locations in a range whose values map to valid RVAs;
 * Abs32Reader turns those into references, and Abs32Writer stores references back. The Drop
 * functions prune the list in place, and Abs32GapWalker yields the stretches of a region that no
 * address body covers.
 */
#include "components/zucc/abs32_utils.h"

#include <algorithm>
#include <cstring>

namespace zucc {

bool AbsAddress::Load(ImageOffset offset, ByteView image) {
  if (!image.covers(offset, size_)) return false;
  if (size_ == kAddressSize4) {
    uint32_t v;
    std::memcpy(&v, image.data() + offset, 4);
    value_ = v;
  } else {
    std::memcpy(&value_, image.data() + offset, 8);
  }
  return true;
}

Rva AbsAddress::ToRva() const {
  // A value below the base, or one at or past kRvaBound, is invalid. With base 0x400000, the value
  // 0x401000 gives RVA 0x1000.
  if (value_ < image_base_) return kInvalidRva;
  const uint64_t rva = value_ - image_base_;
  return rva >= kRvaBound ? kInvalidRva : static_cast<Rva>(rva);
}

bool AbsAddress::SetFromRva(Rva rva) {
  if (rva >= kRvaBound) return false;
  uint64_t v = image_base_ + rva;
  // A 4-byte address wraps at 32 bits, and a wrapped value lies below the base and is refused. For
  // example, base 0xFFFF0000 plus RVA 0x20000 masks to 0x10000.
  if (size_ == kAddressSize4) v &= 0xFFFFFFFFu;
  if (v < image_base_) return false;
  value_ = v;
  return true;
}

bool AbsAddress::Store(ImageOffset offset, MutableByteView image) const {
  if (!image.covers(offset, size_)) return false;
  if (size_ == kAddressSize4) {
    const uint32_t v = static_cast<uint32_t>(value_);
    std::memcpy(image.data() + offset, &v, 4);
  } else {
    std::memcpy(image.data() + offset, &value_, 8);
  }
  return true;
}

Abs32LocationWalker::Abs32LocationWalker(ByteView image, AbsAddress address,
                                         const OffsetList& locations,
                                         ImageOffset lower, ImageOffset upper)
    : image_(image), address_(address) {
  CHECK(lower <= upper);
  // locations must be sorted; the walked range is the offsets in [lower, upper).
  current_ = std::lower_bound(locations.begin(), locations.end(), lower);
  end_ = std::lower_bound(current_, locations.end(), upper);
}

std::optional<std::pair<ImageOffset, Rva>> Abs32LocationWalker::Next() {
  for (; current_ != end_; ++current_) {
    const ImageOffset location = *current_;
    if (!address_.Load(location, image_)) continue;
    const Rva rva = address_.ToRva();
    if (rva == kInvalidRva) continue;
    // Advanced here because returning skips the loop's increment; without it the next call would
    // return the same location again.
    ++current_;
    return std::make_pair(location, rva);
  }
  return std::nullopt;
}

std::optional<Reference> Abs32Reader::Next() {
  while (auto pair = walker_.Next()) {
    const ImageOffset target = target_lookup_.Convert(pair->second);
    if (target == kInvalidImageOffset) continue;
    return Reference{pair->first, target};
  }
  return std::nullopt;
}

void Abs32Writer::Put(Reference reference) {
  const Rva rva = target_lookup_.Convert(reference.target);
  if (rva == kInvalidRva) return;
  // A failed SetFromRva keeps the last value formed; that value is what the
  // patch was made against.
  address_.SetFromRva(rva);
  address_.Store(reference.location, image_);
}

size_t DropUntranslatableAbs32(ByteView image, AbsAddress address,
                               const RvaTranslator& translator,
                               OffsetList& locations) {
  Abs32Reader reader(
      Abs32LocationWalker(image, address, locations, 0,
                          static_cast<ImageOffset>(image.size())),
      translator);
  size_t written = 0;
  while (auto ref = reader.Next()) locations[written++] = ref->location;
  const size_t removed = locations.size() - written;
  locations.resize(written);
  return removed;
}

size_t DropOverlappingAbs32(uint32_t width, OffsetList& locations) {
  if (locations.size() < 2) return 0;
  size_t kept = 1;
  for (size_t i = 1; i < locations.size(); ++i) {
    // Compared in 64 bits so that location plus width cannot wrap. With width 4, the list 0, 2, 4,
    // 9 keeps 0, 4 and 9 and removes one.
    if (static_cast<uint64_t>(locations[i]) >=
        static_cast<uint64_t>(locations[kept - 1]) + width) {
      locations[kept++] = locations[i];
    }
  }
  const size_t removed = locations.size() - kept;
  locations.resize(kept);
  return removed;
}

Abs32GapWalker::Abs32GapWalker(ByteView image, ByteView region,
                               const OffsetList& locations, uint32_t width)
    : image_(image), width_(width) {
  CHECK(region.data() >= image.data() && region.end() <= image.end());
  const uint64_t region_start = region.data() - image.data();
  region_end_ = region_start + region.size();
  gap_start_ = region_start;
  current_ = std::lower_bound(locations.begin(), locations.end(),
                              static_cast<ImageOffset>(region_start));
  end_ = locations.end();
  // A body straddling the region's start is excluded.
  if (current_ != locations.begin()) {
    gap_start_ = std::max<uint64_t>(
        region_start, static_cast<uint64_t>(*(current_ - 1)) + width);
  }
}

bool Abs32GapWalker::Next() {
  // With region [0, 20), locations 4 and 12 and width 4, successive calls give [0, 4), then [8,
  // 12), then the tail [16, 20).
  while (current_ != end_ && *current_ < region_end_) {
    const uint64_t location = std::max<uint64_t>(*current_, gap_start_);
    const uint64_t begin = gap_start_;
    gap_start_ = static_cast<uint64_t>(*current_) + width_;
    ++current_;
    if (location > begin) {
      gap_ = image_.sub(begin, location - begin);
      return true;
    }
  }
  // A body running past the region's end leaves gap_start_ beyond it, so no tail gap is made.
  if (gap_start_ < region_end_) {
    gap_ = image_.sub(gap_start_, region_end_ - gap_start_);
    gap_start_ = region_end_;
    return true;
  }
  return false;
}

}  // namespace zucc
