/*
 * Tests the patch reader on patches that test::WritePatch builds from PatchSpec recipes, most of
 * them derived from ValidSpec. Malformed cases edit either the recipe or the written bytes, then
 * compare the first error captured by ScopedErrorCapture with the line Create must log. Other
 * tests drive the decoders on hand-built streams. The last two cover the ByteCursor, CRC-32 and
 * disassembler helpers.
 */
#include "components/zucc/patch_reader.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "components/zucc/byte_cursor.h"
#include "components/zucc/crc32.h"
#include "components/zucc/disassembler.h"
#include "components/zucc/test/log_capture.h"
#include "components/zucc/test/patch_writer.h"
#include "gtest/gtest.h"

namespace zucc {
namespace {

using test::Bytes;
using test::ElementSpec;
using test::PatchSpec;
using test::ScopedErrorCapture;
using test::Stream;
using test::View;
using test::WritePatch;

// A valid one-element patch: 16 old bytes, 20 new bytes, one equivalence
// of 12 bytes and 8 bytes of extra data.
PatchSpec ValidSpec() {
  PatchSpec recipe;
  recipe.header.old_size = 16;
  recipe.header.new_size = 20;
  ElementSpec& e = recipe.elements.emplace_back();
  e.old_length = 16;
  e.new_length = 20;
  // Old [2, 14) and new [4, 16) fit their elements, and the 20 - 12 = 8 uncovered new bytes match
  // the 8 extra bytes.
  e.equivalences = {{2, 4, 12}};
  e.extra_data = Bytes(8, 0xAA);
  return recipe;
}

// Each byte string goes through both decoders. {0xFF x4, 0x80} fails because a fifth byte may not
// continue, and {0x80} fails because the bytes end while one more is expected.
TEST(ZuccPatchReaderTest, VarIntDecoding) {
  struct Case {
    Bytes bytes;
    std::optional<uint32_t> unsigned_value;
    std::optional<int32_t> signed_value;
  } cases[] = {
      {{0x00}, 0u, 0},
      {{0x01}, 1u, -1},
      {{0x02}, 2u, 1},
      {{0x7F}, 0x7Fu, -64},
      {{0x80, 0x01}, 0x80u, 64},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFu, INT32_MIN},
      // The fifth byte gives only its low four bits.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFFu, INT32_MIN},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x80}, std::nullopt, std::nullopt},
      {{0x80}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  ScopedErrorCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    ByteCursor u_cursor(View(c.bytes));
    uint32_t u = 0;
    EXPECT_EQ(ReadVarUInt(u_cursor, &u), c.unsigned_value.has_value());
    if (c.unsigned_value) {
      EXPECT_EQ(u, *c.unsigned_value);
      EXPECT_TRUE(u_cursor.empty());
    } else {
      // A failed decode consumes nothing.
      EXPECT_EQ(u_cursor.size(), c.bytes.size());
    }
    ByteCursor s_cursor(View(c.bytes));
    int32_t s = 0;
    EXPECT_EQ(ReadVarInt(s_cursor, &s), c.signed_value.has_value());
    if (c.signed_value) {
      EXPECT_EQ(s, *c.signed_value);
    }
  }
  EXPECT_TRUE(capture.Contains("Impossible to read VarUInt from source."));
  EXPECT_TRUE(capture.Contains("Impossible to read VarInt from source."));
}

TEST(ZuccPatchReaderTest, ReadsValidPatch) {
  PatchSpec recipe = ValidSpec();
  // Arbitrary values: Create keeps the minor version and the CRCs without checking them, and only
  // CheckOldImage and CheckNewImage compare CRCs.
  recipe.header.minor_version = 0xBEEF;
  recipe.header.old_crc = 0x11111111;
  recipe.header.new_crc = 0x22222222;
  recipe.elements[0].raw_deltas = {{3, 5}};
  recipe.elements[0].reference_deltas = {-1};
  recipe.elements[0].extra_targets = {{7, {1, 5}}, {2, {9}}};
  const Bytes patch = WritePatch(recipe);
  std::optional<ZuccPatchReader> reader = ZuccPatchReader::Create(View(patch));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->minor_version(), 0xBEEF);
  EXPECT_EQ(reader->old_crc(), 0x11111111u);
  EXPECT_EQ(reader->new_crc(), 0x22222222u);
  ASSERT_EQ(reader->elements().size(), 1u);
  const ElementPatchReader& element = reader->elements()[0];
  EXPECT_EQ(element.old_element(), (Element{{0, 16}, kExeTypeNoOp}));
  EXPECT_EQ(element.new_element(), (Element{{0, 20}, kExeTypeNoOp}));

  // Each decoder starts over, so streams read the same twice.
  for (int pass = 0; pass < 2; ++pass) {
    EquivalenceStream eqs = element.GetEquivalenceStream();
    EXPECT_EQ(eqs.Next(), (Equivalence{2, 4, 12}));
    EXPECT_FALSE(eqs.Next());
    EXPECT_TRUE(eqs.Done());
  }
  RawDeltaStream raw = element.GetRawDeltaStream();
  EXPECT_EQ(raw.Next(), (RawDelta{3, 5}));
  EXPECT_TRUE(raw.Done());
  ReferenceDeltaStream refs = element.GetReferenceDeltaStream();
  EXPECT_EQ(refs.Next(), -1);
  EXPECT_TRUE(refs.Done());
  ExtraTargetStream targets = element.GetExtraTargetStream(7);
  EXPECT_EQ(targets.Next(), 1u);
  EXPECT_EQ(targets.Next(), 5u);
  EXPECT_FALSE(targets.Next());
  EXPECT_TRUE(element.GetExtraTargetStream(3).Done());
  ExtraDataStream extra = element.GetExtraDataStream();
  // Asking for 9 of the 8 extra bytes fails without advancing, so asking for all 8 still succeeds
  // and empties the stream.
  EXPECT_FALSE(extra.Next(9));
  EXPECT_TRUE(extra.Next(8));
  EXPECT_TRUE(extra.Done());
}

TEST(ZuccPatchReaderTest, EmptyPatchCoversOnlyEmptyImage) {
  PatchSpec recipe;
  Bytes patch = WritePatch(recipe);
  // The 24-byte header plus a 4-byte element count of 0; new_size 0 lets the coverage check pass.
  ASSERT_EQ(patch.size(), 28u);
  std::optional<ZuccPatchReader> reader = ZuccPatchReader::Create(View(patch));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->elements().empty());
}

// Each case breaks one thing of a valid patch and names the line the
// reader must log.
TEST(ZuccPatchReaderTest, RefusesMalformedPatches) {
  struct Case {
    const char* name;
    std::function<void(PatchSpec&)> edit_spec;
    // Byte-level truncations count from the 28 bytes of header and element count. 28 + 21 is one
    // byte short of the 22-byte element header. 28 + 24 keeps 2 of the first buffer's 4 size
    // bytes. 28 + 26 keeps that size but none of the bytes it announces.
    std::function<void(Bytes&)> edit_bytes;
    std::string message;
  } cases[] = {
      {"short header", nullptr, [](Bytes& b) { b.resize(23); },
       "Impossible to read header from source."},
      {"magic", nullptr, [](Bytes& b) { b[3] ^= 1; },
       "Patch contains invalid magic."},
      {"major 1", [](PatchSpec& s) { s.header.major_version = 1; }, nullptr,
       "Patch major version doesn't match. Expected: 2, Actual: 1."},
      {"major 3", [](PatchSpec& s) { s.header.major_version = 3; }, nullptr,
       "Patch major version doesn't match. Expected: 2, Actual: 3."},
      {"no element count", nullptr, [](Bytes& b) { b.resize(26); },
       "Impossible to read element_count from source."},
      // A huge count reserves nothing: the read runs out of bytes.
      {"count past the data",
       [](PatchSpec& s) { s.element_count = 0xFFFFFFFF; }, nullptr,
       "Impossible to read ElementMatch from source."},
      {"short element header", nullptr, [](Bytes& b) { b.resize(28 + 21); },
       "Impossible to read ElementMatch from source."},
      {"unknown type",
       [](PatchSpec& s) {
         // Version 1 is set too, so only the type check can fail.
         s.elements[0].exe_type = static_cast<ExecutableType>(0x41424344);
         s.elements[0].version = 1;
       },
       nullptr, "Invalid ExecutableType found."},
      {"element version",
       [](PatchSpec& s) {
         // This type expects version 1, so only the version check fails.
         s.elements[0].exe_type = kExeTypeWin32X86;
         s.elements[0].version = 2;
       },
       nullptr, "Element version doesn't match. Expected: 1, Actual: 2."},
      {"empty old", [](PatchSpec& s) { s.elements[0].old_length = 0; }, nullptr,
       "Empty patch element found."},
      {"empty new", [](PatchSpec& s) { s.elements[0].new_length = 0; }, nullptr,
       "Empty patch element found."},
      {"truncated buffer size", nullptr, [](Bytes& b) { b.resize(28 + 24); },
       "Impossible to read buffer size from source."},
      {"truncated buffer", nullptr, [](Bytes& b) { b.resize(28 + 26); },
       "Impossible to read buffer content from source."},
      {"extra data one short",
       [](PatchSpec& s) { s.elements[0].extra_data.pop_back(); }, nullptr,
       "Incorrect amount of extra_data."},
      {"extra data one long",
       [](PatchSpec& s) { s.elements[0].extra_data.push_back(0); }, nullptr,
       "Incorrect amount of extra_data."},
      {"equivalence one past old",
       [](PatchSpec& s) {
         s.elements[0].equivalences = {{5, 0, 12}};
       },
       nullptr, "Out of bounds equivalence detected."},
      {"equivalence starting at old end",
       [](PatchSpec& s) {
         // A zero length at offset 16 is still out of bounds. The 20 extra bytes would make the
         // extra-data total right, so only the bounds check fails.
         s.elements[0].equivalences = {{16, 0, 0}};
         s.elements[0].extra_data = Bytes(20, 0);
       },
       nullptr, "Out of bounds equivalence detected."},
      {"equivalence one past new",
       [](PatchSpec& s) {
         s.elements[0].equivalences = {{0, 9, 12}};
       },
       nullptr, "Out of bounds equivalence detected."},
      {"no pool count", nullptr, [](Bytes& b) { b.resize(b.size() - 4); },
       "Impossible to read pool_count from source."},
      {"no pool tag", nullptr, [](Bytes& b) { b[b.size() - 4] = 1; },
       "Impossible to read pool_tag from source."},
      {"pool tag none",
       [](PatchSpec& s) {
         s.elements[0].extra_targets = {{0xFF, {}}};
       },
       nullptr, "Invalid pool_tag encountered in ExtraTargetList."},
      {"pool tag twice",
       [](PatchSpec& s) {
         // The repeated tag 4 is not adjacent to its first use.
         s.elements[0].extra_targets = {{4, {1}}, {1, {}}, {4, {2}}};
       },
       nullptr, "Multiple ExtraTargetList found for the same pool_tag."},
      {"old region past old image",
       [](PatchSpec& s) { s.elements[0].old_offset = 1; }, nullptr,
       "Invalid element encountered."},
      {"new region past new image",
       [](PatchSpec& s) { s.header.new_size = 19; }, nullptr,
       "Invalid element encountered."},
      {"gap before element",
       [](PatchSpec& s) {
         // 1 + 20 = 21 fits the new image, so only the required start of 0 fails.
         s.header.new_size = 21;
         s.elements[0].new_offset = 1;
       },
       nullptr, "Invalid element encountered."},
      {"overlapping elements",
       [](PatchSpec& s) {
         // The copy starts at 19 but the first element ends at 20. Since 19 + 20 = 39 fits, only
         // contiguity fails.
         s.header.new_size = 39;
         s.elements.push_back(s.elements[0]);
         s.elements[1].new_offset = 19;
       },
       nullptr, "Invalid element encountered."},
      {"short coverage", [](PatchSpec& s) { s.header.new_size = 21; }, nullptr,
       "Patch elements don't fully cover new image file."},
      {"4 GiB new image", [](PatchSpec& s) { s.header.new_size = 0xFFFFFFFF; },
       nullptr, "Patch elements don't fully cover new image file."},
      {"trailing byte", nullptr, [](Bytes& b) { b.push_back(0); },
       "Patch was not fully consumed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ValidSpec has no extra targets, so its patch ends with a 4-byte pool count of 0. Dropping
    // the last 4 bytes removes the count, and writing 1 into its first byte makes it nonzero with
    // no tag after it.
    PatchSpec recipe = ValidSpec();
    if (c.edit_spec) c.edit_spec(recipe);
    Bytes patch = WritePatch(recipe);
    if (c.edit_bytes) c.edit_bytes(patch);
    ScopedErrorCapture capture;
    // Only the first error is compared; a VarUInt failure, for one, is followed by a stack trace.
    EXPECT_FALSE(ZuccPatchReader::Create(View(patch)));
    ASSERT_FALSE(capture.errors().empty());
    EXPECT_EQ(capture.errors().front(), c.message);
  }
}

// Create checks the type only through IsKnownExecutableType and ElementVersionOf, so kExeTypeZtf
// parses.
TEST(ZuccPatchReaderTest, AcceptsRecognisedTypeWithoutDisassembler) {
  PatchSpec recipe = ValidSpec();
  recipe.elements[0].exe_type = kExeTypeZtf;
  const Bytes patch = WritePatch(recipe);
  EXPECT_TRUE(ZuccPatchReader::Create(View(patch)));
}

TEST(ZuccPatchReaderTest, StreamsEndAtBrokenEntries) {
  ScopedErrorCapture capture;
  // A zero value ends the raw deltas there.
  const Bytes gaps = {0, 0, 0};
  const Bytes values = {1, 0, 2};
  RawDeltaStream raw(View(gaps), View(values));
  EXPECT_EQ(raw.Next(), (RawDelta{0, 1}));
  EXPECT_FALSE(raw.Next());
  // The third gap and value are still unread, so the stream stops without being done.
  EXPECT_FALSE(raw.Done());

  // A gap that carries the target past 32 bits ends the list.
  Bytes targets;
  test::AppendVarUInt(targets, 0xFFFFFFF0);
  test::AppendVarUInt(targets, 0x10);
  ExtraTargetStream extra(View(targets));
  EXPECT_EQ(extra.Next(), 0xFFFFFFF0u);
  // 0xFFFFFFF1 + 0x10 passes kMaxOffset.
  EXPECT_FALSE(extra.Next());

  // A source delta below zero ends the equivalences.
  Bytes src, dst, len;
  test::AppendVarInt(src, -1);
  test::AppendVarUInt(dst, 0);
  test::AppendVarUInt(len, 1);
  EquivalenceStream eqs(View(src), View(dst), View(len));
  EXPECT_FALSE(eqs.Next());
}

TEST(ZuccSharedTypesTest, CursorAndCrc) {
  const Bytes bytes = {1, 2, 3, 4, 5};
  ByteCursor cursor(View(bytes), 1);
  ByteView region;
  EXPECT_FALSE(cursor.ReadRegion(5, &region));
  EXPECT_EQ(cursor.size(), 4u);
  EXPECT_TRUE(cursor.PeekMatches("\x02\x03"));
  EXPECT_TRUE(cursor.ConsumeIfMatches("\x02"));
  // Only 3 bytes remain; the test expects this failed Skip to leave the cursor empty.
  EXPECT_FALSE(cursor.Skip(4));
  EXPECT_TRUE(cursor.empty());

  EXPECT_EQ(CalculateCrc32({}), 0u);
  const char* check = "123456789";
  // 0xCBF43926 is the well-known CRC-32 check value for the ASCII digits 1 to 9.
  EXPECT_EQ(CalculateCrc32({reinterpret_cast<const uint8_t*>(check), 9}),
            0xCBF43926u);
}

// There is no disassembler for kExeTypeDex on empty bytes or for type value 1; the no-op type
// gives one of size 0.
TEST(ZuccSharedTypesTest, MakeDisassembler) {
  EXPECT_FALSE(MakeDisassembler({}, kExeTypeDex));
  EXPECT_FALSE(MakeDisassembler({}, static_cast<ExecutableType>(1)));
  std::unique_ptr<Disassembler> noop = MakeDisassembler({}, kExeTypeNoOp);
  ASSERT_TRUE(noop);
  EXPECT_EQ(noop->size(), 0u);
  EXPECT_EQ(noop->GetExecutableTypeName(), "(Unknown)");
  EXPECT_TRUE(noop->MakeReferenceTypes().empty());
  EXPECT_EQ(ElementVersionOf(kExeTypeElfAArch64), 1);
  EXPECT_EQ(ElementVersionOf(kExeTypeDex), 0xFFFF);
}

}  // namespace
}  // namespace zucc
