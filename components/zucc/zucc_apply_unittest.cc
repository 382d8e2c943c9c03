/*
 * Tests the in-memory apply. Patches are built from recipes by the test writer, parsed by
 * ZuccPatchReader and run through ApplyImagePatch. Whole-image tests compare the rebuilt bytes
 * with the expected image. Failure tests change one element's recipe or raw stream bytes and match
 * the captured error line. The reference tests skip the copy passes: they call CorrectReferences
 * directly on slot images through SlotDisassembler, with the new image laid out as the copies
 * would have left it.
 */
#include "components/zucc/zucc_apply.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "components/zucc/disassembler.h"
#include "components/zucc/patch_reader.h"
#include "components/zucc/test/log_capture.h"
#include "components/zucc/test/patch_writer.h"
#include "components/zucc/test/slot_disassembler.h"
#include "gtest/gtest.h"

namespace zucc {
namespace {

using test::Bytes;
using test::ElementSpec;
using test::PatchSpec;
using test::ScopedErrorCapture;
using test::SlotDisassembler;
using test::Stream;
using test::View;
using test::WritePatch;

// Bytes step by 7 from `seed`, wrapping at 256, so Sequence(3, 1) is 1, 8, 15. Two different seeds
// differ at every offset.
Bytes Sequence(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Grows `out` first and then copies. `bytes` may view another vector, but not `out` itself, whose
// storage the resize can move.
void Append(Bytes& out, ByteView bytes) {
  const size_t at = out.size();
  out.resize(at + bytes.size());
  std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

// kPatchReadError marks a refusal by the reader. Otherwise `out` gets exactly the header's new
// size, as ApplyImagePatch requires, and is filled with 0xCD so any byte the apply leaves
// unwritten shows up in the comparison.
ZuccStatus Apply(const Bytes& old_image, const Bytes& patch, Bytes& out) {
  std::optional<ZuccPatchReader> reader = ZuccPatchReader::Create(View(patch));
  if (!reader) return ZuccStatus::kPatchReadError;
  out.assign(reader->new_size(), 0xCD);
  return ApplyImagePatch(View(old_image), *reader, {out.data(), out.size()});
}

TEST(ZuccApplyTest, RebuildsNewImageFromCopiesExtraDataAndRawDeltas) {
  const Bytes old_image = Sequence(300, 1);
  // New: 10 fresh bytes, old [100, 200) with three bytes changed, 5 fresh
  // bytes, old [0, 80) (a backward source jump), then old [150, 300).
  Bytes new_image = Sequence(10, 99);
  Append(new_image, View(old_image).sub(100, 100));
  new_image[10] ^= 0x80;
  new_image[55] += 1;
  new_image[109] -= 3;
  const Bytes fresh = Sequence(5, 200);
  Append(new_image, View(fresh));
  Append(new_image, View(old_image).sub(0, 80));
  Append(new_image, View(old_image).sub(150, 150));

  // Each triple is old offset, new offset, length. The copies land at 10, at 115 (10 + 100 + 5)
  // and at 195 (115 + 80), which leaves [0, 10) and [110, 115) as extra data, 345 bytes in all.
  PatchSpec recipe =
      test::MakeRawPatch(View(old_image), View(new_image),
                         {{100, 10, 100}, {0, 115, 80}, {150, 195, 150}});
  // The changed bytes at 10, 55 and 109 all lie in the first copy's new range [10, 110), so there
  // is one raw delta each.
  ASSERT_EQ(recipe.elements[0].raw_deltas.size(), 3u);
  Bytes out;
  EXPECT_EQ(Apply(old_image, WritePatch(recipe), out), ZuccStatus::kSuccess);
  EXPECT_EQ(out, new_image);

  // The same image as two elements, each with its own old region.
  PatchSpec two = recipe;
  // The split at 110 falls between the first copy and the 5 fresh bytes.
  ElementSpec first =
      test::MakeRawPatch(View(old_image), {new_image.data(), 110},
                         {{100, 10, 100}})
          .elements[0];
  // Offsets here are relative to this element's own new region, so old [0, 80) lands at 5 (115 -
  // 110) and old [150, 300) at 85 (195 - 110).
  ElementSpec second =
      test::MakeRawPatch(View(old_image),
                         {new_image.data() + 110, new_image.size() - 110},
                         {{0, 5, 80}, {150, 85, 150}})
          .elements[0];
  // Places the second region right after the first, so together they tile all 345 bytes.
  second.new_offset = 110;
  two.elements = {first, second};
  EXPECT_EQ(Apply(old_image, WritePatch(two), out), ZuccStatus::kSuccess);
  EXPECT_EQ(out, new_image);
}

TEST(ZuccApplyTest, ImageChecks) {
  const Bytes old_image = Sequence(64, 3);
  const Bytes new_image = Sequence(70, 9);
  PatchSpec recipe =
      test::MakeRawPatch(View(old_image), View(new_image), {{0, 6, 64}});
  const Bytes patch = WritePatch(recipe);

  // One wrong old byte: refused before anything is written.
  Bytes bad_old = old_image;
  // One flipped bit keeps the size right but changes the CRC-32, so only the CRC check can refuse
  // it.
  bad_old[20] ^= 1;
  std::optional<ZuccPatchReader> reader = ZuccPatchReader::Create(View(patch));
  ASSERT_TRUE(reader);
  Bytes out(70, 0xCD);
  {
    ScopedErrorCapture capture;
    EXPECT_EQ(ApplyImagePatch(View(bad_old), *reader, {out.data(), out.size()}),
              ZuccStatus::kInvalidOldImage);
    EXPECT_TRUE(capture.Contains("Invalid old_image."));
  }
  // Still all 0xCD: the old-image check runs before any element writes.
  EXPECT_EQ(out, Bytes(70, 0xCD));

  // The elements still rebuild the right bytes; only the expected CRC disagrees, so the failure
  // comes from the final new-image check.
  recipe.header.new_crc ^= 1;
  ScopedErrorCapture capture;
  EXPECT_EQ(Apply(old_image, WritePatch(recipe), out),
            ZuccStatus::kInvalidNewImage);
  EXPECT_TRUE(capture.Contains("Invalid new_image."));
}

// Patches that pass the reader but cannot be applied.
TEST(ZuccApplyTest, ElementFailures) {
  const Bytes old_image = Sequence(32, 5);
  const Bytes new_image = Sequence(40, 11);
  // Each case edits the one element of an otherwise applicable single-copy recipe and names the
  // line that must be logged on the way to kFatal.
  struct Case {
    const char* name;
    std::function<void(ElementSpec&)> edit;
    std::string message;
  } cases[] = {
      {"no disassembler", [](ElementSpec& e) { e.exe_type = kExeTypeZtf; },
       "Failed to create Disassembler"},
      // An incomplete VarUInt after the last whole equivalence.
      {"trailing equivalence bytes",
       [](ElementSpec& e) {
         // One whole VarUInt of 32, then 0x80, whose continuation bit promises a byte that never
         // comes.
         Bytes lengths;
         test::AppendVarUInt(lengths, 32);
         lengths.push_back(0x80);
         e.stream_override[static_cast<size_t>(Stream::kLengths)] = lengths;
       },
       "Found trailing equivalence and extra_data"},
      {"raw delta past the copies",
       [](ElementSpec& e) {
         // Offset 32 is one past the 32 bytes the only copy covers.
         e.raw_deltas = {{32, 1}};
       },
       "Error reading equivalences"},
      {"raw delta of zero before the end",
       [](ElementSpec& e) {
         // Written as raw stream bytes rather than through raw_deltas, so that a value of 0 comes
         // before the end of the stream.
         e.stream_override[static_cast<size_t>(Stream::kRawDeltaGaps)] =
             Bytes{0, 0};
         e.stream_override[static_cast<size_t>(Stream::kRawDeltaValues)] =
             Bytes{0, 1};
       },
       "Found trailing raw_delta"},
      {"reference delta without references",
       [](ElementSpec& e) { e.reference_deltas = {0}; },
       "Found trailing ref_delta_source"},
  };
  // A fresh recipe per case, so no edit leaks into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchSpec recipe =
        test::MakeRawPatch(View(old_image), View(new_image), {{0, 4, 32}});
    c.edit(recipe.elements[0]);
    Bytes out;
    ScopedErrorCapture capture;
    EXPECT_EQ(Apply(old_image, WritePatch(recipe), out), ZuccStatus::kFatal);
    EXPECT_TRUE(capture.Contains(c.message));
  }
}

// The reference pass of the patch's only element over slot images, the new
// one as the copy passes would have left it.
bool CorrectSlots(const Bytes& old_image, const Bytes& patch,
                  Bytes& new_image) {
  std::optional<ZuccPatchReader> reader = ZuccPatchReader::Create(View(patch));
  if (!reader) {
    ADD_FAILURE() << "patch does not parse";
    return false;
  }
  // Built over the new image as it stands, before the pass rewrites its slots in place through the
  // mutable view.
  SlotDisassembler old_d(View(old_image));
  SlotDisassembler new_d(View(new_image));
  // Only element 0 is used; every patch passed here has exactly one element.
  return CorrectReferences(old_d, new_d, View(old_image), reader->elements()[0],
                           {new_image.data(), new_image.size()});
}

TEST(ZuccApplyTest, CorrectsReferencesThroughProjectionAndTable) {
  // Old: four slots pointing at 0, 16, 24 and 8. New: 8 bytes inserted in
  // front, so every target moves by 8; the last slot is redirected to an
  // extra target at 4 by its key delta.
  const Bytes old_image = test::MakeSlots({0, 16, 24, 8});
  // One copy of all 32 old bytes at new offset 8; the 8 bytes in front are extra data.
  ElementSpec e;
  e.old_length = 32;
  e.new_length = 40;
  e.equivalences = {{0, 8, 32}};
  e.extra_data = Bytes(8, 0);
  // Extra target 4 lies in the inserted front bytes, where no old target projects, since every
  // projected target is at 8 or more.
  e.extra_targets = {{0, {4}}};
  // Table: 4, 8, 16, 24, 32. Nearest keys: 0+8 -> 1, 16+8 -> 3, 24+8 -> 4,
  // 8+8 -> 2, moved to key 0 by -2.
  e.reference_deltas = {0, 0, 0, -2};
  PatchSpec recipe;
  recipe.header.old_size = 32;
  recipe.header.new_size = 40;
  recipe.elements = {e};

  // The copy passes' result: 8 zero bytes, then the old slots unchanged, so every slot still holds
  // its old target.
  Bytes new_image(8, 0);
  Append(new_image, View(old_image));
  ASSERT_TRUE(CorrectSlots(old_image, WritePatch(recipe), new_image));
  Bytes expected(8, 0);
  Append(expected, View(test::MakeSlots({8, 24, 32, 4})));
  EXPECT_EQ(new_image, expected);
}

TEST(ZuccApplyTest, ReferenceFailures) {
  // Each case builds slots, one equivalence with extra data for the rest, and reference deltas,
  // and expects the reference pass to fail with the named line.
  struct Case {
    const char* name;
    std::vector<uint32_t> slots;
    Equivalence equivalence;
    std::vector<int32_t> deltas;
    // Bytes of an extra-target list of pool 0.
    std::optional<Bytes> extra_targets;
    std::string message;
  } cases[] = {
      // Slot 1 points past the old element and projects to the table's
      // only entry, 0.
      {"too few deltas",
       {0, 16},
       {0, 0, 16},
       {0},
       std::nullopt,
       "Error reading reference_delta"},
      {"key below zero",
       {0, 16},
       {0, 0, 16},
       {-1, 0},
       std::nullopt,
       "Invalid reference_delta"},
      {"key past the table",
       {0, 16},
       {0, 0, 16},
       {0, 1},
       std::nullopt,
       "Invalid reference_delta"},
      {"too many deltas",
       {0, 16},
       {0, 0, 16},
       {0, 0, 0},
       std::nullopt,
       "Found trailing ref_delta_source"},
      {"undecodable extra target",
       {0, 16},
       {0, 0, 16},
       {0, 0},
       Bytes{0x80},
       "Found trailing extra_targets"},
      // No equivalence covers a target: the pool has no targets at all.
      {"empty table",
       {40, 40},
       {8, 8, 8},
       {0},
       std::nullopt,
       "Invalid reference_delta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes old_image = test::MakeSlots(c.slots);
    ElementSpec e;
    e.old_length = e.new_length = static_cast<uint32_t>(old_image.size());
    e.equivalences = {c.equivalence};
    // Extra data fills every byte the single equivalence leaves, so only the reference streams are
    // at fault.
    e.extra_data = Bytes(old_image.size() - c.equivalence.length, 0);
    e.reference_deltas = c.deltas;
    PatchSpec recipe;
    recipe.header.old_size = recipe.header.new_size = e.old_length;
    recipe.elements = {e};
    Bytes patch = WritePatch(recipe);
    if (c.extra_targets) {
      // Replaces the empty pool count at the end with one raw list.
      patch.resize(patch.size() - 4);
      // As laid out here: a 4-byte count of 1, pool 0 in one byte, then the list's byte size in 4
      // bytes, low byte first; the sizes used fit in that first byte.
      Bytes list = {1, 0, 0, 0, 0};
      list.push_back(static_cast<uint8_t>(c.extra_targets->size()));
      list.insert(list.end(), 3, 0);
      Append(list, View(*c.extra_targets));
      Append(patch, View(list));
    }
    // Starts from the old bytes; each case expects the pass to fail.
    Bytes new_image = old_image;
    ScopedErrorCapture capture;
    EXPECT_FALSE(CorrectSlots(old_image, patch, new_image));
    EXPECT_TRUE(capture.Contains(c.message));
  }
}

}  // namespace
}  // namespace zucc
