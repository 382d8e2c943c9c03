/*
 * Implements per-encoding branch codecs for AArch32 and AArch64 as plain functions gathered into
 * constant tables indexed by the aarch32 and aarch64 encoding constants, plus the scanners,
 * reader, writer and mixer built on them. Each Decode extracts a signed byte displacement and
 * answers an alignment; each Encode checks range and multiple and rewrites only the displacement
 * bits. ReadTargetT and WriteTargetT turn displacements into absolute targets by adding a
 * per-architecture PC offset. Scanners leave each branch found in candidate_, the reader
 * re-decodes listed locations, the writer re-encodes them, and the mixer copies an old
 * displacement into a new instruction, falling back to the new bytes with a warning capped at ten
 * per process.
 */
#include "components/zucc/arm_utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/logging.h"

namespace zucc {

namespace {

// Treats bit bits-1 of value as the sign; value must be zero above it. E.g. bits 9, value 0x1FE:
// 0x1FE ^ 0x100 = 0xFE, and 0xFE - 0x100 wraps to -2.
int32_t SignExtend(uint32_t value, int bits) {
  const uint32_t sign = 1u << (bits - 1);
  return static_cast<int32_t>((value ^ sign) - sign);
}

bool InRange(int32_t disp, int32_t lo, int32_t hi, int32_t multiple) {
  // Both bounds are inclusive; with C++ remainder a negative disp such as -2 leaves -2 for
  // multiple 4, so it is refused just like +2.
  return disp >= lo && disp <= hi && disp % multiple == 0;
}

uint32_t Bit(uint32_t v, int n) { return (v >> n) & 1u; }

// ---- AArch32 ----

uint32_t DecodeA24(uint32_t code, int32_t* disp) {
  // Bits 27..25 equal 101 for B, BL and BLX; any other code answers 0 and leaves disp untouched.
  if ((code & 0x0E000000) != 0x0A000000) return 0;
  // imm24 counts words; shifting by 2 gives a 26-bit byte displacement, then sign-extended.
  int32_t d = SignExtend((code & 0x00FFFFFF) << 2, 26);
  if ((code >> 28) == 0xF) {  // BLX: H is displacement bit 1
    *disp = d | static_cast<int32_t>(Bit(code, 24) << 1);
    return 2;
  }
  *disp = d;
  return 4;
}

bool EncodeA24(int32_t disp, uint32_t* code) {
  if ((*code & 0x0E000000) != 0x0A000000) return false;
  const bool blx = (*code >> 28) == 0xF;
  if (!InRange(disp, -0x2000000, 0x1FFFFFF, blx ? 2 : 4)) return false;
  const uint32_t u = static_cast<uint32_t>(disp);
  // The top byte (condition, the 101 pattern and bit 24) is kept while imm24 takes the
  // displacement in words.
  uint32_t c = (*code & 0xFF000000) | ((u >> 2) & 0x00FFFFFF);
  // For BLX bit 24 carries displacement bit 1, so +2 leaves imm24 at 0 and sets it: 0xFA000000
  // becomes 0xFB000000.
  if (blx) c = (c & ~(1u << 24)) | (Bit(u, 1) << 24);
  *code = c;
  return true;
}

uint32_t DecodeT8(uint32_t code, int32_t* disp) {
  // A condition field of 0xF is refused while 0xE is accepted; imm8 counts halfwords.
  if ((code & 0xF000) != 0xD000 || ((code >> 8) & 0xF) == 0xF) return 0;
  *disp = SignExtend((code & 0xFF) << 1, 9);
  return 2;
}

bool EncodeT8(int32_t disp, uint32_t* code) {
  int32_t unused;
  // Reusing DecodeT8 keeps encode and decode agreeing on which codes qualify.
  if (!DecodeT8(*code, &unused) || !InRange(disp, -0x100, 0xFF, 2)) {
    return false;
  }
  *code = (*code & 0xFF00) | ((static_cast<uint32_t>(disp) >> 1) & 0xFF);
  return true;
}

uint32_t DecodeT11(uint32_t code, int32_t* disp) {
  // A top five bits of 11100 mark the unconditional 16-bit branch; imm11 counts halfwords.
  if ((code & 0xF800) != 0xE000) return 0;
  *disp = SignExtend((code & 0x7FF) << 1, 12);
  return 2;
}

bool EncodeT11(int32_t disp, uint32_t* code) {
  if ((*code & 0xF800) != 0xE000 || !InRange(disp, -0x800, 0x7FF, 2)) {
    return false;
  }
  *code = (*code & 0xF800) | ((static_cast<uint32_t>(disp) >> 1) & 0x7FF);
  return true;
}

bool IsT20(uint32_t code) {
  // Needs the 11110 prefix in the first halfword and, in the second, bit 15 set with bits 14 and
  // 12 clear; a condition field of 0xF is excluded.
  return (code & 0xF800D000) == 0xF0008000 && ((code >> 22) & 0xF) != 0xF;
}

uint32_t DecodeT20(uint32_t code, int32_t* disp) {
  if (!IsT20(code)) return 0;
  // Reassembles S, J2, J1, imm6 and imm11 into a 21-bit byte displacement; J2 (bit 11) supplies
  // bit 19 and J1 (bit 13) bit 18.
  const uint32_t u = (Bit(code, 26) << 20) | (Bit(code, 11) << 19) |
                     (Bit(code, 13) << 18) | (((code >> 16) & 0x3F) << 12) |
                     ((code & 0x7FF) << 1);
  *disp = SignExtend(u, 21);
  return 2;
}

bool EncodeT20(int32_t disp, uint32_t* code) {
  if (!IsT20(*code) || !InRange(disp, -0x100000, 0xFFFFF, 2)) return false;
  const uint32_t u = static_cast<uint32_t>(disp);
  // Clears exactly the fields DecodeT20 reads, so condition and opcode bits survive the rewrite.
  constexpr uint32_t kFields =
      (1u << 26) | (1u << 13) | (1u << 11) | (0x3Fu << 16) | 0x7FFu;
  *code = (*code & ~kFields) | (Bit(u, 20) << 26) | (Bit(u, 19) << 11) |
          (Bit(u, 18) << 13) | (((u >> 12) & 0x3F) << 16) | ((u >> 1) & 0x7FF);
  return true;
}

bool IsT24BranchOrLink(uint32_t code) {
  // Second-halfword bits 15 and 12 set with bit 14 free covers both the B (0xF000B800) and BL
  // (0xF000F800) forms.
  return (code & 0xF8009000) == 0xF0009000;
}
// Bits 15 and 14 set with bit 12 clear is BLX, whose target is word-aligned.
bool IsT24Exchange(uint32_t code) { return (code & 0xF800D000) == 0xF000C000; }

uint32_t DecodeT24(uint32_t code, int32_t* disp) {
  uint32_t alignment;
  if (IsT24BranchOrLink(code)) {
    alignment = 2;
  } else if (IsT24Exchange(code) && (code & 1) == 0) {
    alignment = 4;
  } else {
    return 0;
  }
  const uint32_t s = Bit(code, 26);
  // I1 and I2 are J1 and J2 inverted relative to S: with S = 0 and J1 = J2 = 1 both become 0, so
  // 0xF000F800 gives displacement 0.
  const uint32_t i1 = 1 ^ (Bit(code, 13) ^ s);
  const uint32_t i2 = 1 ^ (Bit(code, 11) ^ s);
  const uint32_t u = (s << 24) | (i1 << 23) | (i2 << 22) |
                     (((code >> 16) & 0x3FF) << 12) | ((code & 0x7FF) << 1);
  *disp = SignExtend(u, 25);
  return alignment;
}

bool EncodeT24(int32_t disp, uint32_t* code) {
  int32_t multiple;
  if (IsT24BranchOrLink(*code)) {
    multiple = 2;
  } else if (IsT24Exchange(*code)) {  // whatever H; the write clears it
    multiple = 4;
  } else {
    return false;
  }
  if (!InRange(disp, -0x1000000, 0xFFFFFF, multiple)) return false;
  const uint32_t u = static_cast<uint32_t>(disp);
  const uint32_t s = Bit(u, 24);
  // The inverse mapping: for the maximum 0xFFFFFE, S = 0 and bits 23 and 22 are 1, so J1 = J2 = 0
  // and the BL base 0xF000F800 becomes 0xF3FFD7FF.
  const uint32_t j1 = 1 ^ (Bit(u, 23) ^ s);
  const uint32_t j2 = 1 ^ (Bit(u, 22) ^ s);
  constexpr uint32_t kFields =
      (1u << 26) | (0x3FFu << 16) | (1u << 13) | (1u << 11) | 0x7FFu;
  *code = (*code & ~kFields) | (s << 26) | (((u >> 12) & 0x3FF) << 16) |
          (j1 << 13) | (j2 << 11) | ((u >> 1) & 0x7FF);
  return true;
}

// ---- AArch64 ----

uint32_t DecodeImm14(uint32_t code, int32_t* disp) {
  // Matches codes whose bits 30..25 are 011011, whatever bits 31 and 24 hold; the 14-bit field at
  // bits 5..18 counts words.
  if ((code & 0x7E000000) != 0x36000000) return 0;
  *disp = SignExtend(((code >> 5) & 0x3FFF) << 2, 16);
  return 4;
}

bool EncodeImm14(int32_t disp, uint32_t* code) {
  if ((*code & 0x7E000000) != 0x36000000 ||
      !InRange(disp, -0x8000, 0x7FFF, 4)) {
    return false;
  }
  *code = (*code & ~(0x3FFFu << 5)) |
          (((static_cast<uint32_t>(disp) >> 2) & 0x3FFF) << 5);
  return true;
}

bool IsImm19(uint32_t code) {
  // Either the conditional form with bit 4 clear, or the compare-and-branch form with bits 31 and
  // 24 free; both keep imm19 at bits 5..23.
  return (code & 0xFF000010) == 0x54000000 || (code & 0x7E000000) == 0x34000000;
}

uint32_t DecodeImm19(uint32_t code, int32_t* disp) {
  if (!IsImm19(code)) return 0;
  *disp = SignExtend(((code >> 5) & 0x7FFFF) << 2, 21);
  return 4;
}

bool EncodeImm19(int32_t disp, uint32_t* code) {
  if (!IsImm19(*code) || !InRange(disp, -0x100000, 0xFFFFF, 4)) return false;
  *code = (*code & ~(0x7FFFFu << 5)) |
          (((static_cast<uint32_t>(disp) >> 2) & 0x7FFFF) << 5);
  return true;
}

uint32_t DecodeImm26(uint32_t code, int32_t* disp) {
  // Bits 30..26 equal 00101; bit 31 is free, tells B from BL and is kept by EncodeImm26.
  if ((code & 0x7C000000) != 0x14000000) return 0;
  *disp = SignExtend((code & 0x3FFFFFF) << 2, 28);
  return 4;
}

bool EncodeImm26(int32_t disp, uint32_t* code) {
  if ((*code & 0x7C000000) != 0x14000000 ||
      !InRange(disp, -0x8000000, 0x7FFFFFF, 4)) {
    return false;
  }
  *code =
      (*code & 0xFC000000) | ((static_cast<uint32_t>(disp) >> 2) & 0x3FFFFFF);
  return true;
}

// Targets from addresses, shared by every encoding.
template <uint32_t (*Decode)(uint32_t, int32_t*), uint32_t kInstrAlign,
          uint32_t kPcOffset>
bool ReadTargetT(Rva instr, uint32_t code, Rva* target) {
  // A misaligned instruction address is refused before decoding, and target is written only on
  // success.
  if (instr % kInstrAlign != 0) return false;
  int32_t disp;
  const uint32_t alignment = Decode(code, &disp);
  if (!alignment) return false;
  *target =
      (instr + kPcOffset + static_cast<uint32_t>(disp)) & ~(alignment - 1);
  return true;
}

template <uint32_t (*Decode)(uint32_t, int32_t*),
          bool (*Encode)(int32_t, uint32_t*), uint32_t kInstrAlign,
          uint32_t kPcOffset>
bool WriteTargetT(Rva instr, Rva target, uint32_t* code) {
  if (instr % kInstrAlign != 0) return false;
  int32_t unused;
  const uint32_t alignment = Decode(*code, &unused);
  // A target the current code cannot reach on its alignment is refused, e.g. a B (alignment 4) to
  // 0x100A, while a BLX accepts it.
  if (!alignment || target % alignment != 0) return false;
  // Aligning the PC down before subtracting matches the masking in ReadTargetT, so an encoded code
  // reads back the same aligned target; target - pc wraps to a negative int32 for backward
  // branches.
  const uint32_t pc = (instr + kPcOffset) & ~(alignment - 1);
  return Encode(static_cast<int32_t>(target - pc), code);
}

template <uint32_t (*D)(uint32_t, int32_t*), bool (*E)(int32_t, uint32_t*),
          uint32_t kAlign, uint32_t kPc, ArmCodeForm kForm>
constexpr ArmBranchCodec MakeCodec() {
  // width is 2 only for the single-halfword form; word and halfword-pair codes both span 4 bytes.
  return {D,
          E,
          &ReadTargetT<D, kAlign, kPc>,
          &WriteTargetT<D, E, kAlign, kPc>,
          kForm,
          kForm == ArmCodeForm::kHalf ? 2u : 4u};
}

// Row order must follow the aarch32 constants, since GetAArch32Codec indexes by them; ARM uses a
// PC 8 bytes ahead on word-aligned instructions, Thumb 4 bytes ahead on halfword alignment.
constexpr ArmBranchCodec kAArch32Codecs[] = {
    MakeCodec<DecodeA24, EncodeA24, 4, 8, ArmCodeForm::kWord>(),
    MakeCodec<DecodeT8, EncodeT8, 2, 4, ArmCodeForm::kHalf>(),
    MakeCodec<DecodeT11, EncodeT11, 2, 4, ArmCodeForm::kHalf>(),
    MakeCodec<DecodeT20, EncodeT20, 2, 4, ArmCodeForm::kHalfPair>(),
    MakeCodec<DecodeT24, EncodeT24, 2, 4, ArmCodeForm::kHalfPair>(),
};

// AArch64 branches count from the instruction itself, hence a PC offset of 0; row order follows
// the aarch64 constants.
constexpr ArmBranchCodec kAArch64Codecs[] = {
    MakeCodec<DecodeImm14, EncodeImm14, 4, 0, ArmCodeForm::kWord>(),
    MakeCodec<DecodeImm19, EncodeImm19, 4, 0, ArmCodeForm::kWord>(),
    MakeCodec<DecodeImm26, EncodeImm26, 4, 0, ArmCodeForm::kWord>(),
};

// Process-wide count of mix-failure warnings still allowed; ReportMixFailure decrements it.
int g_mix_failure_budget = 10;

// memcpy reads from any address, so halfwords at any offset can be loaded.
uint16_t Read16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

const ArmBranchCodec& GetAArch32Codec(ArmBranchEncoding encoding) {
  // An out-of-range encoding stops the process instead of indexing past the table.
  CHECK(encoding < aarch32::kEncodingCount);
  return kAArch32Codecs[encoding];
}

const ArmBranchCodec& GetAArch64Codec(ArmBranchEncoding encoding) {
  CHECK(encoding < aarch64::kEncodingCount);
  return kAArch64Codecs[encoding];
}

bool FetchArmCode(ByteView image, ImageOffset offset, ArmCodeForm form,
                  uint32_t* code) {
  // The width check comes before any read, so a code straddling the image end is refused rather
  // than partly read.
  const uint32_t width = form == ArmCodeForm::kHalf ? 2 : 4;
  if (!image.covers(offset, width)) return false;
  const uint8_t* p = image.data() + offset;
  switch (form) {
    case ArmCodeForm::kWord:
      std::memcpy(code, p, 4);
      break;
    case ArmCodeForm::kHalf:
      *code = Read16(p);
      break;
    case ArmCodeForm::kHalfPair:
      *code = (static_cast<uint32_t>(Read16(p)) << 16) | Read16(p + 2);
      break;
  }
  return true;
}

bool StoreArmCode(MutableByteView image, ImageOffset offset, ArmCodeForm form,
                  uint32_t code) {
  const uint32_t width = form == ArmCodeForm::kHalf ? 2 : 4;
  if (!image.covers(offset, width)) return false;
  uint8_t* p = image.data() + offset;
  switch (form) {
    case ArmCodeForm::kWord:
      std::memcpy(p, &code, 4);
      break;
    case ArmCodeForm::kHalf: {
      const uint16_t h = static_cast<uint16_t>(code);
      std::memcpy(p, &h, 2);
      break;
    }
    case ArmCodeForm::kHalfPair: {
      const uint16_t hi = static_cast<uint16_t>(code >> 16);
      const uint16_t lo = static_cast<uint16_t>(code);
      // Splits the code in the same order FetchArmCode joins it, so a fetch after a store returns
      // the same code.
      std::memcpy(p, &hi, 2);
      std::memcpy(p + 2, &lo, 2);
      break;
    }
  }
  return true;
}

Rel32Scanner::ScanResult Rel32ScannerAArch32::ScanFrom(ByteView region) {
  return mode_ == Mode::kArm ? ScanArm(region) : ScanThumb2(region);
}

Rel32Scanner::ScanResult Rel32ScannerAArch32::ScanArm(ByteView region) {
  const uint8_t* p = region.begin();
  while (p < region.end() && OffsetOf(p) % 4 != 0) ++p;
  for (; region.end() - p >= 4; p += 4) {
    uint32_t code = 0;
    std::memcpy(&code, p, 4);
    // ReadTarget works in RVAs, so the instruction's image offset is translated first.
    const Rva instr = location_lookup_.Convert(OffsetOf(p));
    Rva target;
    if (GetAArch32Codec(aarch32::kA24).ReadTarget(instr, code, &target)) {
      candidate_ = {OffsetOf(p), target, aarch32::kA24};
      // Both result pointers point just past the branch found; candidate_ holds its details until
      // the next call.
      return {p + 4, p + 4};
    }
  }
  // Clearing candidate_ when the region runs out leaves candidate().location invalid after the
  // last hit.
  candidate_ = {};
  return {};
}

Rel32Scanner::ScanResult Rel32ScannerAArch32::ScanThumb2(ByteView region) {
  const uint8_t* p = region.begin();
  // At most one byte needs skipping to reach an even offset.
  if (p < region.end() && OffsetOf(p) % 2 != 0) ++p;
  while (region.end() - p >= 2) {
    const uint16_t h = Read16(p);
    const Rva instr = location_lookup_.Convert(OffsetOf(p));
    Rva target;
    // Halfwords at or above 0xE800 start a 32-bit Thumb-2 instruction; anything lower is a whole
    // 16-bit one, tried as T8 and then T11.
    if (h < 0xE800) {
      for (ArmBranchEncoding e : {aarch32::kT8, aarch32::kT11}) {
        if (GetAArch32Codec(e).ReadTarget(instr, h, &target)) {
          candidate_ = {OffsetOf(p), target, e};
          return {p + 2, p + 2};
        }
      }
      // A 16-bit non-branch advances 2 bytes, so the next halfword is decoded on its own.
      p += 2;
      continue;
    }
    // A 32-bit instruction cut off by the region end ends the scan.
    if (region.end() - p < 4) break;
    const uint32_t code = (static_cast<uint32_t>(h) << 16) | Read16(p + 2);
    for (ArmBranchEncoding e : {aarch32::kT20, aarch32::kT24}) {
      if (GetAArch32Codec(e).ReadTarget(instr, code, &target)) {
        candidate_ = {OffsetOf(p), target, e};
        return {p + 4, p + 4};
      }
    }
    // Skipping all 4 bytes keeps the second halfword of a non-branch, such as a push.w followed by
    // 0xE7FE, from being taken as a branch.
    p += 4;
  }
  candidate_ = {};
  return {};
}

Rel32Scanner::ScanResult Rel32ScannerAArch64::ScanFrom(ByteView region) {
  const uint8_t* p = region.begin();
  while (p < region.end() && OffsetOf(p) % 4 != 0) ++p;
  for (; region.end() - p >= 4; p += 4) {
    uint32_t code = 0;
    std::memcpy(&code, p, 4);
    const Rva instr = location_lookup_.Convert(OffsetOf(p));
    Rva target;
    // The three opcode patterns are disjoint, so at most one encoding accepts a given word.
    for (ArmBranchEncoding e :
         {aarch64::kImm14, aarch64::kImm19, aarch64::kImm26}) {
      if (GetAArch64Codec(e).ReadTarget(instr, code, &target)) {
        candidate_ = {OffsetOf(p), target, e};
        return {p + 4, p + 4};
      }
    }
  }
  candidate_ = {};
  return {};
}

// Starts at the first listed location not below lower, found by binary search, so the list must be
// sorted and must outlive the reader.
ArmRel32Reader::ArmRel32Reader(const ArmBranchCodec& codec,
                               const RvaTranslator& translator, ByteView image,
                               const OffsetList& locations, ImageOffset lower,
                               ImageOffset upper)
    : codec_(codec),
      image_(image),
      location_lookup_(translator),
      target_lookup_(translator),
      current_(std::lower_bound(locations.begin(), locations.end(), lower)),
      end_(locations.end()),
      upper_(upper) {}

std::optional<Reference> ArmRel32Reader::Next() {
  // Stops at the first location at or past upper_, relying on sorted order.
  while (current_ != end_ && *current_ < upper_) {
    const ImageOffset location = *current_++;
    uint32_t code = 0;
    // Listed locations come from a scan of this image.
    CHECK(FetchArmCode(image_, location, codec_.form, &code));
    Rva target;
    // A listed location whose code no longer decodes, or whose target lies outside the translator,
    // is skipped without ending the walk.
    if (!codec_.ReadTarget(location_lookup_.Convert(location), code, &target)) {
      continue;
    }
    const ImageOffset target_offset = target_lookup_.Convert(target);
    if (target_offset == kInvalidImageOffset) continue;
    return Reference{location, target_offset};
  }
  return std::nullopt;
}

void ArmRel32Writer::Put(Reference reference) {
  uint32_t code = 0;
  // A location whose instruction would run past the image end is left alone without logging.
  if (!FetchArmCode(image_, reference.location, codec_.form, &code)) return;
  const Rva instr = lookup_.Convert(reference.location);
  // Both offsets go through the same offset-to-RVA lookup, since WriteTarget works on RVAs.
  const Rva target = lookup_.Convert(reference.target);
  if (!codec_.WriteTarget(instr, target, &code)) {
    // On refusal the code stays as it was and nothing is stored; the message shows location
    // offset, current code (4 hex digits for halfword codes) and target RVA, e.g. 00000200:
    // 00000000 <= 00010080.
    if (logging::IsLogSeverityEnabled(logging::LOGGING_ERROR)) {
      char text[64];
      std::snprintf(
          text, sizeof(text),
          codec_.width == 2 ? "%08X: %04X <= %08X." : "%08X: %08X <= %08X.",
          reference.location, code, target);
      LOG(ERROR) << "Write error: " << text;
    }
    return;
  }
  StoreArmCode(image_, reference.location, codec_.form, code);
}

bool CopyArmDisp(const ArmBranchCodec& codec, ByteView src,
                 ImageOffset src_offset, MutableByteView dst,
                 ImageOffset dst_offset) {
  uint32_t src_code = 0;
  uint32_t dst_code = 0;
  // Both codes are fetched before anything is written, so a destination outside its image fails
  // with no effect.
  if (!FetchArmCode(src, src_offset, codec.form, &src_code) ||
      !FetchArmCode(dst, dst_offset, codec.form, &dst_code)) {
    return false;
  }
  int32_t disp;
  if (!codec.DecodeDisp(src_code, &disp)) return false;
  // The destination's own opcode decides range and alignment, so a displacement valid for the
  // source may still be refused here.
  if (!codec.EncodeDisp(disp, &dst_code)) return false;
  return StoreArmCode(dst, dst_offset, codec.form, dst_code);
}

void ReportMixFailure(ArmBranchEncoding encoding) {
  // Once ten failures have been counted, further calls return at once.
  if (g_mix_failure_budget < 1) return;
  if (logging::IsLogSeverityEnabled(logging::LOGGING_WARNING))
    LOG(WARNING) << "Reference byte mix failed with type = "
                 << static_cast<int>(encoding) << ".\n";
  // The budget drops even when warnings are disabled, and the call that takes it from 1 to 0 adds
  // the suppression note.
  if (g_mix_failure_budget-- == 1 &&
      logging::IsLogSeverityEnabled(logging::LOGGING_WARNING)) {
    LOG(WARNING) << "(Additional output suppressed)";
  }
}

ByteView ArmRel32Mixer::Mix(ImageOffset old_offset, ImageOffset new_offset) {
  const uint32_t width = codec_.width;
  // The new instruction must lie wholly in the new image; its bytes form the starting buffer.
  CHECK(new_image_.covers(new_offset, width));
  std::memcpy(buffer_, new_image_.data() + new_offset, width);
  if (!CopyArmDisp(codec_, old_image_, old_offset,
                   MutableByteView(buffer_, width), 0)) {
    ReportMixFailure(encoding_);
    // The buffer is refilled from the new image so a failed mix yields the new instruction
    // unchanged.
    std::memcpy(buffer_, new_image_.data() + new_offset, width);
  }
  // The view points at buffer_, so the next Mix call overwrites what an earlier result shows.
  return ByteView(buffer_, width);
}

}  // namespace zucc
