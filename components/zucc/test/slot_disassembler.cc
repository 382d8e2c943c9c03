/*
 * Implements the slot format. The reader walks 8-byte-aligned slots from the lower bound and
 * reports each slot's first four bytes as its target. The writer puts a target back at its
 * location and skips any location where four bytes do not fit.
 */
#include "components/zucc/test/slot_disassembler.h"

#include <cstring>
#include <memory>

namespace zucc::test {

namespace {

class SlotReader : public ReferenceReader {
 public:
  SlotReader(ByteView image, ImageOffset lower, ImageOffset upper)
      : image_(image), next_((uint64_t{lower} + 7) / 8 * 8), upper_(upper) {}
  std::optional<Reference> Next() override {
    // Stops at upper, or where a slot's four bytes would run past the image end.
    if (next_ >= upper_ || next_ + 4 > image_.size()) return std::nullopt;
    uint32_t target;
    std::memcpy(&target, image_.data() + next_, 4);
    const Reference ref{static_cast<ImageOffset>(next_), target};
    next_ += 8;
    return ref;
  }

 private:
  ByteView image_;
  uint64_t next_;
  uint64_t upper_;
};

class SlotWriter : public ReferenceWriter {
 public:
  explicit SlotWriter(MutableByteView image) : image_(image) {}
  // A reference copied to the element's last bytes may not fit: writers
  // bound what they write, whatever the patch says.
  void Put(Reference ref) override {
    if (!image_.covers(ref.location, 4)) return;
    std::memcpy(image_.data() + ref.location, &ref.target, 4);
  }

 private:
  MutableByteView image_;
};

}  // namespace

std::vector<ReferenceType> SlotDisassembler::MakeReferenceTypes() const {
  ReferenceType type;
  type.traits = {4, 0, 0};
  type.reader_factory = [](Disassembler& d, ImageOffset lower,
                           ImageOffset upper) {
    return std::unique_ptr<ReferenceReader>(
        new SlotReader(d.image(), lower, upper));
  };
  type.writer_factory = [](Disassembler&, MutableByteView image) {
    return std::unique_ptr<ReferenceWriter>(new SlotWriter(image));
  };
  return {type};
}

// Only keeps the view, and any bytes are accepted, so parsing always succeeds.
bool SlotDisassembler::Parse(ByteView image) {
  image_ = image;
  return true;
}

std::vector<uint8_t> MakeSlots(const std::vector<uint32_t>& targets) {
  // Eight bytes per target: {16, 0} gives 16 bytes with targets at offsets 0 and 8.
  std::vector<uint8_t> image(targets.size() * 8, 0x5A);
  for (size_t i = 0; i < targets.size(); ++i) {
    std::memcpy(image.data() + i * 8, &targets[i], 4);
  }
  return image;
}

}  // namespace zucc::test
