/*
 * Tests PuffPatch and ApplyPuffPatch end to end. Patches built by the test helpers from old and
 * new layouts are applied through real temporary files and through in-memory streams, with the
 * puff cache off and on. A table of malformed patches then checks that each reaches its own
 * status. `Apply` is the shared in-memory entry point; it clears the output first, so each call
 * starts from an empty new file.
 */
#include "puffdiff/src/puffpatch.h"

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "puffdiff/src/memory_stream.h"
#include "puffdiff/src/patch_test_util.h"
#include "puffdiff/src/puffdiff.pb.h"
#include "puffdiff/src/puffdiff_stream.h"
#include "puffdiff/src/test_util.h"

namespace puffdiff {
namespace {

using test::BrotliEncode;
using test::Bytes;
using test::Layout;
using test::LayoutBuilder;
using test::MakePatch;
using test::NewLayout;
using test::OldLayout;
using test::WritePuffdiffPatch;

// The default 1 MiB cache keeps the cached path in use unless a test passes 0.
PuffdiffStatus Apply(const Bytes& old_file, const Bytes& patch, Bytes* new_file,
                     size_t cache_size = 1 << 20) {
  new_file->clear();
  return PuffPatch(std::make_unique<test::ReadStream>(&old_file),
                   std::make_unique<MemoryStream>(new_file), patch.data(),
                   patch.size(), cache_size);
}

TEST(PuffPatchTest, AppliesToFilesThroughTheirPuffedViews) {
  Layout old_layout = OldLayout();
  Layout new_layout = NewLayout();
  Bytes patch = MakePatch(old_layout, new_layout);

  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  // Writes the whole byte vector into the temp dir, replacing any earlier file of that name.
  auto write = [&](const wchar_t* name, const Bytes& bytes) {
    base::File file(dir.GetPath().AppendComponent(name),
                    base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_WRITE);
    ASSERT_TRUE(file.WriteAtCurrentPosAndCheck(bytes));
  };
  write(L"old", old_layout.file);
  write(L"patch", patch);
  auto open = [&](const wchar_t* name, uint32_t flags) {
    return base::File(dir.GetPath().AppendComponent(name), flags);
  };
  // The arguments are input, patch, output, in that order; the output is created empty and filled
  // by the apply.
  EXPECT_EQ(ApplyPuffPatch(open(L"old", base::File::FLAG_OPEN_EXISTING |
                                            base::File::FLAG_READ),
                           open(L"patch", base::File::FLAG_OPEN_EXISTING |
                                              base::File::FLAG_READ),
                           open(L"new", base::File::FLAG_CREATE_ALWAYS |
                                            base::File::FLAG_WRITE)),
            kPuffdiffOk);
  base::File result =
      open(L"new", base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  // Sized from the file's length, so any extra or missing byte fails the comparison below.
  Bytes new_file(static_cast<size_t>(result.GetLength()));
  ASSERT_TRUE(result.ReadAtCurrentPosAndCheck(new_file));
  EXPECT_EQ(new_file, new_layout.file);

  // In memory, with the puff cache off and on.
  for (size_t cache : {size_t{0}, size_t{1} << 20}) {
    ASSERT_EQ(Apply(old_layout.file, patch, &new_file, cache), kPuffdiffOk);
    EXPECT_EQ(new_file, new_layout.file);
  }

  // A patch over files without deflates is a plain zucc patch in a wrapper.
  Layout plain_old = LayoutBuilder().RawBytes({1, 2, 3, 4}).Build();
  Layout plain_new = LayoutBuilder().RawBytes({1, 2, 9, 4, 5}).Build();
  ASSERT_EQ(Apply(plain_old.file, MakePatch(plain_old, plain_new), &new_file),
            kPuffdiffOk);
  EXPECT_EQ(new_file, plain_new.file);
}

TEST(PuffPatchTest, MissingFilesAreReported) {
  Bytes patch = MakePatch(OldLayout(), NewLayout());
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  base::FilePath patch_path = dir.GetPath().AppendComponent(L"patch");
  {
    base::File file(patch_path,
                    base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_WRITE);
    ASSERT_TRUE(file.WriteAtCurrentPosAndCheck(patch));
  }
  // No patch file: its size cannot be read.
  EXPECT_EQ(ApplyPuffPatch(base::File(), base::File(), base::File()),
            kPuffdiffStreamError);
  // No old file: the source view cannot be made.
  EXPECT_EQ(
      ApplyPuffPatch(base::File(),
                     base::File(patch_path, base::File::FLAG_OPEN_EXISTING |
                                                base::File::FLAG_READ),
                     base::File()),
      kPuffdiffReadError);
}

TEST(PuffPatchTest, BadPatchesGiveTheirStatus) {
  Layout old_layout = OldLayout();
  Layout new_layout = NewLayout();
  Bytes good = MakePatch(old_layout, new_layout);

  // A header of the right type with no extents gives empty views, so the inner patch alone decides
  // the outcome.
  metadata::PatchHeader zucc_header;
  zucc_header.set_type(metadata::PatchHeader::ZUCC);
  std::string empty_zucc_header = zucc_header.SerializeAsString();

  // A header of exactly 256 bytes (an unknown field fills it), whose size
  // is written 00 00 01 00.
  std::string header_256;
  {
    // A version-only header keeps type 0. Reaching kPuffdiffBadPatchType therefore shows that a
    // size whose third byte is nonzero was read correctly and the header parsed.
    metadata::PatchHeader header;
    header.set_version(7);
    header_256 = header.SerializeAsString();
    std::string filler(256 - header_256.size() - 3, 'f');
    // Tag of field 15, length-delimited: (15 << 3) | 2 = 122, which fits in one byte.
    header_256.push_back(static_cast<char>((15 << 3) | 2));
    // Two-byte varint length: the low 7 bits with the continuation bit set, then the remaining
    // bits. This holds while the filler is 128 to 16383 bytes, and the total comes to s + 3 + (256
    // − s − 3) = 256.
    header_256.push_back(static_cast<char>(0x80 | (filler.size() & 0x7F)));
    header_256.push_back(static_cast<char>(filler.size() >> 7));
    header_256 += filler;
  }
  ASSERT_EQ(header_256.size(), 256u);

  // Each case fails at its first failing check. Seven bytes are too short for magic and size, a
  // zero header size parses as an empty header of type 0, and a size of 1 with no bytes after it
  // overruns the patch.
  struct Case {
    const char* name;
    Bytes patch;
    PuffdiffStatus status;
  } cases[] = {
      {"7 bytes", {'P', 'U', 'F', '1', 0, 0, 0}, kPuffdiffCorruptPatch},
      {"empty header, type 0",
       {'P', 'U', 'F', '1', 0, 0, 0, 0},
       kPuffdiffBadPatchType},
      {"bad magic", {'P', 'U', 'F', '2', 0, 0, 0, 0}, kPuffdiffBadMagic},
      {"header size past the end",
       {'P', 'U', 'F', '1', 0, 0, 0, 1},
       kPuffdiffBadHeader},
      {"header that does not parse",
       {'P', 'U', 'F', '1', 0, 0, 0, 2, 0xFF, 0xFF},
       kPuffdiffBadHeader},
      {"256-byte header", WritePuffdiffPatch(header_256, {}),
       kPuffdiffBadPatchType},
      {"empty inner patch", WritePuffdiffPatch(empty_zucc_header, {}),
       kPuffdiffCorruptPatch},
      {"inner patch not Brotli",
       WritePuffdiffPatch(empty_zucc_header, {0xFF, 0xFF, 0xFF, 0xFF}),
       kPuffdiffCorruptPatch},
      {"Brotli stream with trailing bytes",
       WritePuffdiffPatch(empty_zucc_header,
                          [] {
                            // A valid one-byte Brotli stream followed by a single zero byte, which
                            // decoding must still reject.
                            Bytes inner = BrotliEncode({'a'});
                            inner.push_back(0);
                            return inner;
                          }()),
       kPuffdiffCorruptPatch},
      {"inner patch not zucc",
       WritePuffdiffPatch(empty_zucc_header, BrotliEncode({'n', 'o'})),
       kPuffdiffBadInnerPatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes new_file;
    EXPECT_EQ(Apply(old_layout.file, c.patch, &new_file), c.status);
  }

  Bytes new_file;
  // The header size is one more than the bytes after it; then exactly them.
  Bytes cut = WritePuffdiffPatch(empty_zucc_header, {});
  // The serialised header is short, so adding one to the low size byte cannot carry into byte 6.
  cut[7] += 1;
  EXPECT_EQ(Apply(old_layout.file, cut, &new_file), kPuffdiffBadHeader);

  // The right patch applied to another old file.
  Layout other = LayoutBuilder()
                     .RawBytes({'P', 'K', 3, 4, 0, 0})
                     .Deflate(test::ZlibDeflate(test::TextLike(60000, 9), 9,
                                                Z_DEFAULT_STRATEGY))
                     .Build();
  // The right patch on a differently laid out file fails while building or reading its puffed
  // view, so it gives a read error rather than a bad old image.
  EXPECT_EQ(Apply(other.file, good, &new_file), kPuffdiffReadError);
  Bytes damaged = old_layout.file;
  // With one bit flipped at byte 2, the old file still reads through the view; the mismatch shows
  // up only in zucc's check of the old image.
  damaged[2] ^= 1;
  EXPECT_EQ(Apply(damaged, good, &new_file), kPuffdiffBadOldImage);
  // Deflate extents outside the old file.
  damaged.resize(old_layout.file.size() / 2);
  EXPECT_EQ(Apply(damaged, good, &new_file), kPuffdiffReadError);
}

}  // namespace
}  // namespace puffdiff
