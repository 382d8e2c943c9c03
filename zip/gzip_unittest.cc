/*
 * Tests the one-shot gzip decoder against data built here with zlib's deflate. Compress makes a
 * gzip member (window bits 31) or a zlib stream (15), and Bytes views a string as bytes. Each test
 * then checks DecompressGzip, GzipTrailerSize and InflateGzipBuffer on good, spoiled and oversized
 * inputs.
 */
#include "zip/gzip.h"

#include <zlib.h>

#include <string>

#include "gtest/gtest.h"

namespace zip {
namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A gzip member (or, with window bits 15, a zlib stream) of `data`.
std::string Compress(const std::string& data, int window_bits = 31) {
  z_stream stream = {};
  EXPECT_EQ(
      deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound gives the worst-case output for one Z_FINISH call; the string is then cut to
  // total_out.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(GzipTest, DecompressesOneMember) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  // The empty string checks a member whose trailer announces size 0.
  for (const std::string& data : {text, std::string()}) {
    const std::string member = Compress(data);
    EXPECT_EQ(GzipTrailerSize(Bytes(member)), data.size());
    std::string out;
    ASSERT_TRUE(DecompressGzip(Bytes(member), &out));
    EXPECT_EQ(out, data);
  }
}

TEST(GzipTest, RefusesDamagedMembers) {
  const std::string data(100000, 'a');
  const std::string member = Compress(data);
  auto with_size = [&](uint32_t size) {
    std::string m = member;
    // Overwrites the 4-byte little-endian ISIZE trailer while the deflate data and CRC stay
    // intact, so 99999 and 100001 miss the true size by one each way.
    for (int i = 0; i < 4; ++i) m[m.size() - 4 + i] = char(size >> (8 * i));
    return m;
  };
  std::string bad_crc = member;
  // The CRC-32 is the 4 bytes before ISIZE, so this flips one bit of the check value only.
  bad_crc[bad_crc.size() - 8] ^= 1;
  struct Case {
    const char* name;
    std::string input;
    int inflate_result;  // of InflateGzipBuffer sized from the trailer
  };
  // InflateGzipBuffer turns Z_BUF_ERROR with all input used into Z_DATA_ERROR. A truncated member
  // therefore reads as damaged, while a size too small keeps Z_BUF_ERROR because input is left
  // over.
  const Case cases[] = {
      {"shorter than a trailer", "abc", Z_DATA_ERROR},
      {"size too small", with_size(99999), Z_BUF_ERROR},
      {"size too large", with_size(100001), Z_DATA_ERROR},
      {"crc wrong", bad_crc, Z_DATA_ERROR},
      {"truncated",
       member.substr(0, member.size() / 2) + member.substr(member.size() - 4),
       Z_DATA_ERROR},
      {"zlib stream", Compress(data, 15), Z_DATA_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_FALSE(DecompressGzip(Bytes(c.input), &out));
    std::string buffer(GzipTrailerSize(Bytes(c.input)), '\0');
    size_t length = buffer.size();
    EXPECT_EQ(
        InflateGzipBuffer(reinterpret_cast<uint8_t*>(buffer.data()), &length,
                          reinterpret_cast<const uint8_t*>(c.input.data()),
                          c.input.size()),
        c.inflate_result);
  }
}

TEST(GzipTest, SizeNoMemberCouldReachIsNotAllocated) {
  // A 4 GiB announcement on a few dozen bytes fails at once.
  std::string member = Compress("tiny");
  // ISIZE becomes 0xFFFFFFFF, far above input size times 1032 plus 1024, so DecompressGzip must
  // refuse before assign.
  for (int i = 0; i < 4; ++i) member[member.size() - 4 + i] = '\xFF';
  std::string out;
  EXPECT_FALSE(DecompressGzip(Bytes(member), &out));
  // A capacity under 1 MiB shows the announced size was never allocated.
  EXPECT_LT(out.capacity(), 1u << 20);
}

}  // namespace
}  // namespace zip
