/*
 * Builds puffdiff patches for tests. MakePatch gets the puffed view of each layout through
 * PuffdiffStream and writes a zucc raw patch that copies the views' common prefix and carries the
 * rest. It Brotli-compresses that patch and places it after the PUF1 magic, a big-endian 32-bit
 * header length and a serialised PatchHeader that holds both files' deflate and puff extents.
 * OldLayout and NewLayout build matching files with two deflate streams between raw bytes.
 * PatchFixtures returns three patches that all start from the same old file.
 */
#include "puffdiff/src/patch_test_util.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <memory>

#include "components/zucc/test/patch_writer.h"
#include "gtest/gtest.h"
#include "puffdiff/src/puffdiff.pb.h"
#include "puffdiff/src/puffdiff_stream.h"

namespace puffdiff::test {

namespace {

// Deflate extents are already in bits and are copied as they are. Puff extents are byte ranges, so
// offset and length are multiplied by 8: a puff at byte 12 of length 40 becomes offset 96, length
// 320.
void SetStreamInfo(const Layout& layout, metadata::StreamInfo* info) {
  for (const BitRange& deflate : layout.deflates) {
    metadata::BitExtent* extent = info->add_deflates();
    extent->set_offset(deflate.offset);
    extent->set_length(deflate.length);
  }
  for (const ByteRange& puff : layout.puffs) {
    metadata::BitExtent* extent = info->add_puffs();
    extent->set_offset(puff.offset * 8);
    extent->set_length(puff.length * 8);
  }
  info->set_puff_length(layout.puff_size);
}

}  // namespace

Bytes BrotliEncode(const Bytes& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  Bytes out(size);
  // Uses quality 9 and a 22-bit window. BrotliEncoderCompress rewrites `size` from the buffer
  // capacity to the number of bytes it produced, and the resize keeps only those.
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, data.size(),
                                    data.data(), &size, out.data()));
  out.resize(size);
  return out;
}

// The test-only patch writer: magic, big-endian header size, header, inner
// patch.
Bytes WritePuffdiffPatch(const std::string& header, const Bytes& inner) {
  Bytes patch = {'P', 'U', 'F', '1'};
  uint32_t size = static_cast<uint32_t>(header.size());
  // Shifts of 24, 16, 8 and 0 write the size most significant byte first, so a header of 300 bytes
  // gives 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) {
    patch.push_back(static_cast<uint8_t>(size >> shift));
  }
  patch.insert(patch.end(), header.begin(), header.end());
  patch.insert(patch.end(), inner.begin(), inner.end());
  return patch;
}

Bytes PuffedView(const Layout& layout) {
  // Reads the whole puff from a stream over the layout's file, using the layout's extents,
  // starting at offset 0. If creation or the read fails, the expectation fails and `out` is
  // returned as puff_size zeros.
  auto view = PuffdiffStream::CreateForPuff(
      std::make_unique<ReadStream>(&layout.file), std::make_shared<Puffer>(),
      layout.puff_size, layout.deflates, layout.puffs, 0);
  Bytes out(layout.puff_size);
  EXPECT_TRUE(view && view->Read(out.data(), out.size()));
  return out;
}

// A puffdiff patch from `old_layout` to `new_layout` whose zucc patch copies
// the common prefix of the two puffed views and carries the rest.
Bytes MakePatch(const Layout& old_layout, const Layout& new_layout) {
  Bytes old_view = PuffedView(old_layout);
  Bytes new_view = PuffedView(new_layout);
  // Counts matching leading bytes up to the shorter view. Views that first differ at index 40 give
  // 40; an empty view gives 0, and then no equivalence is added.
  size_t common = 0;
  while (common < old_view.size() && common < new_view.size() &&
         old_view[common] == new_view[common]) {
    ++common;
  }
  std::vector<zucc::Equivalence> equivalences;
  if (common > 0) {
    // A single equivalence at offset 0 of both views covers the shared prefix; MakeRawPatch
    // carries every new byte after it.
    equivalences.push_back({0, 0, static_cast<zucc::ImageOffset>(common)});
  }
  Bytes zucc_patch = zucc::test::WritePatch(zucc::test::MakeRawPatch(
      zucc::ByteView(old_view.data(), old_view.size()),
      zucc::ByteView(new_view.data(), new_view.size()), equivalences));

  metadata::PatchHeader header;
  header.set_version(2);
  header.set_type(metadata::PatchHeader::ZUCC);
  SetStreamInfo(old_layout, header.mutable_src());
  SetStreamInfo(new_layout, header.mutable_dst());
  return WritePuffdiffPatch(header.SerializeAsString(),
                            BrotliEncode(zucc_patch));
}

Layout OldLayout(size_t text_size) {
  Bytes text = TextLike(text_size, 1);
  return LayoutBuilder()
      .RawBytes({'P', 'K', 3, 4, 0, 0})
      .Deflate(ZlibDeflate(text, 9, Z_DEFAULT_STRATEGY))
      .Raw(5, 0b10101)
      .Deflate(ZlibDeflate(TextLike(3000, 2), 6, Z_FIXED))
      .Raw(3, 0)
      .RawBytes({'P', 'K', 1, 2})
      .Build();
}

Layout NewLayout(size_t text_size) {
  Bytes text = TextLike(text_size, 1);
  // Flips one bit of the middle byte and inserts three bytes at index 100, so the new text is 3
  // bytes longer than the old. text_size must be at least 100.
  text[text_size / 2] ^= 0x20;
  text.insert(text.begin() + 100, {'n', 'e', 'w'});
  return LayoutBuilder()
      .RawBytes({'P', 'K', 3, 4, 0, 1})
      .Deflate(ZlibDeflate(text, 9, Z_DEFAULT_STRATEGY))
      .Raw(2, 0b01)
      .Deflate(ZlibDeflate(TextLike(5000, 3), 1, Z_DEFAULT_STRATEGY))
      .Raw(6, 0)
      .RawBytes({'P', 'K', 1, 2, 9})
      .Build();
}

Bytes PatchFixtureOldFile() { return OldLayout(3000).file; }

std::vector<Bytes> PatchFixtures() {
  Layout old_layout = OldLayout(3000);
  Layout plain = LayoutBuilder().RawBytes({1, 2, 3}).Build();
  // Three patches from the same old file: to an edited file, to the old layout with shorter text,
  // and to a three-byte file with no deflate streams, whose dst stream info has no extents.
  return {MakePatch(old_layout, NewLayout(3000)),
          MakePatch(old_layout, OldLayout(2000)), MakePatch(old_layout, plain)};
}

}  // namespace puffdiff::test
