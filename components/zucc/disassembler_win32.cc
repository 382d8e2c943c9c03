/*
 * Parses 32- and 64-bit PE images and lists three kinds of references: base relocation entries,
 * the absolute addresses those entries point at, and rel32 targets found by scanning code
 * sections. Parse checks the DOS, COFF and optional headers and the section table, builds the RVA
 * translator and trims the view to the last byte the headers or sections claim. The other lists
 * are built lazily and once each; the rel32 scan first collects the abs32 locations so the scanner
 * can skip address bodies. Traits supply the per-width header offsets, magic, relocation type and
 * branch scanner.
 */
#include "components/zucc/disassembler_win32.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "components/zucc/rel32_utils.h"
#include "components/zucc/reloc_win32.h"

namespace zucc {

// Offsets are within the optional header; kOptionalHeaderSize equals kDataDirectoryOffset plus
// sixteen 8-byte directories, 96 + 128 = 224 here and 112 + 128 = 240 for x64.
struct PeTraitsX86 {
  static constexpr ExecutableType kExeType = kExeTypeWin32X86;
  static constexpr const char* kTypeName = "Windows PE x86";
  static constexpr uint16_t kMagic = 0x10B;
  static constexpr uint32_t kOptionalHeaderSize = 224;
  static constexpr uint32_t kDataDirectoryOffset = 96;
  static constexpr uint32_t kImageBaseOffset = 28;
  static constexpr uint32_t kNumberOfRvaAndSizesOffset = 92;
  static constexpr uint16_t kRelocType = kPeRelocTypeHighLow;
  static constexpr AddressSize kAddressSize = kAddressSize4;
  using Scanner = Rel32ScannerX86;
};

struct PeTraitsX64 {
  static constexpr ExecutableType kExeType = kExeTypeWin32X64;
  static constexpr const char* kTypeName = "Windows PE x64";
  static constexpr uint16_t kMagic = 0x20B;
  static constexpr uint32_t kOptionalHeaderSize = 240;
  static constexpr uint32_t kDataDirectoryOffset = 112;
  static constexpr uint32_t kImageBaseOffset = 24;
  static constexpr uint32_t kNumberOfRvaAndSizesOffset = 108;
  static constexpr uint16_t kRelocType = kPeRelocTypeDir64;
  static constexpr AddressSize kAddressSize = kAddressSize8;
  using Scanner = Rel32ScannerX64;
};

namespace {

// Index of the base relocation table among the data directories, so its entry sits 40 bytes past
// the directory start.
constexpr uint32_t kPeBaseRelocationDirectory = 5;
constexpr uint32_t kSizeOfImageOffset = 56;

// Copies sizeof(T) bytes from a possibly unaligned position; callers keep offset + sizeof(T)
// within view, as the fixed-size regions read below do.
template <typename T>
T ReadAt(ByteView view, size_t offset) {
  T value;
  std::memcpy(&value, view.data() + offset, sizeof(T));
  return value;
}

}  // namespace

// Reads the 64-byte DOS header, follows e_lfanew at its offset 60 and, when the PE signature
// matches, leaves cursor just past it at the COFF header; e_lfanew below 64 or not a multiple of 8
// is refused.
bool FindPeHeader(ByteView view, ByteCursor* cursor) {
  ByteCursor dos(view);
  if (!dos.PeekMatches("MZ")) return false;
  ByteView dos_header;
  if (!dos.ReadRegion(64, &dos_header)) return false;
  const uint32_t e_lfanew = ReadAt<uint32_t>(dos_header, 60);
  if (e_lfanew % 8 != 0 || e_lfanew < 64) return false;
  ByteCursor pe(view, e_lfanew);
  if (!pe.ConsumeIfMatches(std::string_view("PE\0\0", 4))) return false;
  *cursor = pe;
  return true;
}

// Both the execute and read bits must be set; an executable section that is not readable is not
// scanned.
bool IsPeCodeSection(const PeSectionHeader& section) {
  constexpr uint32_t kExecute = 0x20000000;
  constexpr uint32_t kRead = 0x40000000;
  return (section.characteristics & (kExecute | kRead)) == (kExecute | kRead);
}

template <typename Traits>
ExecutableType PeDisassembler<Traits>::GetExecutableType() const {
  return Traits::kExeType;
}

template <typename Traits>
std::string PeDisassembler<Traits>::GetExecutableTypeName() const {
  return Traits::kTypeName;
}

template <typename Traits>
std::vector<ReferenceType> PeDisassembler<Traits>::MakeReferenceTypes() const {
  using Self = PeDisassembler<Traits>;
  // Adapts a member function pointer to the generic reader signature; the downcast assumes d is
  // the disassembler that made these types.
  auto reader = [](auto method) {
    return [method](Disassembler& d, ImageOffset lower, ImageOffset upper) {
      return (static_cast<Self&>(d).*method)(lower, upper);
    };
  };
  auto writer = [](auto method) {
    return [method](Disassembler& d, MutableByteView image) {
      return (static_cast<Self&>(d).*method)(image);
    };
  };
  // The first number of each triple is the reference width: 2 bytes for a relocation entry, the
  // address size for abs32 and 4 for a rel32 displacement.
  return {
      {{2, 0, 0},
       reader(&Self::MakeRelocReader),
       writer(&Self::MakeRelocWriter),
       nullptr},
      {{Traits::kAddressSize, 1, 1},
       reader(&Self::MakeAbs32Reader),
       writer(&Self::MakeAbs32Writer),
       nullptr},
      {{4, 2, 2},
       reader(&Self::MakeRel32Reader),
       writer(&Self::MakeRel32Writer),
       nullptr},
  };
}

template <typename Traits>
bool PeDisassembler<Traits>::Parse(ByteView image) {
  image_ = image;
  return ParseHeaders();
}

template <typename Traits>
bool PeDisassembler<Traits>::ParseHeaders() {
  ByteCursor cursor;
  if (!FindPeHeader(image_, &cursor)) return false;
  ByteView coff;
  // The COFF header is 20 bytes, with the section count at 2 and SizeOfOptionalHeader at 16.
  if (!cursor.ReadRegion(20, &coff)) return false;
  const uint16_t number_of_sections = ReadAt<uint16_t>(coff, 2);
  const uint16_t size_of_optional_header = ReadAt<uint16_t>(coff, 16);
  if (size_of_optional_header < Traits::kDataDirectoryOffset) return false;
  ByteView optional;
  // The full fixed-size optional header is read even when SizeOfOptionalHeader is smaller, so
  // every later ReadAt on it stays in bounds.
  if (!cursor.ReadRegion(Traits::kOptionalHeaderSize, &optional)) {
    return false;
  }
  if (ReadAt<uint16_t>(optional, 0) != Traits::kMagic) return false;
  // The earlier size check keeps this from wrapping; for x86, a SizeOfOptionalHeader of 224 leaves
  // 128 bytes, i.e. 16 directories, and NumberOfRvaAndSizes must then be 16.
  const uint32_t directory_bytes =
      size_of_optional_header - Traits::kDataDirectoryOffset;
  const uint32_t number_of_rva_and_sizes =
      ReadAt<uint32_t>(optional, Traits::kNumberOfRvaAndSizesOffset);
  if (directory_bytes % 8 != 0 || directory_bytes > 128 ||
      directory_bytes / 8 != number_of_rva_and_sizes) {
    return false;
  }
  // An image whose directories stop before the base relocation entry is refused, not parsed
  // without relocations.
  if (number_of_rva_and_sizes <= kPeBaseRelocationDirectory) return false;
  base_relocation_table_ = ReadAt<PeDataDirectory>(
      optional, Traits::kDataDirectoryOffset + 8 * kPeBaseRelocationDirectory);
  has_base_relocation_table_ = true;
  if constexpr (Traits::kAddressSize == kAddressSize4) {
    image_base_ = ReadAt<uint32_t>(optional, Traits::kImageBaseOffset);
  } else {
    image_base_ = ReadAt<uint64_t>(optional, Traits::kImageBaseOffset);
  }
  const uint32_t size_of_image = ReadAt<uint32_t>(optional, kSizeOfImageOffset);
  if (size_of_image > 0x7FFFFFFEu) return false;

  const uint64_t image_size = image_.size();
  // Starts at the end of the optional header and grows to the end of the furthest section data,
  // giving the trimmed size.
  uint64_t offset_bound = cursor.remaining().data() - image_.data();
  if (offset_bound > 0xFFFFFFFFu) return false;

  // The table follows the full-size optional header, whatever
  // SizeOfOptionalHeader says: patches were made reading it from there.
  if (number_of_sections == 0) return false;
  ByteView table;
  if (!cursor.ReadRegion(size_t{40} * number_of_sections, &table)) {
    return false;
  }
  sections_.resize(number_of_sections);
  std::memcpy(sections_.data(), table.data(), table.size());

  std::vector<RvaSpan> spans;
  bool has_code = false;
  uint32_t previous_rva = 0;
  // Each section's raw range must lie in the file and its virtual range within SizeOfImage, both
  // tested by subtraction so no sum can overflow; descending RVAs only log a warning.
  for (size_t i = 0; i < sections_.size(); ++i) {
    const PeSectionHeader& section = sections_[i];
    if (section.pointer_to_raw_data > image_size ||
        section.size_of_raw_data > image_size - section.pointer_to_raw_data) {
      return false;
    }
    if (section.virtual_address >= size_of_image ||
        section.virtual_size > size_of_image - section.virtual_address) {
      return false;
    }
    if (i > 0 && section.virtual_address < previous_rva) {
      LOG(WARNING) << "RVA anomaly found for Section " << i;
    }
    previous_rva = section.virtual_address;
    spans.push_back({section.pointer_to_raw_data, section.size_of_raw_data,
                     section.virtual_address, section.virtual_size});
    // The raw-range check above keeps this sum at most image_size.
    offset_bound = std::max<uint64_t>(
        offset_bound, static_cast<uint32_t>(section.pointer_to_raw_data +
                                            section.size_of_raw_data));
    has_code |= IsPeCodeSection(section);
  }
  if (offset_bound > image_size || !has_code) return false;
  if (translator_.Initialize(std::move(spans)) != RvaTranslator::kOk) {
    return false;
  }
  // Bytes after the last claimed byte are dropped, so size() excludes trailing data.
  image_ = image_.sub(0, offset_bound);
  return true;
}

template <typename Traits>
bool PeDisassembler<Traits>::LoadRelocBlocks() {
  // Runs once; later calls report success only if reloc_region_ holds a valid offset, which the
  // first call stores only after every check passes.
  if (has_parsed_relocs_) return reloc_region_.offset != kInvalidImageOffset;
  has_parsed_relocs_ = true;
  if (!has_base_relocation_table_) return false;
  const ImageOffset offset =
      translator_.RvaToOffset(base_relocation_table_.virtual_address);
  const uint32_t size = base_relocation_table_.size;
  // The table's RVA must map to a file offset and its whole size must fit in the image.
  if (offset == kInvalidImageOffset || !image_.covers(offset, size) ||
      size >= kImageOffsetBound) {
    return false;
  }
  // Fills reloc_block_offsets_ with the block starts that the reader and writer are given.
  if (!FindPeRelocBlocks(image_, {offset, size}, reloc_block_offsets_)) {
    return false;
  }
  reloc_region_ = {offset, size};
  return true;
}

template <typename Traits>
void PeDisassembler<Traits>::CollectAbs32Locations() {
  // Runs once, and is also called from the rel32 scan, so readers can be created in any order.
  if (has_parsed_abs32_) return;
  has_parsed_abs32_ = true;
  auto relocs = MakeRelocReader(0, static_cast<ImageOffset>(size()));
  while (auto ref = relocs->Next()) abs32_locations_.push_back(ref->target);
  // Each relocation's target is the offset of an absolute address body; the stable sort orders
  // them by offset and keeps equal entries in reading order.
  std::stable_sort(abs32_locations_.begin(), abs32_locations_.end());
  // Locations whose stored address the translator cannot map are removed, then locations whose
  // bodies overlap, e.g. 0x100 and 0x102 with 4-byte addresses.
  const size_t untranslatable = DropUntranslatableAbs32(
      image_, AbsAddress(Traits::kAddressSize, image_base_), translator_,
      abs32_locations_);
  if (untranslatable > 0) {
    LOG(WARNING) << "Removed " << untranslatable
                 << " untranslatable abs32 references.";
  }
  const size_t overlapping =
      DropOverlappingAbs32(Traits::kAddressSize, abs32_locations_);
  if (overlapping > 0) {
    LOG(WARNING) << "Removed " << overlapping
                 << " abs32 references with overlapping bodies.";
  }
  abs32_locations_.shrink_to_fit();
}

template <typename Traits>
void PeDisassembler<Traits>::CollectRel32Locations() {
  if (has_parsed_rel32_) return;
  has_parsed_rel32_ = true;
  // Abs32 locations must exist first: the gap walker hands the scanner only the bytes between
  // address bodies, so no displacement is read inside one.
  CollectAbs32Locations();
  RvaToOffsetLookup target_lookup(translator_);
  for (const PeSectionHeader& section : sections_) {
    if (!IsPeCodeSection(section)) continue;
    const Rva start = section.virtual_address;
    const Rva end = section.virtual_address + section.virtual_size;
    // Only bytes that are both in the file and inside the section's virtual size are scanned.
    const ByteView region =
        image_.sub(section.pointer_to_raw_data,
                   std::min(section.virtual_size, section.size_of_raw_data));
    Abs32GapWalker gaps(image_, region, abs32_locations_, Traits::kAddressSize);
    typename Traits::Scanner scanner(image_, translator_);
    while (gaps.Next()) {
      scanner.Begin(gaps.gap());
      while (scanner.Next()) {
        const Rel32Candidate& candidate = scanner.candidate();
        const Rva target = candidate.target;
        // A candidate is kept when target_lookup accepts its target and, unless the instruction
        // may leave the section, the target lies in [start, end).
        if (target_lookup.IsValid(target) &&
            (candidate.can_point_outside_section ||
             (start <= target && target < end))) {
          scanner.Accept();
          rel32_locations_.push_back(candidate.location);
        }
      }
    }
  }
  rel32_locations_.shrink_to_fit();
  // Sections are visited in header order, which need not be offset order, so the list is sorted at
  // the end.
  std::sort(rel32_locations_.begin(), rel32_locations_.end());
}

template <typename Traits>
std::unique_ptr<ReferenceReader> PeDisassembler<Traits>::MakeRelocReader(
    ImageOffset lower, ImageOffset upper) {
  if (!LoadRelocBlocks()) return std::make_unique<NullReferenceReader>();
  // One past the last offset where a full address fits: a 0x1000-byte x64 image gives 0xFF9, so a
  // body at 0xFF8 ends exactly at the end; an image shorter than one address gives 0.
  const uint64_t bound =
      size() >= Traits::kAddressSize ? size() - Traits::kAddressSize + 1 : 0;
  return std::make_unique<PeRelocReader>(
      PeRelocUnitReader(image_, reloc_region_, reloc_block_offsets_, lower,
                        upper),
      Traits::kRelocType, static_cast<ImageOffset>(bound), translator_);
}

template <typename Traits>
std::unique_ptr<ReferenceWriter> PeDisassembler<Traits>::MakeRelocWriter(
    MutableByteView image) {
  if (!LoadRelocBlocks()) return std::make_unique<NullReferenceWriter>();
  return std::make_unique<PeRelocWriter>(Traits::kRelocType, image,
                                         reloc_region_, reloc_block_offsets_,
                                         translator_);
}

template <typename Traits>
std::unique_ptr<ReferenceReader> PeDisassembler<Traits>::MakeAbs32Reader(
    ImageOffset lower, ImageOffset upper) {
  CollectAbs32Locations();
  return std::make_unique<Abs32Reader>(
      Abs32LocationWalker(image_, AbsAddress(Traits::kAddressSize, image_base_),
                          abs32_locations_, lower, upper),
      translator_);
}

template <typename Traits>
std::unique_ptr<ReferenceWriter> PeDisassembler<Traits>::MakeAbs32Writer(
    MutableByteView image) {
  return std::make_unique<Abs32Writer>(
      image, AbsAddress(Traits::kAddressSize, image_base_), translator_);
}

template <typename Traits>
std::unique_ptr<ReferenceReader> PeDisassembler<Traits>::MakeRel32Reader(
    ImageOffset lower, ImageOffset upper) {
  CollectRel32Locations();
  return std::make_unique<Rel32Reader>(image_, lower, upper, rel32_locations_,
                                       translator_);
}

template <typename Traits>
std::unique_ptr<ReferenceWriter> PeDisassembler<Traits>::MakeRel32Writer(
    MutableByteView image) {
  return std::make_unique<Rel32Writer>(image, translator_);
}

// Explicit instantiation emits both widths here, since the member templates are defined only in
// this file.
template class PeDisassembler<PeTraitsX86>;
template class PeDisassembler<PeTraitsX64>;

}  // namespace zucc
