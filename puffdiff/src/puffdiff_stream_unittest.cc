/*
 * Builds files from raw bits, raw bytes and zlib deflates with LayoutBuilder. The tests check that
 * each file's reading view, read whole or in pieces and with or without the cache, holds the
 * listed puffs, and that writing that view back through a writing view reproduces the file byte
 * for byte. Further tests cover seeking, end-of-view and closed-view behaviour, refusal of
 * inconsistent extents, and the file and memory streams used underneath.
 */
#include "puffdiff/src/puffdiff_stream.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "puffdiff/src/file_stream.h"
#include "puffdiff/src/memory_stream.h"
#include "puffdiff/src/test_util.h"

namespace puffdiff {
namespace {

using test::Bytes;
using test::Layout;
using test::LayoutBuilder;
using test::ReadStream;

// A cache_size of 0 turns the cache off.
std::unique_ptr<PuffdiffStream> ReadingView(const Layout& layout,
                                            size_t cache_size) {
  return PuffdiffStream::CreateForPuff(
      std::make_unique<ReadStream>(&layout.file), std::make_shared<Puffer>(),
      layout.puff_size, layout.deflates, layout.puffs, cache_size);
}

// Reads the whole view in piece-byte reads; a piece larger than the view makes a single read.
// Returns empty and records a failure if creation or any read fails.
Bytes ReadView(const Layout& layout, size_t cache_size, size_t piece) {
  auto view = ReadingView(layout, cache_size);
  EXPECT_TRUE(view);
  if (!view) {
    return {};
  }
  Bytes out(layout.puff_size);
  for (size_t pos = 0; pos < out.size(); pos += piece) {
    size_t n = std::min(piece, out.size() - pos);
    if (!view->Read(out.data() + pos, n)) {
      ADD_FAILURE() << "read at " << pos;
      return {};
    }
  }
  return out;
}

// Writes view_bytes in piece-byte writes to a writing view over an in-memory stream and returns
// what reached it, or empty on failure.
Bytes WriteView(const Layout& layout, const Bytes& view_bytes, size_t piece) {
  Bytes out;
  auto view = PuffdiffStream::CreateForHuff(
      std::make_unique<MemoryStream>(&out), std::make_shared<Huffer>(),
      layout.puff_size, layout.deflates, layout.puffs);
  EXPECT_TRUE(view);
  if (!view) {
    return {};
  }
  for (size_t pos = 0; pos < view_bytes.size(); pos += piece) {
    size_t n = std::min(piece, view_bytes.size() - pos);
    if (!view->Write(view_bytes.data() + pos, n)) {
      ADD_FAILURE() << "write at " << pos;
      return {};
    }
  }
  return out;
}

// zlib output of test::TextLike(size, seed) at the given level and strategy.
Bytes Deflated(size_t size, uint32_t seed, int level = 6,
               int strategy = Z_DEFAULT_STRATEGY) {
  return test::ZlibDeflate(test::TextLike(size, seed), level, strategy);
}

// Each layout is first read in one piece with the cache off, which puffs each deflate straight
// into the caller's buffer. That view is the reference for the other reads and the writes.
TEST(PuffdiffStreamTest, ViewsRoundTripTheFile) {
  struct Case {
    const char* name;
    Layout layout;
  } cases[] = {
      {"no deflates", LayoutBuilder().RawBytes({1, 2, 3, 4, 5}).Build()},
      {"aligned deflates between raw bytes",
       LayoutBuilder()
           .RawBytes({'P', 'K', 3, 4})
           .Deflate(Deflated(5000, 1))
           .RawBytes({9, 8, 7})
           .Deflate(Deflated(300, 2, 9, Z_FIXED))
           .RawBytes({0xEE})
           .Build()},
      {"deflates at odd bits",
       LayoutBuilder()
           .Raw(13, 0x1ABC)
           .Deflate(Deflated(4000, 3))
           .Raw(21, 0x15A5A5)
           // No stored blocks: their padding depends on where they lie.
           .Deflate(Deflated(70000, 4, 1, Z_RLE))
           .Raw(3, 0b101)
           .RawBytes({0x11, 0x22})
           .Build()},
      {"one deflate filling the file",
       LayoutBuilder().Deflate(Deflated(100, 5, 1)).Build()},
      {"deflate ending mid-byte at the end of the file",
       LayoutBuilder().Raw(5, 0x1F).Deflate(Deflated(1000, 6)).Build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout& layout = c.layout;
    // One piece larger than the view keeps every read on the in-place path.
    Bytes view = ReadView(layout, 0, layout.puff_size + 1);
    ASSERT_EQ(view.size(), layout.puff_size);
    for (size_t i = 0; i < layout.puffs.size(); ++i) {
      EXPECT_EQ(
          Bytes(view.begin() + layout.puffs[i].offset,
                view.begin() + layout.puffs[i].offset + layout.puffs[i].length),
          layout.puff_bytes[i]);
    }
    // Pieces that split puffs, with and without the cache, give the same
    // view.
    EXPECT_EQ(ReadView(layout, 0, 4093), view);
    // When the cache holds the largest puff, 7-byte pieces re-enter each puff many times and take
    // it from the cache.
    EXPECT_EQ(ReadView(layout, 1 << 20, 7), view);
    EXPECT_EQ(ReadView(layout, 1 << 20, 4096), view);

    // A single write and 5-byte writes, which split puffs and gap bytes, must both rebuild
    // layout.file.
    EXPECT_EQ(WriteView(layout, view, view.size() + 1), layout.file);
    EXPECT_EQ(WriteView(layout, view, 5), layout.file);
  }
}

// Deflate 0 covers bits 3 to 12, bits 13 and 14 are the gap, and deflate 1 covers bits 15 to 24.
// Byte 1 is therefore shared by both deflates and the gap, and the writing view must complete it
// through last_byte_ with no extra byte.
TEST(PuffdiffStreamTest, DeflatesSharingAByte) {
  // Two empty fixed blocks of 10 bits each: the first ends at bit 13, the
  // second starts at bit 15.
  Bytes empty_fixed = {0x03, 0x00};
  Layout layout = LayoutBuilder()
                      .Raw(3, 0b110)
                      .Deflate(empty_fixed)
                      .Raw(2, 0b10)
                      .Deflate(empty_fixed)
                      .Raw(7, 0)
                      .RawBytes({0x42})
                      .Build();
  ASSERT_EQ(layout.deflates[0].offset + layout.deflates[0].length, 13u);
  ASSERT_EQ(layout.deflates[1].offset, 15u);
  // Gap byte 0b110, puff, gap byte 0b10, puff, the rest of byte 3 (bits 25
  // to 31), then 0x42.
  Bytes puff = {0x00, 0x00, 0xA0, 0xFF, 0x81};
  Bytes expected = {0b110};
  expected.insert(expected.end(), puff.begin(), puff.end());
  expected.push_back(0b10);
  expected.insert(expected.end(), puff.begin(), puff.end());
  expected.push_back(0x00);
  expected.push_back(0x42);
  Bytes view = ReadView(layout, 0, 64);
  EXPECT_EQ(view, expected);
  // One-byte writes hand the shared gap byte over on its own.
  EXPECT_EQ(WriteView(layout, view, 1), layout.file);
  EXPECT_EQ(WriteView(layout, view, 64), layout.file);
}

// The offsets include a backward seek (10, then 1), a position among the leading raw bytes, and
// the puff's end, which falls on the trailing raw bytes. Each seek is checked through GetOffset
// and by reading to the end against a full read.
TEST(PuffdiffStreamTest, SeeksInsideAPuffAndAtTheEnd) {
  Layout layout = LayoutBuilder()
                      .RawBytes({1, 2, 3})
                      .Deflate(Deflated(3000, 7))
                      .RawBytes({4, 5})
                      .Build();
  Bytes view = ReadView(layout, 0, layout.puff_size);
  for (size_t cache : {size_t{0}, size_t{1} << 20}) {
    auto stream = ReadingView(layout, cache);
    ASSERT_TRUE(stream);
    for (uint64_t offset : {uint64_t{10}, uint64_t{1}, uint64_t{200},
                            layout.puffs[0].offset + layout.puffs[0].length}) {
      ASSERT_TRUE(stream->Seek(offset));
      uint64_t position = 0;
      ASSERT_TRUE(stream->GetOffset(&position));
      EXPECT_EQ(position, offset);
      Bytes rest(layout.puff_size - offset);
      ASSERT_TRUE(stream->Read(rest.data(), rest.size()));
      EXPECT_TRUE(std::equal(rest.begin(), rest.end(), view.begin() + offset));
    }
    // At the end, reading nothing succeeds and reading a byte fails.
    ASSERT_TRUE(stream->Seek(layout.puff_size));
    uint8_t byte;
    EXPECT_TRUE(stream->Read(&byte, 0));
    EXPECT_FALSE(stream->Read(&byte, 1));
    // Beyond the view's end Seek fails, and a reading view refuses writes.
    EXPECT_FALSE(stream->Seek(layout.puff_size + 1));
    EXPECT_FALSE(stream->Write(&byte, 1));
    EXPECT_TRUE(stream->Close());
    // After Close, Seek and even an empty Read fail.
    EXPECT_FALSE(stream->Seek(0));
    EXPECT_FALSE(stream->Read(&byte, 0));
  }
}

// A writing view accepts only Seek(0) and no reads.
TEST(PuffdiffStreamTest, WritingViewIsWrittenFrontToBackOnly) {
  Layout layout =
      LayoutBuilder().RawBytes({1}).Deflate(Deflated(500, 8)).Build();
  Bytes view = ReadView(layout, 0, layout.puff_size);
  Bytes out;
  auto stream = PuffdiffStream::CreateForHuff(
      std::make_unique<MemoryStream>(&out), std::make_shared<Huffer>(),
      layout.puff_size, layout.deflates, layout.puffs);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->Seek(1));
  uint8_t byte = 0;
  EXPECT_FALSE(stream->Read(&byte, 1));
  ASSERT_TRUE(stream->Write(view.data(), view.size()));
  EXPECT_EQ(out, layout.file);
  // Nothing can follow the end of the view.
  EXPECT_FALSE(stream->Write(&byte, 1));

  // A puff that does not huff fails the write.
  view[layout.puffs[0].offset + 2] = 0x60;
  out.clear();
  // A new writing view over the cleared output, since the first one has reached its end.
  stream = PuffdiffStream::CreateForHuff(
      std::make_unique<MemoryStream>(&out), std::make_shared<Huffer>(),
      layout.puff_size, layout.deflates, layout.puffs);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->Write(view.data(), view.size()));
}

// Each case breaks one check made at creation: equal counts, the last puff within puff_size, no
// overlap, sorted order by neighbours, no end that wraps, and the last deflate's rounded-up end
// within the file.
TEST(PuffdiffStreamTest, InconsistentExtentsAreRefused) {
  Layout layout = LayoutBuilder()
                      .RawBytes({1, 2})
                      .Deflate(Deflated(500, 9))
                      .RawBytes({3})
                      .Deflate(Deflated(500, 10))
                      .RawBytes({4})
                      .Build();
  struct Case {
    const char* name;
    std::vector<BitRange> deflates;
    std::vector<ByteRange> puffs;
    uint64_t puff_size;
  } cases[] = {
      {"more puffs than deflates",
       {layout.deflates[0]},
       layout.puffs,
       layout.puff_size},
      {"puff past the view's end", layout.deflates, layout.puffs,
       layout.puffs[1].offset + layout.puffs[1].length - 1},
      {"overlapping deflates",
       {layout.deflates[0], {layout.deflates[0].offset + 8, 16}},
       layout.puffs,
       layout.puff_size},
      {"unsorted puffs",
       layout.deflates,
       {layout.puffs[1], layout.puffs[0]},
       layout.puff_size},
      {"extent whose end wraps around",
       {layout.deflates[0], {layout.deflates[1].offset, UINT64_MAX}},
       layout.puffs,
       layout.puff_size},
      {"deflate past the end of the file",
       {layout.deflates[0], {layout.file.size() * 8 - 8, 16}},
       layout.puffs,
       layout.puff_size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(PuffdiffStream::CreateForPuff(
        std::make_unique<ReadStream>(&layout.file), std::make_shared<Puffer>(),
        c.puff_size, c.deflates, c.puffs, 0));
  }
  // A deflate listed where the file holds other bits fails the read.
  std::vector<BitRange> shifted = layout.deflates;
  // A one-bit shift keeps the extents consistent, so creation succeeds. The failure appears only
  // when the second deflate is puffed from the wrong bit.
  shifted[1].offset += 1;
  auto view = PuffdiffStream::CreateForPuff(
      std::make_unique<ReadStream>(&layout.file), std::make_shared<Puffer>(),
      layout.puff_size, shifted, layout.puffs, 0);
  ASSERT_TRUE(view);
  Bytes out(layout.puff_size);
  EXPECT_FALSE(view->Read(out.data(), out.size()));
}

// Covers the position after a read, failure of reads past the end and of Seek(UINT64_MAX), a Close
// that succeeds once only, and calls on closed or invalid files failing.
TEST(PuffdiffStreamTest, FileStreamReadsAndWritesFiles) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  base::FilePath path = dir.GetPath().AppendComponent(L"file.bin");
  {
    FileStream stream(base::File(path, base::File::FLAG_CREATE_ALWAYS |
                                           base::File::FLAG_WRITE |
                                           base::File::FLAG_READ));
    ASSERT_TRUE(stream.Write("abcdef", 6));
    uint64_t value = 0;
    ASSERT_TRUE(stream.GetSize(&value));
    EXPECT_EQ(value, 6u);
    ASSERT_TRUE(stream.Seek(2));
    char buffer[4] = {};
    ASSERT_TRUE(stream.Read(buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "cdef");
    ASSERT_TRUE(stream.GetOffset(&value));
    EXPECT_EQ(value, 6u);
    // Reading past the end fails.
    ASSERT_TRUE(stream.Seek(5));
    EXPECT_FALSE(stream.Read(buffer, 2));
    EXPECT_FALSE(stream.Seek(UINT64_MAX));
    EXPECT_TRUE(stream.Close());
    EXPECT_FALSE(stream.Close());
    EXPECT_FALSE(stream.GetSize(&value));
  }
  FileStream invalid{base::File()};
  uint64_t size = 0;
  EXPECT_FALSE(invalid.GetSize(&size));
  uint8_t byte = 0;
  EXPECT_FALSE(invalid.Read(&byte, 1));
}

// Writing four bytes at offset 1 of three overwrites two and extends the vector to five. Seeking
// past the end and the following one-byte read fail, and a closed stream refuses writes and seeks.
TEST(PuffdiffStreamTest, MemoryStreamGrowsAsItIsWritten) {
  Bytes memory;
  MemoryStream stream(&memory);
  ASSERT_TRUE(stream.Write("abc", 3));
  ASSERT_TRUE(stream.Seek(1));
  ASSERT_TRUE(stream.Write("XYZW", 4));
  EXPECT_EQ(memory, (Bytes{'a', 'X', 'Y', 'Z', 'W'}));
  EXPECT_FALSE(stream.Seek(6));
  uint8_t byte;
  EXPECT_FALSE(stream.Read(&byte, 1));
  ASSERT_TRUE(stream.Close());
  EXPECT_FALSE(stream.Write("a", 1));
  EXPECT_FALSE(stream.Seek(0));
}

}  // namespace
}  // namespace puffdiff
