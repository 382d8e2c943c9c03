/*
 * Parses ELF images of the four architectures picked by the traits structs and finds the
 * references the apply corrects. Parse checks the header, the program and section header tables
 * and each section, builds the RVA translator, and trims the image to the furthest byte those
 * tables account for. It then gathers the targets of relocation entries as abs32 locations, and
 * scans executable sections for rel32 branches only in the gaps between those locations. The
 * sorted location lists and the translator are then shared by the readers and writers that
 * MakeReferenceTypes hands out, where each entry's position is its type tag.
 */
#include "components/zucc/disassembler_elf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/logging.h"
#include "components/zucc/arm_utils.h"
#include "components/zucc/rel32_utils.h"

namespace zucc {

// Per-architecture constants: the class width, the machine value the header must hold, the
// relocation type the reloc reader is given, the scanner, and kArmArch, where 0 selects the
// single-list x86 path and 32 or 64 the per-encoding ARM path.
struct ElfTraitsX86 {
  static constexpr ExecutableType kExeType = kExeTypeElfX86;
  static constexpr const char* kName = "ELF x86";
  static constexpr bool k64 = false;
  static constexpr uint16_t kMachine = 3;
  static constexpr uint32_t kRelocType = 8;
  static constexpr int kArmArch = 0;  // not ARM
  using Scanner = Rel32ScannerX86;
};
struct ElfTraitsX64 {
  static constexpr ExecutableType kExeType = kExeTypeElfX64;
  static constexpr const char* kName = "ELF x64";
  static constexpr bool k64 = true;
  static constexpr uint16_t kMachine = 62;
  static constexpr uint32_t kRelocType = 8;
  static constexpr int kArmArch = 0;
  using Scanner = Rel32ScannerX64;
};
struct ElfTraitsAArch32 {
  static constexpr ExecutableType kExeType = kExeTypeElfAArch32;
  static constexpr const char* kName = "ELF ARM";
  static constexpr bool k64 = false;
  static constexpr uint16_t kMachine = 40;
  static constexpr uint32_t kRelocType = 23;
  static constexpr int kArmArch = 32;
  using Scanner = Rel32ScannerAArch32;
};
struct ElfTraitsAArch64 {
  static constexpr ExecutableType kExeType = kExeTypeElfAArch64;
  static constexpr const char* kName = "ELF ARM64";
  static constexpr bool k64 = true;
  static constexpr uint16_t kMachine = 183;
  static constexpr uint32_t kRelocType = 1027;
  static constexpr int kArmArch = 64;
  using Scanner = Rel32ScannerAArch64;
};

namespace {

constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtRela = 4;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShtRel = 9;
constexpr uint64_t kShfExecinstr = 0x4;
constexpr uint64_t kShfTls = 0x400;
// RateSection requires section addresses and ends, and NOBITS file ranges, to stay at or below
// this bound.
constexpr uint64_t kAddressBound = 0x7FFF0000;

// The traits' address size, used as the width of the reloc and abs32 reference types.
template <typename T>
constexpr AddressSize kAddrSize = T::k64 ? kAddressSize8 : kAddressSize4;

// Reads without a bounds check, through memcpy so unaligned offsets are allowed, in host byte
// order; callers must first prove offset + sizeof(T) fits, as MatchesHeader does with its size
// test and ParseHeader with its table checks.
template <typename T>
T Get(ByteView view, uint64_t offset) {
  T v;
  std::memcpy(&v, view.data() + offset, sizeof(T));
  return v;
}

// A field that is 4 bytes in ELFCLASS32 and 8 in ELFCLASS64.
template <bool k64>
uint64_t GetWord(ByteView view, uint64_t offset) {
  if constexpr (k64) {
    return Get<uint64_t>(view, offset);
  } else {
    return Get<uint32_t>(view, offset);
  }
}

// The two classes lay out section headers differently, so the field offsets are chosen at compile
// time; the caller must ensure the whole header lies inside `view`.
template <bool k64>
ElfSection ReadSection(ByteView view, uint64_t at) {
  ElfSection s;
  s.type = Get<uint32_t>(view, at + 4);
  if constexpr (k64) {
    s.flags = Get<uint64_t>(view, at + 8);
    s.addr = Get<uint64_t>(view, at + 16);
    s.offset = Get<uint64_t>(view, at + 24);
    s.size = Get<uint64_t>(view, at + 32);
    s.entsize = Get<uint64_t>(view, at + 56);
  } else {
    s.flags = Get<uint32_t>(view, at + 8);
    s.addr = Get<uint32_t>(view, at + 12);
    s.offset = Get<uint32_t>(view, at + 16);
    s.size = Get<uint32_t>(view, at + 20);
    s.entsize = Get<uint32_t>(view, at + 36);
  }
  return s;
}

}  // namespace

// Unaligned address or size decides Thumb-2 at once; otherwise each aligned 4-byte word is
// counted, and those whose top four bits are 0xE are tallied. The sub-view cannot fail for code
// sections, since RateSection bounded them by the image size.
bool IsThumb2Section(ByteView image, const ElfSection& section) {
  if (section.addr % 4 != 0 || section.size % 4 != 0) return true;
  const ByteView data = image.sub(section.offset, section.size);
  uint64_t n = 0;
  uint64_t c = 0;
  for (size_t i = 0; i + 4 <= data.size(); i += 4, ++n) {
    if ((Get<uint32_t>(data, i) >> 28) == 0xE) ++c;
  }
  // The percentage is formatted only when info logging is on, so the snprintf work is skipped
  // otherwise.
  if (n > 0 && logging::IsLogSeverityEnabled(logging::LOGGING_INFO)) {
    char percent[32];
    std::snprintf(percent, sizeof(percent), "%.2f",
                  static_cast<double>(c) * 100 / static_cast<double>(n));
    LOG(INFO) << "Section scan: " << c << " / " << n << " => " << percent
              << "%";
  }
  // Thumb-2 when fewer than 40% of words match: 100 words with 39 matches gives 40 > 39, so
  // Thumb-2; with 40 matches it is ARM. An empty section gives 0 > 0, false, so ARM.
  return static_cast<double>(n) * 0.4 > static_cast<double>(c);
}

template <typename Traits>
ExecutableType ElfDisassembler<Traits>::GetExecutableType() const {
  return Traits::kExeType;
}

template <typename Traits>
std::string ElfDisassembler<Traits>::GetExecutableTypeName() const {
  return Traits::kName;
}

// The size test comes first so every fixed-offset read below lies inside the view. Besides the
// magic, it checks the class byte against the traits' width, fixed values at bytes 5 and 6 and at
// word 20, the machine field, and that the section header entry size is the one ReadSection's
// layout assumes; the type test masks the low bit, so both 2 and 3 pass.
template <typename Traits>
bool ElfDisassembler<Traits>::MatchesHeader(ByteView view) {
  constexpr uint64_t kHeaderSize = Traits::k64 ? 64 : 52;
  constexpr uint16_t kShentsize = Traits::k64 ? 64 : 40;
  if (view.size() < kHeaderSize) return false;
  if (std::memcmp(view.data(),
                  "\x7F"
                  "ELF",
                  4) != 0)
    return false;
  return view[4] == (Traits::k64 ? 2 : 1) && view[5] == 1 &&
         (Get<uint16_t>(view, 16) & ~1u) == 2 && Get<uint32_t>(view, 20) == 1 &&
         view[6] == 1 && Get<uint16_t>(view, 18) == Traits::kMachine &&
         Get<uint16_t>(view, Traits::k64 ? 58 : 46) == kShentsize;
}

// The order matters: ParseHeader builds the translator and trims image_, the sections are sorted
// before scanning, and abs32 locations must exist before scanning because the scan runs only
// between them. Finishing sorts the rel32 lists the readers depend on.
template <typename Traits>
bool ElfDisassembler<Traits>::Parse(ByteView image) {
  image_ = image;
  if (!ParseHeader()) return false;
  CollectInterestingSections();
  CollectAbs32Locations();
  for (const ElfSection* section : code_sections_) ScanCodeSection(*section);
  FinishRel32Locations();
  return true;
}

// Gives 0 (unsafe) when the address range or file range overflows its bound; the subtractions
// avoid wrap-around. Empty or zero-address sections are only safe. NOBITS sections are checked
// against kAddressBound rather than the image, and add translation unless at offset 0 or flagged
// TLS. All other in-bounds sections also bound the image length and may hold pointers.
template <typename Traits>
uint32_t ElfDisassembler<Traits>::RateSection(const ElfSection& s) const {
  if (s.addr > kAddressBound || s.size > kAddressBound - s.addr) return 0;
  const uint64_t limit = s.type == kShtNobits ? kAddressBound : image_.size();
  if (s.offset > limit || s.size > limit - s.offset) return 0;
  if (s.size == 0 || s.addr == 0) return kSectionSafe;
  if (s.type == kShtNobits) {
    if (s.offset == 0 || (s.flags & kShfTls)) return kSectionSafe;
    return kSectionSafe | kSectionForTranslation;
  }
  return kSectionSafe | kSectionForTranslation | kSectionForOffsetBound |
         kSectionForPointers;
}

template <typename Traits>
bool ElfDisassembler<Traits>::ParseHeader() {
  constexpr bool k64 = Traits::k64;
  constexpr uint64_t kShdrSize = k64 ? 64 : 40;
  constexpr uint64_t kPhdrSize = k64 ? 56 : 32;
  const uint64_t size = image_.size();
  // Capping the image below 4 GiB keeps every offset and size accepted later within 32 bits, which
  // the uint32 casts of translation spans rely on.
  if (size > 0xFFFFFFFFu) return false;
  if (!MatchesHeader(image_)) return false;

  // Clamping the offset to the size keeps size - shoff from wrapping; the count is 16-bit, so the
  // product with the entry size cannot overflow 64 bits.
  const uint64_t shoff =
      std::min<uint64_t>(GetWord<k64>(image_, k64 ? 40 : 32), size);
  const uint16_t shnum = Get<uint16_t>(image_, k64 ? 60 : 48);
  if (shnum * kShdrSize > size - shoff) return false;
  uint64_t length = shoff + shnum * kShdrSize;

  const uint64_t phoff =
      std::min<uint64_t>(GetWord<k64>(image_, k64 ? 32 : 28), size);
  const uint16_t phnum = Get<uint16_t>(image_, k64 ? 56 : 44);
  if (phnum * kPhdrSize > size - phoff) return false;
  length = std::max(length, phoff + phnum * kPhdrSize);

  const uint16_t shstrndx = Get<uint16_t>(image_, k64 ? 62 : 50);
  // Also rejects images with no section headers, since no index is below zero.
  if (shstrndx >= shnum) return false;
  const ElfSection strings =
      ReadSection<k64>(image_, shoff + shstrndx * kShdrSize);
  // The section name table must lie inside the image and end with a zero byte, so names read from
  // it are terminated.
  if (strings.size != 0) {
    const uint64_t offset = std::min<uint64_t>(strings.offset, size);
    if (strings.size > size - offset) return false;
    if (image_[offset + strings.size - 1] != 0) return false;
  }

  for (uint16_t i = 0; i < phnum; ++i) {
    const uint64_t at = phoff + i * kPhdrSize;
    const uint64_t p_offset = GetWord<k64>(image_, at + (k64 ? 8 : 4));
    const uint64_t p_filesz = GetWord<k64>(image_, at + (k64 ? 32 : 16));
    // Both fit in 32 bits here, so the sum does not wrap in 64.
    if (p_offset > 0xFFFFFFFFu || p_filesz > 0xFFFFFFFFu) return false;
    const uint64_t end = p_offset + p_filesz;
    if (end > 0xFFFFFFFFu) return false;
    // Each segment must also lie in the image, so its end can safely extend `length`.
    if (p_offset > size || p_filesz > size - p_offset) return false;
    length = std::max(length, end);
  }

  std::vector<RvaSpan> spans;
  sections_.reserve(shnum);
  // Ratings are stored at the same index as their section, which CollectInterestingSections relies
  // on; the first unsafe section fails the whole parse.
  for (uint16_t i = 0; i < shnum; ++i) {
    const ElfSection s = ReadSection<k64>(image_, shoff + i * kShdrSize);
    const uint32_t rating = RateSection(s);
    sections_.push_back(s);
    ratings_.push_back(rating);
    if (!(rating & kSectionSafe)) return false;
    if (rating & kSectionForTranslation) {
      // File size and memory size are both the section size; the casts cannot truncate because
      // RateSection bounded offset and size by the sub-4 GiB image or by kAddressBound.
      spans.push_back({static_cast<uint32_t>(s.offset),
                       static_cast<uint32_t>(s.size), static_cast<Rva>(s.addr),
                       static_cast<uint32_t>(s.size)});
    }
    if (rating & kSectionForOffsetBound) {
      length = std::max(length, s.offset + s.size);
    }
  }
  if (translator_.Initialize(std::move(spans)) != RvaTranslator::kOk) {
    return false;
  }
  // Never fails its check: every part of `length` was already bounded by the image size, by the
  // table checks, the segment checks, or RateSection for offset-bound sections.
  image_ = image_.sub(0, length);
  return true;
}

// Only sections rated for pointers are considered, which excludes NOBITS, empty and zero-address
// sections. Relocation sections count only when their entry size matches the class's entry layout;
// executable PROGBITS sections become code sections.
template <typename Traits>
void ElfDisassembler<Traits>::CollectInterestingSections() {
  const uint64_t rela_size = Traits::k64 ? 24 : 12;
  const uint64_t rel_size = Traits::k64 ? 16 : 8;
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (!(ratings_[i] & kSectionForPointers)) continue;
    const ElfSection& s = sections_[i];
    if ((s.type == kShtRela && s.entsize == rela_size) ||
        (s.type == kShtRel && s.entsize == rel_size)) {
      reloc_sections_.push_back(
          {{s.offset, s.size}, static_cast<uint32_t>(s.entsize)});
    } else if (s.type == kShtProgbits && (s.flags & kShfExecinstr)) {
      // Points into sections_, which is not grown after ParseHeader, so these pointers stay valid
      // for the disassembler's life.
      code_sections_.push_back(&s);
    }
  }
  // Sorted by offset, with larger regions first when offsets tie, before pruning.
  std::sort(reloc_sections_.begin(), reloc_sections_.end(),
            [](const ElfRelocSection& a, const ElfRelocSection& b) {
              if (a.region.offset != b.region.offset) {
                return a.region.offset < b.region.offset;
              }
              return a.region.size > b.region.size;
            });
  PruneElfRelocSections(reloc_sections_);
  // Code sections are sorted by offset, which the upper_bound lookup in ScanCodeSection requires;
  // stable sort keeps header order for equal offsets.
  std::stable_sort(code_sections_.begin(), code_sections_.end(),
                   [](const ElfSection* a, const ElfSection* b) {
                     return a->offset < b->offset;
                   });
}

template <typename Traits>
std::unique_ptr<ReferenceReader> ElfDisassembler<Traits>::MakeRelocReader(
    ImageOffset lower, ImageOffset upper) {
  // With no relocation sections a null reader is returned, so ElfRelocReader is never built over
  // an empty list.
  if (reloc_sections_.empty()) return std::make_unique<NullReferenceReader>();
  return std::make_unique<ElfRelocReader>(
      image_, Traits::k64 ? kAddressSize8 : kAddressSize4, reloc_sections_,
      Traits::kRelocType, lower, upper, translator_);
}

template <typename Traits>
void ElfDisassembler<Traits>::CollectAbs32Locations() {
  constexpr AddressSize kSize = Traits::k64 ? kAddressSize8 : kAddressSize4;
  auto relocs = MakeRelocReader(0, static_cast<ImageOffset>(size()));
  while (auto ref = relocs->Next()) abs32_locations_.push_back(ref->target);
  // Both drop helpers receive the list sorted; each returns how many it removed, which is logged
  // when non-zero.
  std::sort(abs32_locations_.begin(), abs32_locations_.end());
  const size_t untranslatable = DropUntranslatableAbs32(
      image_, AbsAddress(kSize, 0), translator_, abs32_locations_);
  if (untranslatable > 0) {
    LOG(WARNING) << "Removed " << untranslatable
                 << " untranslatable abs32 references.";
  }
  const size_t overlapping = DropOverlappingAbs32(kSize, abs32_locations_);
  if (overlapping > 0) {
    LOG(WARNING) << "Removed " << overlapping
                 << " abs32 references with overlapping bodies.";
  }
  abs32_locations_.shrink_to_fit();
}

template <typename Traits>
void ElfDisassembler<Traits>::ScanCodeSection(const ElfSection& section) {
  constexpr uint32_t kWidth = Traits::k64 ? 8 : 4;
  // Sized on first use: one list per ARM branch encoding, or one list for x86, indexed by encoding
  // when candidates are stored.
  if (rel32_locations_.empty()) {
    rel32_locations_.resize(Traits::kArmArch == 32   ? aarch32::kEncodingCount
                            : Traits::kArmArch == 64 ? aarch64::kEncodingCount
                                                     : 1);
  }
  const ByteView region = image_.sub(section.offset, section.size);
  // The scanner is fed only the gaps between abs32 bodies of kWidth bytes within this section, so
  // bytes holding absolute pointers are never read as instructions.
  Abs32GapWalker gaps(image_, region, abs32_locations_, kWidth);
  RvaToOffsetLookup target_lookup(translator_);
  if constexpr (Traits::kArmArch == 0) {
    typename Traits::Scanner scanner(image_, translator_);
    while (gaps.Next()) {
      scanner.Begin(gaps.gap());
      while (scanner.Next()) {
        const Rel32Candidate& c = scanner.candidate();
        // A candidate is kept when its target translates and it either may point outside its
        // section or lands within this section's address range [addr, addr + size).
        if (target_lookup.IsValid(c.target) &&
            (c.can_point_outside_section ||
             (c.target >= section.addr &&
              c.target < section.addr + section.size))) {
          scanner.Accept();
          rel32_locations_[0].push_back(c.location);
        }
      }
    }
  } else {
    std::unique_ptr<typename Traits::Scanner> scanner;
    if constexpr (Traits::kArmArch == 32) {
      scanner = std::make_unique<Rel32ScannerAArch32>(
          image_, translator_,
          IsThumb2Section(image_, section) ? Rel32ScannerAArch32::Mode::kThumb2
                                           : Rel32ScannerAArch32::Mode::kArm);
    } else {
      scanner = std::make_unique<Rel32ScannerAArch64>(image_, translator_);
    }
    while (gaps.Next()) {
      scanner->Begin(gaps.gap());
      while (scanner->Next()) {
        const ArmRel32Candidate& c = scanner->candidate();
        const ImageOffset target = target_lookup.Convert(c.target);
        if (target == kInvalidImageOffset) continue;
        // The target must fall inside some code section, not just this one. With sections at
        // offsets 0x1000 (size 0x200) and 0x3000, a target 0x1300 finds 0x3000 as upper bound,
        // takes the 0x1000 section as holder, and is rejected since 0x1300 >= 0x1200.
        auto it = std::upper_bound(
            code_sections_.begin(), code_sections_.end(), target,
            [](ImageOffset t, const ElfSection* s) { return t < s->offset; });
        if (it == code_sections_.begin()) continue;
        const ElfSection* holder = *(it - 1);
        if (target >= holder->offset + holder->size) continue;
        scanner->Accept();
        rel32_locations_[c.encoding].push_back(c.location);
      }
    }
  }
}

template <typename Traits>
void ElfDisassembler<Traits>::FinishRel32Locations() {
  // Sizes the lists when no code section was scanned, so the readers in MakeReferenceTypes can
  // always index [0] or [encoding].
  if (rel32_locations_.empty()) {
    rel32_locations_.resize(Traits::kArmArch == 32   ? aarch32::kEncodingCount
                            : Traits::kArmArch == 64 ? aarch64::kEncodingCount
                                                     : 1);
  }
  for (OffsetList& list : rel32_locations_) {
    std::sort(list.begin(), list.end());
    list.shrink_to_fit();
  }
}

template <typename Traits>
std::vector<ReferenceType> ElfDisassembler<Traits>::MakeReferenceTypes() const {
  using Self = ElfDisassembler<Traits>;
  std::vector<ReferenceType> types;
  // Type tag 0: relocation entries, read from the relocation sections and written through the
  // translator.
  types.push_back(
      {{kAddrSize<Traits>, 0, 0},
       [](Disassembler& d, ImageOffset lower, ImageOffset upper) {
         return static_cast<Self&>(d).MakeRelocReader(lower, upper);
       },
       [](Disassembler& d,
          MutableByteView image) -> std::unique_ptr<ReferenceWriter> {
         return std::make_unique<ElfRelocWriter>(
             image, kAddrSize<Traits>, static_cast<Self&>(d).translator_);
       },
       nullptr});
  // Type tag 1: absolute pointers at the abs32 locations, in pool 1.
  types.push_back(
      {{kAddrSize<Traits>, 1, 1},
       [](Disassembler& d, ImageOffset lower,
          ImageOffset upper) -> std::unique_ptr<ReferenceReader> {
         Self& self = static_cast<Self&>(d);
         return std::make_unique<Abs32Reader>(
             Abs32LocationWalker(self.image_, AbsAddress(kAddrSize<Traits>, 0),
                                 self.abs32_locations_, lower, upper),
             self.translator_);
       },
       [](Disassembler& d,
          MutableByteView image) -> std::unique_ptr<ReferenceWriter> {
         return std::make_unique<Abs32Writer>(
             image, AbsAddress(kAddrSize<Traits>, 0),
             static_cast<Self&>(d).translator_);
       },
       nullptr});
  if constexpr (Traits::kArmArch == 0) {
    // Type tag 2 on x86: 4-byte relative branches from the single rel32 list, in pool 2.
    types.push_back(
        {{4, 2, 2},
         [](Disassembler& d, ImageOffset lower,
            ImageOffset upper) -> std::unique_ptr<ReferenceReader> {
           Self& self = static_cast<Self&>(d);
           return std::make_unique<Rel32Reader>(self.image_, lower, upper,
                                                self.rel32_locations_[0],
                                                self.translator_);
         },
         [](Disassembler& d,
            MutableByteView image) -> std::unique_ptr<ReferenceWriter> {
           return std::make_unique<Rel32Writer>(
               image, static_cast<Self&>(d).translator_);
         },
         nullptr});
  } else {
    const int count = Traits::kArmArch == 32 ? aarch32::kEncodingCount
                                             : aarch64::kEncodingCount;
    // One type per ARM encoding, with tag 2 + encoding and the codec's width, all sharing pool 2;
    // the factories capture that encoding's codec and pick its list of locations.
    for (int e = 0; e < count; ++e) {
      const ArmBranchEncoding encoding = static_cast<ArmBranchEncoding>(e);
      const ArmBranchCodec& codec = Traits::kArmArch == 32
                                        ? GetAArch32Codec(encoding)
                                        : GetAArch64Codec(encoding);
      types.push_back(
          {{codec.width, static_cast<TypeTag>(2 + e), 2},
           [&codec, encoding](
               Disassembler& d, ImageOffset lower,
               ImageOffset upper) -> std::unique_ptr<ReferenceReader> {
             Self& self = static_cast<Self&>(d);
             return std::make_unique<ArmRel32Reader>(
                 codec, self.translator_, self.image_,
                 self.rel32_locations_[encoding], lower, upper);
           },
           [&codec](Disassembler& d,
                    MutableByteView image) -> std::unique_ptr<ReferenceWriter> {
             return std::make_unique<ArmRel32Writer>(
                 codec, image, static_cast<Self&>(d).translator_);
           },
           [&codec, encoding](
               Disassembler&, ByteView old_image,
               ByteView new_image) -> std::unique_ptr<ReferenceMixer> {
             return std::make_unique<ArmRel32Mixer>(codec, encoding, old_image,
                                                    new_image);
           }});
    }
  }
  return types;
}

// The members are defined in this file, so each traits struct needs its explicit instantiation
// here to be linkable elsewhere.
template class ElfDisassembler<ElfTraitsX86>;
template class ElfDisassembler<ElfTraitsX64>;
template class ElfDisassembler<ElfTraitsAArch32>;
template class ElfDisassembler<ElfTraitsAArch64>;

}  // namespace zucc
