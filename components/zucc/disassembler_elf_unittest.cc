/*
 * Tests the ELF side of the disassemblers: the relocation reader and writer on hand-built buffers,
 * Thumb-2 detection, and, when the compiled shared object is present, type detection, image
 * trimming, header rejection and a full identity patch. RelocImage gives the relocation tests a
 * zeroed 0x2000-byte image whose translator maps offsets to RVAs one to one, so expected targets
 * equal the values written. Tests that need the compiled file skip rather than fail when reading
 * it returns no bytes.
 */
#include "components/zucc/disassembler_elf.h"

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "components/zucc/patch_reader.h"
#include "components/zucc/reloc_elf.h"
#include "components/zucc/test/disassembler_test_util.h"
#include "components/zucc/test/log_capture.h"
#include "components/zucc/test/patch_writer.h"
#include "components/zucc/test/pe_builder.h"
#include "components/zucc/zucc_apply.h"
#include "gtest/gtest.h"

namespace zucc {
namespace {

using test::PutAt;
using test::ReadReferences;
using test::ReadTestFile;
using test::View;
using Bytes = std::vector<uint8_t>;
using Refs = std::vector<Reference>;

// 8-byte REL entries of a 32-bit image at 0x1000, offsets equal to RVAs.
struct RelocImage {
  RelocImage() : image(0x2000, 0) {
    EXPECT_EQ(translator.Initialize({{0, 0x2000, 0, 0x2000}}),
              RvaTranslator::kOk);
  }
  // Writes one REL entry: a 4-byte r_offset and then a 4-byte info word, which carries only the
  // bare type here.
  void Entry(size_t at, uint32_t r_offset, uint32_t type) {
    PutAt<uint32_t>(image, at, r_offset);
    PutAt<uint32_t>(image, at + 4, type);
  }
  // Drains a reader over every listed section between lower and upper; the 8 passed in is the
  // relocation type the reader keeps.
  Refs Read(ImageOffset lower, ImageOffset upper) {
    ElfRelocReader reader(View(image), kAddressSize4, sections, 8, lower, upper,
                          translator);
    Refs refs;
    while (auto r = reader.Next()) refs.push_back(*r);
    return refs;
  }
  Bytes image;
  RvaTranslator translator;
  std::vector<ElfRelocSection> sections;
};

TEST(ElfRelocTest, WalksSectionsWithinBounds) {
  RelocImage r;
  // Two sections of 8-byte entries: four entries from 0x1000 to 0x1018, and two at 0x1100 and
  // 0x1108.
  r.sections = {{{0x1000, 0x20}, 8}, {{0x1100, 0x10}, 8}};
  r.Entry(0x1000, 0x100, 8);
  r.Entry(0x1008, 0x200, 8);
  r.Entry(0x1010, 0x300, 8);
  r.Entry(0x1018, 0x400, 7);   // another type
  // 0x1FFD plus a 4-byte body reaches 0x2001, one byte past the 0x2000-byte image.
  r.Entry(0x1100, 0x1FFD, 8);  // body past the end
  r.Entry(0x1108, 0x500, 8);
  // Entry 0x1018 has the wrong type and entry 0x1100 fails the bound, so four of six remain, each
  // with the entry's own offset as location and its r_offset as target.
  EXPECT_EQ(
      r.Read(0, 0x2000),
      (Refs{
          {0x1000, 0x100}, {0x1008, 0x200}, {0x1010, 0x300}, {0x1108, 0x500}}));
  // Lower 0x1003 starts at 0x1008; upper 0x1013 reads the entry it cuts.
  EXPECT_EQ(r.Read(0x1003, 0x1013), (Refs{{0x1008, 0x200}, {0x1010, 0x300}}));

  // 0x108 starts inside the first section's 0x100..0x110 range and the section at 0x200 is empty;
  // pruning leaves two sections, the second at 0x300.
  std::vector<ElfRelocSection> list = {{{0x100, 0x10}, 8},
                                       {{0x108, 0x10}, 8},
                                       {{0x200, 0}, 8},
                                       {{0x300, 0x10}, 8}};
  PruneElfRelocSections(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].region.offset, 0x300u);
}

TEST(ElfRelocTest, SixtyFourBitAndWriter) {
  Bytes image(0x100, 0);
  RvaTranslator t;
  ASSERT_EQ(t.Initialize({{0, 0x100, 0, 0x100}}), RvaTranslator::kOk);
  // Two 24-byte entries at 0x40 and 0x58: the first names an address far past the 0x100-byte image
  // and is skipped, the second names 0x20 with type 8.
  PutAt<uint64_t>(image, 0x40, 0x100000000ull);
  PutAt<uint64_t>(image, 0x48, 8);
  PutAt<uint64_t>(image, 0x58, 0x20);
  PutAt<uint64_t>(image, 0x60, 8);
  std::vector<ElfRelocSection> sections = {{{0x40, 0x30}, 24}};
  ElfRelocReader reader(View(image), kAddressSize8, sections, 8, 0, 0x100, t);
  EXPECT_EQ(reader.Next(), (Reference{0x58, 0x20}));
  EXPECT_FALSE(reader.Next());

  ElfRelocWriter writer({image.data(), image.size()}, kAddressSize8, t);
  // Writing a reference stores its target in the 8-byte r_offset field at its location.
  writer.Put({0x58, 0x30});
  EXPECT_EQ(image[0x58], 0x30);
  const Bytes before = image;
  // 0xF9 plus 8 bytes reaches 0x101, one byte past the image.
  writer.Put({0xF9, 0x30});  // the field would pass the end
  EXPECT_EQ(image, before);
}

TEST(ElfDisassemblerTest, ThumbDetection) {
  Bytes image(0x100, 0);
  // The three cases differ only in address, size and content: 0x8002 over zeros reads as Thumb-2,
  // 0x8000 over four equal leading words reads as ARM, and clearing the first of those words turns
  // the answer back to Thumb-2.
  EXPECT_TRUE(IsThumb2Section(View(image), {1, 6, 0x8002, 0, 0x40, 0}));
  for (int i = 0; i < 4; ++i) PutAt<uint32_t>(image, 4 * i, 0xEA000000);
  EXPECT_FALSE(IsThumb2Section(View(image), {1, 6, 0x8000, 0, 40, 0}));
  PutAt<uint32_t>(image, 0, 0);
  EXPECT_TRUE(IsThumb2Section(View(image), {1, 6, 0x8000, 0, 40, 0}));
}

TEST(ElfDisassemblerTest, CompiledSharedObject) {
  const Bytes image = ReadTestFile("elf_x86_64.so");
  if (image.empty()) GTEST_SKIP() << "no native compiler";
  auto d = MakeDisassembler(View(image), kExeTypeElfX64);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetExecutableTypeName(), "ELF x64");
  EXPECT_EQ(d->size(), image.size());
  const auto types = d->MakeReferenceTypes();
  // Three types: relocations, the absolute addresses they name, and branches; the first is 8 bytes
  // wide on x64 and the branch type has no mixer.
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].traits.width, 8u);
  EXPECT_FALSE(types[2].mixer_factory);
  const Refs relocs = ReadReferences(*d, 0);
  EXPECT_EQ(relocs.size(), 3u);
  EXPECT_EQ(ReadReferences(*d, 1).size(), 3u);
  EXPECT_GT(ReadReferences(*d, 2).size(), 3u);
  // The same bytes must be refused when another ELF machine is asked for.
  EXPECT_FALSE(MakeDisassembler(View(image), kExeTypeElfX86));
  EXPECT_FALSE(MakeDisassembler(View(image), kExeTypeElfAArch64));

  // Trailing bytes are not part of the image.
  Bytes longer = image;
  longer.resize(image.size() + 100, 0);
  auto cut = MakeDisassembler(View(longer), kExeTypeElfX64);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), image.size());

  // The identity patch rewrites every reference to what it was.
  size_t count = 0;
  // One patch element spanning the whole image, marked as x64 ELF so applying it runs this
  // disassembler over both sides.
  test::PatchSpec recipe =
      test::MakeRawPatch(View(image), View(image),
                         {{0, 0, static_cast<ImageOffset>(image.size())}});
  recipe.elements[0].exe_type = kExeTypeElfX64;
  for (size_t t = 0; t < types.size(); ++t) {
    // Targets at or past the image end are handed to the matching pool as extra targets; the set
    // sorts them and removes duplicates.
    std::set<ImageOffset> dangling;
    for (const Reference& r : ReadReferences(*d, t)) {
      ++count;
      if (r.target >= image.size()) dangling.insert(r.target);
    }
    recipe.elements[0].extra_targets.emplace_back(
        static_cast<PoolTag>(t),
        std::vector<ImageOffset>(dangling.begin(), dangling.end()));
  }
  // One zero delta for every reference counted across all three types.
  recipe.elements[0].reference_deltas.assign(count, 0);
  const Bytes patch = test::WritePatch(recipe);
  auto reader = ZuccPatchReader::Create(View(patch));
  ASSERT_TRUE(reader);
  Bytes out(image.size(), 0);
  ASSERT_EQ(ApplyImagePatch(View(image), *reader, {out.data(), out.size()}),
            ZuccStatus::kSuccess);
  // Applying the identity patch must reproduce the image byte for byte.
  EXPECT_EQ(out, image);
}

TEST(ElfDisassemblerTest, HeaderChecks) {
  const Bytes image = ReadTestFile("elf_x86_64.so");
  if (image.empty()) GTEST_SKIP() << "no native compiler";
  // Builds the section table offset from the three low bytes of the header word at 40, which is
  // enough while that offset stays below 0x1000000.
  const uint64_t shoff = image[40] | image[41] << 8 | image[42] << 16;
  const uint16_t shnum = image[60] | image[61] << 8;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    bool parses;
  };
  // Each case edits one header field of a copy; moving the program header offset past the end
  // still parses when the program header count is set to zero.
  const Case cases[] = {
      {"relocatable", [](Bytes& b) { PutAt<uint16_t>(b, 16, 1); }, false},
      {"core", [](Bytes& b) { PutAt<uint16_t>(b, 16, 4); }, false},
      {"executable", [](Bytes& b) { PutAt<uint16_t>(b, 16, 2); }, true},
      {"big-endian", [](Bytes& b) { b[5] = 2; }, false},
      {"string table index out of range",
       [&](Bytes& b) { PutAt<uint16_t>(b, 62, shnum); }, false},
      {"string table not terminated",
       [&](Bytes& b) {
         // Locates the string table's section header from the index at 62 with 64 bytes per
         // header, reads its offset and size, and replaces the table's last byte with a nonzero
         // one.
         const uint64_t header = shoff + 64 * (b[62] | b[63] << 8);
         uint64_t offset, size;
         std::memcpy(&offset, &b[header + 24], 8);
         std::memcpy(&size, &b[header + 32], 8);
         b[offset + size - 1] = 'x';
       },
       false},
      {"section table past the end",
       [&](Bytes& b) { PutAt<uint16_t>(b, 60, shnum + 1); }, false},
      {"program headers past the end",
       [](Bytes& b) { PutAt<uint64_t>(b, 32, b.size() - 8); }, false},
      {"no program headers, offset past the end",
       [](Bytes& b) {
         PutAt<uint64_t>(b, 32, 0xFFFFFFFFFFull);
         PutAt<uint16_t>(b, 56, 0);
       },
       true},
      {"section address above the bound",
       [&](Bytes& b) { PutAt<uint64_t>(b, shoff + 6 * 64 + 16, 0x7FFF0001); },
       false},
      {"section data one byte past the file",
       [&](Bytes& b) {
         PutAt<uint64_t>(b, shoff + 6 * 64 + 24, b.size() - 0xD3);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes edited = image;
    c.edit(edited);
    EXPECT_EQ(MakeDisassembler(View(edited), kExeTypeElfX64) != nullptr,
              c.parses);
  }
  // Every prefix at a 97-byte step, starting with the empty one, must be refused.
  for (size_t n = 0; n < image.size(); n += 97) {
    Bytes cut(image.begin(), image.begin() + n);
    EXPECT_FALSE(MakeDisassembler(View(cut), kExeTypeElfX64));
  }
}

}  // namespace
}  // namespace zucc
