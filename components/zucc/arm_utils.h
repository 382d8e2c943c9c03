#ifndef COMPONENTS_ZUCC_ARM_UTILS_H_
#define COMPONENTS_ZUCC_ARM_UTILS_H_

// Branch displacements of AArch32 (ARM and Thumb-2) and AArch64 code: for
// each encoding, how a displacement is read from and stored into an
// instruction and how a target follows from the instruction's address; the
// scanners that find branches in code; and the readers, writers and mixers
// of the ELF disassembler's branch references. A patch is made with the
// same rules, so an instruction accepted or refused differently changes
// which references exist.

#include <cstdint>
#include <memory>
#include <optional>

#include "components/zucc/abs32_utils.h"
#include "components/zucc/byte_view.h"
#include "components/zucc/disassembler.h"
#include "components/zucc/rel32_utils.h"
#include "components/zucc/rva_translator.h"

namespace zucc {

using ArmBranchEncoding = uint8_t;
namespace aarch32 {
inline constexpr ArmBranchEncoding kA24 = 0;
inline constexpr ArmBranchEncoding kT8 = 1;
inline constexpr ArmBranchEncoding kT11 = 2;
inline constexpr ArmBranchEncoding kT20 = 3;
inline constexpr ArmBranchEncoding kT24 = 4;
inline constexpr int kEncodingCount = 5;
}  // namespace aarch32
namespace aarch64 {
inline constexpr ArmBranchEncoding kImm14 = 0;
inline constexpr ArmBranchEncoding kImm19 = 1;
inline constexpr ArmBranchEncoding kImm26 = 2;
inline constexpr int kEncodingCount = 3;
}  // namespace aarch64

// How the code of an instruction sits in memory.
enum class ArmCodeForm {
  kWord,      // one little-endian u32
  kHalf,      // one little-endian u16
  kHalfPair,  // (first halfword << 16) | second halfword
};

// The stateless operations of one encoding. A decode answers the target
// alignment (4 ARM/AArch64, 2 Thumb) or 0 when the code is not of the
// encoding; refused encodes and writes leave the code as it was.
struct ArmBranchCodec {
  uint32_t (*DecodeDisp)(uint32_t code, int32_t* disp);
  bool (*EncodeDisp)(int32_t disp, uint32_t* code);
  bool (*ReadTarget)(Rva instr, uint32_t code, Rva* target);
  bool (*WriteTarget)(Rva instr, Rva target, uint32_t* code);
  ArmCodeForm form;
  uint32_t width;  // bytes of the instruction
};

const ArmBranchCodec& GetAArch32Codec(ArmBranchEncoding encoding);
const ArmBranchCodec& GetAArch64Codec(ArmBranchEncoding encoding);

// Reads or stores a code; false when it does not fit in the image.
bool FetchArmCode(ByteView image, ImageOffset offset, ArmCodeForm form,
                  uint32_t* code);
bool StoreArmCode(MutableByteView image, ImageOffset offset, ArmCodeForm form,
                  uint32_t code);

struct ArmRel32Candidate {
  ImageOffset location = kInvalidImageOffset;  // the instruction's first byte
  Rva target = kInvalidRva;
  ArmBranchEncoding encoding = 0xFF;
};

// Scanning resumes right after each instruction examined, kept or not.
class Rel32ScannerAArch32 : public Rel32Scanner {
 public:
  enum class Mode { kArm, kThumb2 };
  Rel32ScannerAArch32(ByteView image, const RvaTranslator& translator,
                      Mode mode)
      : Rel32Scanner(image, translator), mode_(mode) {}
  const ArmRel32Candidate& candidate() const { return candidate_; }

 protected:
  ScanResult ScanFrom(ByteView region) override;

 private:
  ScanResult ScanArm(ByteView region);
  ScanResult ScanThumb2(ByteView region);

  Mode mode_;
  ArmRel32Candidate candidate_;
};

class Rel32ScannerAArch64 : public Rel32Scanner {
 public:
  using Rel32Scanner::Rel32Scanner;
  const ArmRel32Candidate& candidate() const { return candidate_; }

 protected:
  ScanResult ScanFrom(ByteView region) override;

 private:
  ArmRel32Candidate candidate_;
};

class ArmRel32Reader : public ReferenceReader {
 public:
  ArmRel32Reader(const ArmBranchCodec& codec, const RvaTranslator& translator,
                 ByteView image, const OffsetList& locations, ImageOffset lower,
                 ImageOffset upper);
  std::optional<Reference> Next() override;

 private:
  const ArmBranchCodec& codec_;
  ByteView image_;
  OffsetToRvaLookup location_lookup_;
  RvaToOffsetLookup target_lookup_;
  OffsetList::const_iterator current_;
  OffsetList::const_iterator end_;
  ImageOffset upper_;
};

// Writes only where the whole instruction lies in the image.
class ArmRel32Writer : public ReferenceWriter {
 public:
  ArmRel32Writer(const ArmBranchCodec& codec, MutableByteView image,
                 const RvaTranslator& translator)
      : codec_(codec), image_(image), lookup_(translator) {}
  void Put(Reference reference) override;

 private:
  const ArmBranchCodec& codec_;
  MutableByteView image_;
  OffsetToRvaLookup lookup_;
};

// Decodes the source instruction's displacement and stores it into the
// destination instruction; the destination changes only on success.
bool CopyArmDisp(const ArmBranchCodec& codec, ByteView src,
                 ImageOffset src_offset, MutableByteView dst,
                 ImageOffset dst_offset);

// Logs the first ten mix failures of the process.
void ReportMixFailure(ArmBranchEncoding encoding);

class ArmRel32Mixer : public ReferenceMixer {
 public:
  ArmRel32Mixer(const ArmBranchCodec& codec, ArmBranchEncoding encoding,
                ByteView old_image, ByteView new_image)
      : codec_(codec),
        encoding_(encoding),
        old_image_(old_image),
        new_image_(new_image) {}
  ByteView Mix(ImageOffset old_offset, ImageOffset new_offset) override;

 private:
  const ArmBranchCodec& codec_;
  ArmBranchEncoding encoding_;
  ByteView old_image_;
  ByteView new_image_;
  uint8_t buffer_[4] = {};
};

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_ARM_UTILS_H_
