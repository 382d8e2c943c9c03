/*
 * Checks the serial format byte for byte and the writer's growth steps. It also checks round trips
 * through the reader, the reader's handling of bad headers and failed reads, and fixed expected
 * outputs of the metrics name hashes.
 */
#include "base/metrics/serial_buffer.h"

#include <cstdint>
#include <vector>

#include "base/metrics/metrics_hashes.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Copies a span so whole buffers can be compared with EXPECT_EQ.
std::vector<uint8_t> Bytes(std::span<const uint8_t> span) {
  return {span.begin(), span.end()};
}

TEST(SerialWriterTest, LaysOutHeaderPayloadAndPadding) {
  SerialWriter writer;
  EXPECT_EQ(Bytes(writer.data()), (std::vector<uint8_t>{0, 0, 0, 0}));

  writer.WriteString("ab");
  // Header 8, length 2, the two string bytes, then two zero bytes of padding.
  EXPECT_EQ(Bytes(writer.data()),
            (std::vector<uint8_t>{8, 0, 0, 0, 2, 0, 0, 0, 0x61, 0x62, 0, 0}));

  SerialWriter empty_string;
  empty_string.WriteString("");
  // An empty string is only its zero length word, so the payload is 4.
  EXPECT_EQ(Bytes(empty_string.data()),
            (std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SerialWriterTest, GrowsInSteps) {
  SerialWriter writer;
  for (int i = 0; i < 16; ++i) writer.WriteUInt32(i);
  // Sixteen 4-byte values fill the initial 64 bytes exactly; the seventeenth doubles capacity to
  // 128.
  EXPECT_EQ(writer.capacity(), 64u);
  writer.WriteUInt32(16);
  EXPECT_EQ(writer.capacity(), 128u);

  // A string larger than twice the capacity gets exactly the room it needs,
  // rounded to 64; past a page the doubling stays under whole pages.
  writer.WriteData(std::vector<uint8_t>(1000, 7));
  // The 1000 bytes plus the 72 already written need 1072, more than the doubled 256, which rounds
  // to 1088. The 2000 bytes need 3076, which rounds to 3136. For the 100 bytes, doubling to 6272
  // passes a page and becomes 8192 minus 64.
  EXPECT_EQ(writer.capacity(), 1088u);
  writer.WriteData(std::vector<uint8_t>(2000, 7));
  EXPECT_EQ(writer.capacity(), 3136u);
  writer.WriteData(std::vector<uint8_t>(100, 7));
  EXPECT_EQ(writer.capacity(), 8128u);
  // Each WriteData adds its 4-byte length plus its bytes padded to 4.
  EXPECT_EQ(writer.payload_size(), 68u + 1004 + 2004 + 104);
}

TEST(SerialReaderTest, ReadsBackWhatWasWritten) {
  SerialWriter writer;
  writer.WriteUInt32(0xDEADBEEF);
  writer.WriteInt(-5);
  writer.WriteInt64(-1234567890123);
  writer.WriteString("hello");
  writer.WriteUInt64(42);

  SerialReader reader(writer.data());
  uint32_t u32;
  int32_t i32;
  int64_t i64;
  std::string_view text;
  uint64_t u64;
  ASSERT_TRUE(reader.ReadUInt32(&u32));
  EXPECT_EQ(u32, 0xDEADBEEF);
  ASSERT_TRUE(reader.ReadInt(&i32));
  EXPECT_EQ(i32, -5);
  ASSERT_TRUE(reader.ReadInt64(&i64));
  EXPECT_EQ(i64, -1234567890123);
  ASSERT_TRUE(reader.ReadString(&text));
  EXPECT_EQ(text, "hello");
  ASSERT_TRUE(reader.ReadUInt64(&u64));
  EXPECT_EQ(u64, 42u);
  // The reader is exhausted after exactly the written values.
  EXPECT_FALSE(reader.ReadUInt32(&u32));
}

TEST(SerialReaderTest, RejectsHeadersThatDoNotFit) {
  const uint8_t too_big[] = {8, 0, 0, 0, 1, 2, 3, 4};
  // The header claims 8 payload bytes, but only 4 follow it.
  EXPECT_EQ(SerialReader(too_big).remaining(), 0u);
  const uint8_t fits[] = {4, 0, 0, 0, 1, 2, 3, 4};
  SerialReader reader(fits);
  EXPECT_EQ(reader.remaining(), 4u);
  uint32_t value;
  ASSERT_TRUE(reader.ReadUInt32(&value));
  EXPECT_EQ(value, 0x04030201u);
  const uint8_t misaligned[] = {3, 0, 0, 0, 1, 2, 3, 4};
  // A payload of 3 leaves 5 leading bytes, which is not a multiple of 4.
  EXPECT_EQ(SerialReader(misaligned).remaining(), 0u);
  const uint8_t short_form[] = {0, 0, 0};
  EXPECT_EQ(SerialReader(short_form).remaining(), 0u);
}

TEST(SerialReaderTest, FailedReadsMoveToTheEnd) {
  // A bool takes a 4-byte slot, or what is left of a 2-byte payload.
  const uint8_t two_byte_payload[] = {2, 0, 0, 0, 9, 0};
  SerialReader reader(two_byte_payload);
  EXPECT_EQ(reader.remaining(), 2u);
  bool flag = false;
  EXPECT_TRUE(reader.ReadBool(&flag));
  EXPECT_TRUE(flag);
  // The bool's 4-byte step passes the 2-byte end, so the reader sits at the end and the second
  // read fails.
  EXPECT_FALSE(reader.ReadBool(&flag));

  const uint8_t bad_length[] = {8, 0, 0, 0, 0, 0, 0, 0x80, 1, 2, 3, 4};
  SerialReader strings(bad_length);
  std::span<const uint8_t> data;
  // The length field reads as negative because its top bit is set.
  EXPECT_FALSE(strings.ReadData(&data));
  EXPECT_EQ(strings.remaining(), 0u);

  const uint8_t long_length[] = {8, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4};
  SerialReader past_end(long_length);
  // Length 5 exceeds the 4 bytes left after the length field.
  EXPECT_FALSE(past_end.ReadData(&data));
  EXPECT_EQ(past_end.remaining(), 0u);

  const uint8_t short_u64[] = {4, 0, 0, 0, 1, 2, 3, 4};
  SerialReader narrow(short_u64);
  uint64_t wide;
  EXPECT_FALSE(narrow.ReadUInt64(&wide));
  uint32_t word;
  // The failed 8-byte read moved the reader to the end, so even a 4-byte read that would have fit
  // now fails.
  EXPECT_FALSE(narrow.ReadUInt32(&word));
}

// Pins exact outputs; the expected 32-bit name hash is the high 32 bits of the 64-bit one.
TEST(MetricsHashesTest, MatchTheStoredValues) {
  EXPECT_EQ(HistogramNameHash("abc"), 0x900150983CD24FB0u);
  EXPECT_EQ(HistogramNameHash32(HistogramNameHash("abc")), 0x90015098u);
  EXPECT_EQ(HashName32("abc"), 0x363E99A9u);
  // MD5 of no input is d41d8cd98f00b204...
  EXPECT_EQ(HistogramNameHash(""), 0xD41D8CD98F00B204u);
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(Sha1Digest(abc)[0], 0xA9);
}

}  // namespace
}  // namespace base
