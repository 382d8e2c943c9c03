/*
 * Tests the PE disassembler on small images built from a recipe and on compiled test files. It
 * checks which references each of the three types yields, which header edits are refused, that
 * writers never write outside the image, and that an identity patch rebuilds a compiled image byte
 * for byte.
 */
#include "components/zucc/disassembler_win32.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "components/zucc/patch_reader.h"
#include "components/zucc/test/disassembler_test_util.h"
#include "components/zucc/test/patch_writer.h"
#include "components/zucc/test/pe_builder.h"
#include "components/zucc/zucc_apply.h"
#include "gtest/gtest.h"

namespace zucc {
namespace {

using test::BuildPe;
using test::PeSpec;
using test::PutAt;
using test::ReadReferences;
using test::ReadTestFile;
using test::View;
using Bytes = std::vector<uint8_t>;
using Refs = std::vector<Reference>;

// x86 code: a call inside .text, a call into .data (refused) and an abs32
// body; .data holds a pointer listed three times, once overlapping.
Bytes X86Image() {
  // The expected references below place code at file offset 0x400 (RVA 0x1000), data at 0x600 (RVA
  // 0x2000) and relocation blocks at 0x800, under image base 0x400000.
  PeSpec recipe;
  // The first displacement, 0xFB, counts from the next instruction at RVA 0x1005 and lands on RVA
  // 0x1100, offset 0x500. The second, 0xFF6, counts from 0x100A and lands on RVA 0x2000 in .data.
  recipe.code = {0xE8, 0xFB, 0x00, 0,   0,  // call 0x1100
                 0xE8, 0xF6, 0x0F, 0,   0,  // call 0x2000
                 0x50, 0x10, 0x40, 0x00};   // abs 0x401050
  recipe.data = {0x00, 0x11, 0x40, 0x00};   // abs 0x401100
  // 0x2000 is listed twice, and 0x2002 overlaps the four bytes at 0x2000, so the abs32 list must
  // drop repeats and overlaps.
  recipe.relocs = {0x100A, 0x2000, 0x2000, 0x2002};
  return BuildPe(recipe);
}

TEST(PeDisassemblerTest, X86References) {
  Bytes image = X86Image();
  // Bytes appended after the parsed image are not part of it, so size() stays 0xA00.
  image.resize(image.size() + 0x40, 0xCC);  // an appended signature
  auto d = MakeDisassembler(View(image), kExeTypeWin32X86);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetExecutableTypeName(), "Windows PE x86");
  EXPECT_EQ(d->size(), 0xA00u);
  const auto types = d->MakeReferenceTypes();
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[1].traits.width, 4u);
  EXPECT_EQ(
      ReadReferences(*d, 0),
      (Refs{{0x808, 0x40A}, {0x814, 0x600}, {0x816, 0x600}, {0x818, 0x602}}));
  // 0x401050 minus the base is RVA 0x1050, offset 0x450. Only one 0x600 survives, and the entry at
  // 0x602 is dropped because it overlaps it.
  EXPECT_EQ(ReadReferences(*d, 1), (Refs{{0x40A, 0x450}, {0x600, 0x500}}));
  // Only the call at 0x400 counts: its displacement at 0x401 reaches 0x500, while the call at
  // 0x405, whose target lies in .data, is refused.
  EXPECT_EQ(ReadReferences(*d, 2), (Refs{{0x401, 0x500}}));
  // The abs32 at 0x40A starts below the lower bound 0x40B, so it is skipped even though its bytes
  // reach past that bound.
  auto ranged = types[1].MakeReader(*d, 0x40B, 0xA00);
  EXPECT_EQ(ranged->Next(), (Reference{0x600, 0x500}));
}

TEST(PeDisassemblerTest, X64References) {
  PeSpec recipe;
  recipe.x64 = true;
  recipe.image_base = 0x140000000ull;
  // FF 15 is a RIP-relative indirect call. From the next instruction at RVA 0x1006, 0xFFA reaches
  // 0x2000, and unlike the direct call into data it counts, with target 0x600.
  recipe.code = {0xFF, 0x15, 0xFA, 0x0F, 0, 0,  // call [rip->0x2000]
                 0xE8, 0xF5, 0x0F, 0,    0};    // call 0x2000, refused
  // The 8-byte pointer 0x140001000 is RVA 0x1000, file offset 0x400.
  recipe.data = {0x00, 0x10, 0, 0x40, 1, 0, 0, 0};
  recipe.relocs = {0x2000};
  const Bytes image = BuildPe(recipe);
  auto d = MakeDisassembler(View(image), kExeTypeWin32X64);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetExecutableType(), kExeTypeWin32X64);
  EXPECT_EQ(d->MakeReferenceTypes()[1].traits.width, 8u);
  EXPECT_EQ(ReadReferences(*d, 1), (Refs{{0x600, 0x400}}));
  EXPECT_EQ(ReadReferences(*d, 2), (Refs{{0x402, 0x600}}));
  // The x86 flavour does not take a PE32+ image.
  EXPECT_FALSE(MakeDisassembler(View(image), kExeTypeWin32X86));
}

TEST(PeDisassemblerTest, NoRelocationDirectoryStillScansCode) {
  PeSpec recipe;
  recipe.code = {0xE8, 0xFB, 0x00, 0, 0};
  auto image = BuildPe(recipe);
  auto d = MakeDisassembler(View(image), kExeTypeWin32X86);
  ASSERT_TRUE(d);
  EXPECT_TRUE(ReadReferences(*d, 0).empty());
  EXPECT_TRUE(ReadReferences(*d, 1).empty());
  EXPECT_EQ(ReadReferences(*d, 2).size(), 1u);
  Bytes copy = image;
  auto writer =
      d->MakeReferenceTypes()[0].MakeWriter(*d, {copy.data(), copy.size()});
  // With no relocation table there are no entries, so the reloc writer leaves the copy unchanged.
  writer->Put({0x808, 0x400});
  EXPECT_EQ(copy, image);
}

TEST(PeDisassemblerTest, HeaderChecks) {
  const uint32_t coff = test::kPeCoffOffset;
  const uint32_t opt = test::kPeOptionalOffset;
  const uint32_t text = test::PeSectionTableOffset(false);
  const uint32_t data = text + 40;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    bool parses;
  };
  // Offsets edited here: coff+2 is the section count, coff+16 the optional header size, opt+56
  // SizeOfImage and opt+92 the directory count. In a section header, +8 is the virtual size, +12
  // the virtual address, +16 the raw size, +20 the raw offset and +36 the characteristics
  // (0x40000000 read, 0x20000000 execute, 0x20 code).
  const Case cases[] = {
      {"e_lfanew 60", [](Bytes& b) { PutAt<uint32_t>(b, 60, 60); }, false},
      {"e_lfanew 68", [](Bytes& b) { PutAt<uint32_t>(b, 60, 68); }, false},
      {"e_lfanew past the end",
       [](Bytes& b) { PutAt<uint32_t>(b, 60, 0xFFFFFFF8); }, false},
      {"no MZ", [](Bytes& b) { b[0] = 'Z'; }, false},
      {"PE32+ magic", [&](Bytes& b) { PutAt<uint16_t>(b, opt, 0x20B); }, false},
      {"five data directories",
       [&](Bytes& b) {
         // 136 = 96 + 5 * 8, so size and count agree, yet five directories are refused.
         PutAt<uint16_t>(b, coff + 16, 136);
         PutAt<uint32_t>(b, opt + 92, 5);
       },
       false},
      {"directory count disagrees",
       [&](Bytes& b) { PutAt<uint32_t>(b, opt + 92, 15); }, false},
      // The table is still read behind the full-size optional header.
      {"ten data directories",
       [&](Bytes& b) {
         // 176 = 96 + 10 * 8.
         PutAt<uint16_t>(b, coff + 16, 176);
         PutAt<uint32_t>(b, opt + 92, 10);
       },
       true},
      {"no sections", [&](Bytes& b) { PutAt<uint16_t>(b, coff + 2, 0); },
       false},
      {"more sections than the file holds",
       [&](Bytes& b) { PutAt<uint16_t>(b, coff + 2, 0xFFFF); }, false},
      {"code readable only",
       [&](Bytes& b) { PutAt<uint32_t>(b, text + 36, 0x40000020); }, false},
      {"code executable only",
       [&](Bytes& b) { PutAt<uint32_t>(b, text + 36, 0x20000020); }, false},
      {"raw data past the file",
       [&](Bytes& b) { PutAt<uint32_t>(b, data + 16, 0x1000); }, false},
      {"raw offset past the file",
       [&](Bytes& b) { PutAt<uint32_t>(b, data + 20, 0xFFFFFF00); }, false},
      {"virtual range past SizeOfImage",
       [&](Bytes& b) { PutAt<uint32_t>(b, data + 8, 0x2001); }, false},
      {"SizeOfImage too large",
       [&](Bytes& b) { PutAt<uint32_t>(b, opt + 56, 0x7FFFFFFF); }, false},
      {"sections overlapping in RVA",
       [&](Bytes& b) { PutAt<uint32_t>(b, data + 12, 0x1100); }, false},
      {"sections out of RVA order",
       [&](Bytes& b) {
         // Moving .text past the other sections leaves the table out of RVA order, which is
         // accepted.
         PutAt<uint32_t>(b, text + 12, 0x3200);  // after .reloc
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = X86Image();
    c.edit(image);
    EXPECT_EQ(MakeDisassembler(View(image), kExeTypeWin32X86) != nullptr,
              c.parses);
  }
  // Truncated anywhere, the image is refused or parsed within its bytes.
  const Bytes image = X86Image();
  // Every cut below 0x400 ends before the code section's raw data, and each one must be refused.
  for (size_t n = 0; n < 0x400; n += 7) {
    Bytes cut(image.begin(), image.begin() + n);
    EXPECT_FALSE(MakeDisassembler(View(cut), kExeTypeWin32X86));
  }
}

// Writers are handed old locations moved by equivalences; one that cuts a
// body near the element's end must not write past it.
TEST(PeDisassemblerTest, WritersStayInsideTheImage) {
  Bytes image = X86Image();
  auto d = MakeDisassembler(View(image), kExeTypeWin32X86);
  ASSERT_TRUE(d);
  const Bytes before = image;
  // Eight 0xAB guard bytes follow the view handed to writers, so any write past its end shows up.
  Bytes guarded = image;
  guarded.resize(image.size() + 8, 0xAB);
  MutableByteView out(guarded.data(), image.size());
  for (const ReferenceType& type : d->MakeReferenceTypes()) {
    auto writer = type.MakeWriter(*d, out);
    // Locations 0x9F9 to 0xA01 give bodies that cross the end at 0xA00 or start at or past it.
    for (ImageOffset at = 0x9F9; at < 0xA02; ++at) writer->Put({at, 0x500});
  }
  // Bytes from 0x9F9 on may change, since bodies that fit get written there; nothing before that
  // may change.
  EXPECT_TRUE(
      std::equal(before.begin(), before.begin() + 0x9F9, guarded.begin()));
  for (size_t i = image.size(); i < guarded.size(); ++i) {
    EXPECT_EQ(guarded[i], 0xAB) << i;
  }
}

// Counts the references of all three types; the identity patch needs one delta for each.
size_t CountAll(Disassembler& d) {
  size_t n = 0;
  for (size_t t = 0; t < 3; ++t) n += ReadReferences(d, t).size();
  return n;
}

TEST(PeDisassemblerTest, CompiledImages) {
  struct Case {
    const char* file;
    ExecutableType type;
    bool relocs;
  };
  const Case cases[] = {
      {"pe_x86_64_reloc.exe", kExeTypeWin32X64, true},
      {"pe_x86_64_noreloc.exe", kExeTypeWin32X64, false},
      {"pe_i686_reloc.exe", kExeTypeWin32X86, true},
      {"pe_i686_noreloc.exe", kExeTypeWin32X86, false},
  };
  int found = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes image = ReadTestFile(c.file);
    if (image.empty()) continue;  // that compiler is not installed
    ++found;
    auto d = MakeDisassembler(View(image), c.type);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), image.size());
    EXPECT_EQ(ReadReferences(*d, 0).empty(), !c.relocs);
    EXPECT_EQ(ReadReferences(*d, 1).empty(), !c.relocs);
    EXPECT_GT(ReadReferences(*d, 2).size(), 10u);

    // The identity patch of a typed element rewrites every reference to
    // what it was.
    test::PatchSpec recipe =
        test::MakeRawPatch(View(image), View(image),
                           {{0, 0, static_cast<ImageOffset>(image.size())}});
    recipe.elements[0].exe_type = c.type;
    // A zero delta for every reference keeps each one at the target it already had.
    recipe.elements[0].reference_deltas.assign(CountAll(*d), 0);
    // Targets past the element (zero-filled data) are no equivalence's:
    // the patch lists them as extra targets of the new image.
    for (size_t t = 0; t < 3; ++t) {
      // The set sorts and deduplicates the dangling targets of one type.
      std::set<ImageOffset> dangling;
      for (const Reference& r : ReadReferences(*d, t)) {
        if (r.target >= image.size()) dangling.insert(r.target);
      }
      recipe.elements[0].extra_targets.emplace_back(
          static_cast<PoolTag>(t),
          std::vector<ImageOffset>(dangling.begin(), dangling.end()));
    }
    const Bytes patch = test::WritePatch(recipe);
    auto reader = ZuccPatchReader::Create(View(patch));
    ASSERT_TRUE(reader);
    Bytes out(image.size(), 0);
    ASSERT_EQ(ApplyImagePatch(View(image), *reader, {out.data(), out.size()}),
              ZuccStatus::kSuccess);
    EXPECT_EQ(out, image);
  }
  EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace zucc
