#ifndef COMPONENTS_ZUCC_REL32_UTILS_H_
#define COMPONENTS_ZUCC_REL32_UTILS_H_

// Relative ("rel32") references: a signed displacement inside an
// instruction, found by scanning code bytes for opcodes that take one,
// without regard to instruction boundaries. The caller judges each
// candidate and calls Accept for those it keeps; a refused candidate lets
// scanning resume one byte after its first byte.

#include <cstdint>
#include <optional>

#include "components/zucc/abs32_utils.h"
#include "components/zucc/byte_view.h"
#include "components/zucc/disassembler.h"
#include "components/zucc/image_types.h"
#include "components/zucc/rva_translator.h"

namespace zucc {

class Rel32Scanner {
 public:
  Rel32Scanner(ByteView image, const RvaTranslator& translator)
      : image_(image), location_lookup_(translator) {}
  virtual ~Rel32Scanner() = default;

  // `region` must be a sub-view of the image.
  void Begin(ByteView region) {
    region_ = region;
    accept_ = region.data();
  }
  // Finds the next candidate; the concrete scanner then holds it.
  bool Next();
  // Keeps the last candidate: scanning resumes behind it.
  void Accept() {
    region_ = ByteView(accept_, static_cast<size_t>(region_.end() - accept_));
  }

 protected:
  struct ScanResult {
    const uint8_t* reject = nullptr;  // null: nothing found
    const uint8_t* accept = nullptr;
  };
  virtual ScanResult ScanFrom(ByteView region) = 0;

  ImageOffset OffsetOf(const uint8_t* p) const {
    return static_cast<ImageOffset>(p - image_.data());
  }

  ByteView image_;
  OffsetToRvaLookup location_lookup_;

 private:
  ByteView region_;
  const uint8_t* accept_ = nullptr;
};

struct Rel32Candidate {
  ImageOffset location = 0;
  Rva target = 0;
  bool can_point_outside_section = false;
};

class Rel32ScannerX86 : public Rel32Scanner {
 public:
  using Rel32Scanner::Rel32Scanner;
  const Rel32Candidate& candidate() const { return candidate_; }

 protected:
  ScanResult ScanFrom(ByteView region) override;
  ScanResult MakeCandidate(const uint8_t* p, uint32_t opcode_size,
                           bool can_point_outside_section);

  Rel32Candidate candidate_;
};

class Rel32ScannerX64 : public Rel32ScannerX86 {
 public:
  using Rel32ScannerX86::Rel32ScannerX86;

 protected:
  ScanResult ScanFrom(ByteView region) override;
};

// Reads the listed rel32 locations in [lower, upper).
class Rel32Reader : public ReferenceReader {
 public:
  Rel32Reader(ByteView image, ImageOffset lower, ImageOffset upper,
              const OffsetList& locations, const RvaTranslator& translator);
  std::optional<Reference> Next() override;

 private:
  ByteView image_;
  RvaToOffsetLookup target_lookup_;
  OffsetToRvaLookup location_lookup_;
  ImageOffset upper_;
  OffsetList::const_iterator current_;
  OffsetList::const_iterator end_;
};

// Writes only where the 4 displacement bytes fit in the image: an
// equivalence that cuts a body hands it locations near the image's end.
class Rel32Writer : public ReferenceWriter {
 public:
  Rel32Writer(MutableByteView image, const RvaTranslator& translator)
      : image_(image),
        target_lookup_(translator),
        location_lookup_(translator) {}
  void Put(Reference reference) override;

 private:
  MutableByteView image_;
  OffsetToRvaLookup target_lookup_;
  OffsetToRvaLookup location_lookup_;
};

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_REL32_UTILS_H_
