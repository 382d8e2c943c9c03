/*
 * Tests BufferBitReader and BufferBitWriter together. They cover the caching limits at the end of
 * input, the bits before a byte boundary, the return of cached bytes to a byte reader, zero
 * padding on flush, least-significant-first packing, and refusal to write past the buffer.
 */
#include <cstdint>
#include <vector>

#include "gtest/gtest.h"
#include "puffdiff/src/bit_reader.h"
#include "puffdiff/src/bit_writer.h"

namespace puffdiff {
namespace {

TEST(BitReaderTest, CachesWithinTheInputOnly) {
  uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  BufferBitReader reader(data, sizeof(data));
  // Five bytes hold 40 bits, but one cache request is limited to 32.
  EXPECT_FALSE(reader.CacheBits(33));
  ASSERT_TRUE(reader.CacheBits(32));
  // Bytes enter least significant first, so 12 34 56 78 read as 0x78563412.
  EXPECT_EQ(reader.PeekBits(32), 0x78563412u);
  reader.ConsumeBits(32);
  ASSERT_TRUE(reader.CacheBits(8));
  // One byte is left: 8 bits fit and 9 do not.
  EXPECT_FALSE(reader.CacheBits(9));
  reader.ConsumeBits(8);
  EXPECT_TRUE(reader.CacheBits(0));
  EXPECT_EQ(reader.BitsAvailable(), 0u);
  EXPECT_EQ(reader.Offset(), sizeof(data));
}

TEST(BitReaderTest, BoundaryBitsAreTheRestOfTheByte) {
  uint8_t data[] = {0b10110101, 0xFF};
  BufferBitReader reader(data, sizeof(data));
  ASSERT_TRUE(reader.CacheBits(3));
  EXPECT_EQ(reader.PeekBits(3), 0b101u);
  reader.ConsumeBits(3);
  // From 0b10110101 the low three bits 101 were consumed, which leaves 10110 before the boundary.
  EXPECT_EQ(reader.PeekBoundaryBits(), 0b10110u);
  EXPECT_EQ(reader.BitOffset(), 3u);
  EXPECT_EQ(reader.Offset(), 1u);
  EXPECT_EQ(reader.DiscardBoundaryBits(), 5u);
  EXPECT_EQ(reader.BitOffset(), 8u);
  EXPECT_EQ(reader.DiscardBoundaryBits(), 0u);
}

TEST(BitReaderTest, ByteReaderGivesCachedBytesBackFirst) {
  uint8_t data[] = {1, 2, 3, 4, 5};
  BufferBitReader reader(data, sizeof(data));
  // The two cached bytes go back to the input, so the byte reader starts again at byte 1.
  ASSERT_TRUE(reader.CacheBits(16));
  ReadFn read_fn;
  // All five bytes are available again, so six is refused.
  EXPECT_FALSE(reader.GetByteReaderFn(6, &read_fn));
  ASSERT_TRUE(reader.GetByteReaderFn(4, &read_fn));
  uint8_t out[4] = {};
  ASSERT_TRUE(read_fn(out, 3));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2], 3);
  // One byte of the four is left; asking for two fails.
  EXPECT_FALSE(read_fn(out, 2));
  ASSERT_TRUE(read_fn(out + 3, 1));
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(reader.Offset(), 4u);
}

TEST(BitWriterTest, FlushPadsWithZeroBits) {
  uint8_t out[2] = {0xFF, 0xFF};
  BufferBitWriter writer(out, sizeof(out));
  ASSERT_TRUE(writer.WriteBits(3, 0b101));
  // Three bits do not complete a byte, so nothing is stored yet.
  EXPECT_EQ(writer.Size(), 0u);
  ASSERT_TRUE(writer.Flush());
  EXPECT_EQ(writer.Size(), 1u);
  EXPECT_EQ(out[0], 0b101);
  EXPECT_EQ(out[1], 0xFF);
}

TEST(BitWriterTest, FieldsPackLeastSignificantBitFirst) {
  uint8_t out[5] = {};
  BufferBitWriter writer(out, sizeof(out));
  ASSERT_TRUE(writer.WriteBits(1, 1));
  // Bits above the field's width never reach the output.
  ASSERT_TRUE(writer.WriteBits(2, 0xFFFFFFFE));
  ASSERT_TRUE(writer.WriteBoundaryBits(0b10101));
  ASSERT_TRUE(writer.WriteBits(32, 0xDDCCBBAA));
  EXPECT_EQ(writer.Size(), 5u);
  // Bit 0 is 1, bits 1 and 2 are 10 taken from 0xFFFFFFFE, and bits 3 to 7 are 10101, giving
  // 10101|10|1.
  EXPECT_EQ(out[0], 0b10101101);
  EXPECT_EQ(out[1], 0xAA);
  EXPECT_EQ(out[4], 0xDD);
}

TEST(BitWriterTest, RefusesToRunPastTheBuffer) {
  uint8_t out[2] = {};
  BufferBitWriter writer(out, sizeof(out));
  // 17 bits exceed the 16 of room.
  EXPECT_FALSE(writer.WriteBits(17, 0));
  ASSERT_TRUE(writer.WriteBits(5, 0));
  // After 5 bits, only 11 remain.
  EXPECT_FALSE(writer.WriteBits(12, 0));
  // Whole bytes need a byte boundary.
  ReadFn one = [](uint8_t* buffer, size_t count) {
    std::fill(buffer, buffer + count, 0x5A);
    return true;
  };
  EXPECT_FALSE(writer.WriteBytes(1, one));
  ASSERT_TRUE(writer.WriteBits(3, 0));
  // After 8 bits, one byte of room is left.
  EXPECT_FALSE(writer.WriteBytes(2, one));
  ASSERT_TRUE(writer.WriteBytes(1, one));
  EXPECT_EQ(out[1], 0x5A);
  EXPECT_EQ(writer.Size(), 2u);
  // The buffer is full.
  EXPECT_FALSE(writer.WriteBits(1, 0));
}

}  // namespace
}  // namespace puffdiff
