/*
 * Helpers for puffdiff tests. They cover raw zlib deflate and inflate, deterministic text-like and
 * random data from a small linear congruential generator, and in-memory puff and huff round trips
 * through Puffer and Huffer. There is also a read-only stream over a byte vector and a builder
 * that appends raw bits and deflate streams to a file while recording where each deflate and its
 * puff lie. LayoutBuilder appends in call order, and Build then derives the puffed view's extents
 * and total size from what was appended.
 */
#include "puffdiff/src/test_util.h"

#include <zlib.h>

#include <cstring>

#include "gtest/gtest.h"

#include "puffdiff/src/bit_reader.h"
#include "puffdiff/src/bit_writer.h"
#include "puffdiff/src/huffer.h"
#include "puffdiff/src/puff_reader.h"
#include "puffdiff/src/puff_writer.h"
#include "puffdiff/src/puffer.h"

namespace puffdiff::test {

Bytes ZlibDeflate(const Bytes& data, int level, int strategy) {
  z_stream stream = {};
  // windowBits −15 selects a raw deflate stream with a 32 KiB window and no zlib header or
  // checksum.
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
    return {};
  }
  // deflateBound covers the worst case; the extra 16 bytes give a single Z_FINISH call room to
  // complete.
  Bytes out(deflateBound(&stream, data.size()) + 16);
  stream.next_in = const_cast<uint8_t*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Anything short of Z_STREAM_END means the output did not fit or deflating failed, and the
  // result is empty.
  return result == Z_STREAM_END ? out : Bytes();
}

Bytes ZlibInflate(const Bytes& deflate, size_t size_hint) {
  z_stream stream = {};
  if (inflateInit2(&stream, -15) != Z_OK) {
    return {};
  }
  // If the output is longer than this buffer, inflate cannot reach Z_STREAM_END, so the result is
  // empty.
  Bytes out(size_hint + 1);
  stream.next_in = const_cast<uint8_t*>(deflate.data());
  stream.avail_in = static_cast<uInt>(deflate.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  int result = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : Bytes();
}

namespace {

// One linear congruential step mod 2^32 through unsigned wraparound; the low 8 bits, the least
// random, are dropped.
uint32_t Next(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

}  // namespace

// Picks words from a fixed list and adds a random byte after about one word in 17, so the text
// repeats enough to compress yet is not uniform. The same seed always gives the same bytes.
Bytes TextLike(size_t size, uint32_t seed) {
  static const char* const kWords[] = {
      "update ", "patch ", "deflate ", "stream ", "the ",       "of ", "a ",
      "puff ",   "huff ",  "block ",   "\n",      "0123456789", "zz "};
  Bytes out;
  uint32_t state = seed;
  while (out.size() < size) {
    const char* word = kWords[Next(&state) % std::size(kWords)];
    for (const char* c = word; *c && out.size() < size; ++c) {
      out.push_back(static_cast<uint8_t>(*c));
    }
    if (Next(&state) % 17 == 0) {
      out.push_back(static_cast<uint8_t>(Next(&state)));
    }
  }
  // The random byte after the final word can overshoot `size` by one; this trims it.
  out.resize(size);
  return out;
}

Bytes RandomBytes(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t state = seed;
  for (uint8_t& byte : out) {
    byte = static_cast<uint8_t>(Next(&state));
  }
  return out;
}

bool Puff(const Bytes& deflate, size_t skip_bits, Bytes* puff,
          uint64_t* end_bit) {
  // No deflate bit stands for more than 2 puff bytes; headers add a few.
  Bytes buffer(deflate.size() * 16 + 1024);
  BufferBitReader reader(deflate.data(), deflate.size());
  BufferPuffWriter writer(buffer.data(), buffer.size());
  // Puffing starts `skip_bits` into the buffer; a skip longer than the data fails.
  if (!reader.CacheBits(skip_bits)) {
    return false;
  }
  reader.ConsumeBits(skip_bits);
  Puffer puffer;
  if (!puffer.PuffDeflate(&reader, &writer)) {
    return false;
  }
  buffer.resize(writer.Size());
  *puff = std::move(buffer);
  // The reader stops once fewer than 8 bits remain after a block, so this offset marks where the
  // stream's last block ended within `deflate`.
  if (end_bit) {
    *end_bit = reader.BitOffset();
  }
  return true;
}

// `deflate_size` must be at least the re-encoded size; the buffer is then trimmed to what the
// writer produced.
bool Huff(const Bytes& puff, size_t deflate_size, Bytes* deflate) {
  Bytes buffer(deflate_size);
  BufferPuffReader reader(puff.data(), puff.size());
  BufferBitWriter writer(buffer.data(), buffer.size());
  Huffer huffer;
  if (!huffer.HuffDeflate(&reader, &writer)) {
    return false;
  }
  buffer.resize(writer.Size());
  *deflate = std::move(buffer);
  return true;
}

// LSB-first, as deflate packs bits: bit i of `value` goes to the next free bit, and a zero byte is
// appended at each byte boundary. For example, with 11 bits used, appending 1 with `nbits` 1 sets
// bit 3 of the second byte.
void AppendBits(Bytes* out, uint64_t* bit_count, uint64_t value, size_t nbits) {
  for (size_t i = 0; i < nbits; ++i) {
    if (*bit_count % 8 == 0) {
      out->push_back(0);
    }
    out->back() |= static_cast<uint8_t>(((value >> i) & 1) << (*bit_count % 8));
    ++*bit_count;
  }
}

bool ReadStream::GetSize(uint64_t* size) const {
  *size = data_->size();
  return true;
}

bool ReadStream::GetOffset(uint64_t* offset) const {
  *offset = offset_;
  return true;
}

bool ReadStream::Seek(uint64_t offset) {
  if (offset > data_->size()) {
    return false;
  }
  offset_ = offset;
  return true;
}

bool ReadStream::Read(void* buffer, size_t length) {
  // Seek and Read never move `offset_` past the size, so this subtraction cannot wrap.
  if (length > data_->size() - offset_) {
    return false;
  }
  // Zero-length reads skip memcpy, since an empty vector's data() may be null.
  if (length > 0) {
    memcpy(buffer, data_->data() + offset_, length);
  }
  offset_ += length;
  return true;
}

bool ReadStream::Write(const void*, size_t) { return false; }

bool ReadStream::Close() { return true; }

LayoutBuilder& LayoutBuilder::Raw(size_t nbits, uint64_t value) {
  AppendBits(&layout_.file, &bits_, value, nbits);
  return *this;
}

LayoutBuilder& LayoutBuilder::RawBytes(const Bytes& bytes) {
  for (uint8_t byte : bytes) {
    Raw(8, byte);
  }
  return *this;
}

// Puffs the stream first to learn its puff and where it ends. Only the `end_bit` bits actually
// used are copied, starting at the current bit position, which need not be byte-aligned.
LayoutBuilder& LayoutBuilder::Deflate(const Bytes& deflate) {
  Bytes puff;
  uint64_t end_bit = 0;
  if (!Puff(deflate, 0, &puff, &end_bit)) {
    ADD_FAILURE() << "not a deflate stream";
    return *this;
  }
  uint64_t start = bits_;
  for (uint64_t i = 0; i < end_bit; ++i) {
    AppendBits(&layout_.file, &bits_, (deflate[i / 8] >> (i % 8)) & 1, 1);
  }
  layout_.deflates.push_back({start, end_bit});
  layout_.puff_bytes.push_back(std::move(puff));
  return *this;
}

Layout LayoutBuilder::Build() {
  // Each gap in the view holds the raw bytes between the deflates, the
  // bytes they share with a deflate included.
  uint64_t pos = 0;
  uint64_t prev_end_byte = 0;
  for (size_t i = 0; i < layout_.deflates.size(); ++i) {
    const BitRange& d = layout_.deflates[i];
    // Gap before this puff: file bytes from the previous deflate's last byte up to the first whole
    // byte of this one. For 6 raw bytes then a 1000-bit deflate, the puff starts at view byte (48
    // + 7) / 8 = 6, and the tail after it starts at file byte 1048 / 8 = 131.
    pos += (d.offset + 7) / 8 - prev_end_byte;
    layout_.puffs.push_back({pos, layout_.puff_bytes[i].size()});
    pos += layout_.puff_bytes[i].size();
    prev_end_byte = (d.offset + d.length) / 8;
  }
  // Adds the tail from the last deflate's final byte to the end of the file; with no deflates, the
  // view is the whole file.
  layout_.puff_size = pos + layout_.file.size() - prev_end_byte;
  return layout_;
}

}  // namespace puffdiff::test
