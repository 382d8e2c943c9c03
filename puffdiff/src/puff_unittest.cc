#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "puffdiff/src/bit_reader.h"
#include "puffdiff/src/bit_writer.h"
#include "puffdiff/src/huffer.h"
#include "puffdiff/src/puff_reader.h"
#include "puffdiff/src/puff_writer.h"
#include "puffdiff/src/puffer.h"
#include "puffdiff/src/test_util.h"

namespace puffdiff {
namespace {

using test::Bytes;

// Puffs `deflate`, huffs the puff, and expects the original bytes back.
void ExpectRoundTrip(const Bytes& deflate, const std::string& what) {
  SCOPED_TRACE(what);
  Bytes puff;
  uint64_t end_bit = 0;
  ASSERT_TRUE(test::Puff(deflate, 0, &puff, &end_bit));
  // The stream's last block ends in its last byte.
  EXPECT_GT(end_bit + 8, deflate.size() * 8);
  Bytes huffed;
  ASSERT_TRUE(test::Huff(puff, deflate.size(), &huffed));
  EXPECT_EQ(huffed, deflate);
}

TEST(PuffTest, ZlibStreamsOfEveryLevelAndStrategyRoundTrip) {
  struct Input {
    const char* name;
    Bytes data;
  };
  std::vector<Input> inputs = {
      {"empty", {}},
      {"one byte", {'x'}},
      {"one repeated byte", Bytes(5000, 'a')},
      {"text", test::TextLike(150000, 1)},
      {"random", test::RandomBytes(70000, 2)},
  };
  Bytes mixed = test::TextLike(40000, 3);
  Bytes noise = test::RandomBytes(30000, 4);
  mixed.insert(mixed.begin() + 20000, noise.begin(), noise.end());
  inputs.push_back({"mixed", mixed});

  const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY,
                             Z_RLE, Z_FIXED};
  for (const Input& input : inputs) {
    for (int level = 0; level <= 9; ++level) {
      for (int strategy : kStrategies) {
        Bytes deflate = test::ZlibDeflate(input.data, level, strategy);
        ASSERT_FALSE(deflate.empty());
        ExpectRoundTrip(deflate, std::string(input.name) + " level " +
                                     std::to_string(level) + " strategy " +
                                     std::to_string(strategy));
      }
    }
  }
}

Bytes ReadFixture(const std::string& name) {
  std::string path = std::string(PUFFDIFF_FIXTURES_DIR) + "/" + name;
  FILE* file = fopen(path.c_str(), "rb");
  EXPECT_TRUE(file) << path;
  Bytes bytes;
  if (!file) {
    return bytes;
  }
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  fclose(file);
  return bytes;
}

uint32_t Le(const Bytes& bytes, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= uint32_t{bytes.at(offset + i)} << (8 * i);
  }
  return value;
}

// The deflate streams of a gzip member or of a zip archive's entries.
std::vector<Bytes> DeflatesOf(const Bytes& file) {
  std::vector<Bytes> deflates;
  if (file.size() > 18 && file[0] == 0x1F && file[1] == 0x8B) {
    uint8_t flags = file[3];
    size_t pos = 10;
    if (flags & 4) {
      pos += 2 + Le(file, pos, 2);
    }
    for (uint8_t flag : {8, 16}) {
      if (flags & flag) {
        while (file.at(pos++) != 0) {
        }
      }
    }
    if (flags & 2) {
      pos += 2;
    }
    deflates.emplace_back(file.begin() + pos, file.end() - 8);
    return deflates;
  }
  size_t pos = 0;
  while (pos + 30 <= file.size() && Le(file, pos, 4) == 0x04034B50) {
    uint32_t method = Le(file, pos + 8, 2);
    uint32_t size = Le(file, pos + 18, 4);
    size_t data = pos + 30 + Le(file, pos + 26, 2) + Le(file, pos + 28, 2);
    EXPECT_EQ(method, 8u);
    deflates.emplace_back(file.begin() + data, file.begin() + data + size);
    pos = data + size;
  }
  return deflates;
}

TEST(PuffTest, StreamsOfDebianToolsRoundTrip) {
  for (const char* name : {"gzip-1.gz", "gzip-9.gz", "empty.gz", "zip-1.zip",
                           "zip-9.zip", "7z-1.zip", "7z-9.zip", "7z-9.gz"}) {
    std::vector<Bytes> deflates = DeflatesOf(ReadFixture(name));
    EXPECT_FALSE(deflates.empty()) << name;
    for (const Bytes& deflate : deflates) {
      ExpectRoundTrip(deflate, name);
    }
  }
}

TEST(PuffTest, StreamsOfSeveralBlocksRoundTrip) {
  // A full flush ends the first block with BFINAL 0 and adds an empty
  // stored block; the rest follows in new blocks.
  Bytes data = test::TextLike(20000, 5);
  z_stream stream = {};
  ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  Bytes out(40000);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  stream.next_in = data.data();
  stream.avail_in = 10000;
  ASSERT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
  stream.avail_in = 10000;
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);

  Bytes puff;
  ASSERT_TRUE(test::Puff(out, 0, &puff));
  // Three blocks, so three ends of block.
  size_t ends = 0;
  for (size_t i = 0; i + 1 < puff.size(); ++i) {
    ends += puff[i] == 0xFF && puff[i + 1] == 0x81;
  }
  EXPECT_GE(ends, 3u);
  ExpectRoundTrip(out, "flushed");
}

TEST(PuffTest, EmptyStoredBlocks) {
  struct Case {
    Bytes deflate;
    Bytes puff;
  } cases[] = {
      // BFINAL 1, BTYPE 0, zero padding, LEN 0, NLEN 0xFFFF.
      {{0x01, 0x00, 0x00, 0xFF, 0xFF}, {0x00, 0x00, 0x80, 0xFF, 0x81}},
      // The same with padding 10110: kept in the header's low bits.
      {{0x01 | (0b10110 << 3), 0x00, 0x00, 0xFF, 0xFF},
       {0x00, 0x00, 0x96, 0xFF, 0x81}},
      // A non-final empty block, then a final one.
      {{0x00, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0xFF, 0xFF},
       {0x00, 0x00, 0x00, 0xFF, 0x81, 0x00, 0x00, 0x80, 0xFF, 0x81}},
  };
  for (const Case& c : cases) {
    Bytes puff;
    ASSERT_TRUE(test::Puff(c.deflate, 0, &puff));
    EXPECT_EQ(puff, c.puff);
    ExpectRoundTrip(c.deflate, "stored");
  }
}

TEST(PuffTest, StoredPaddingWiderThanFiveBitsIsRefused) {
  // The block header starts at bit 6: BFINAL and the low BTYPE bit end the
  // first byte, the high BTYPE bit opens the second, then 7 padding bits.
  Bytes deflate = {0b01000000, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  Bytes puff;
  ASSERT_TRUE(test::Puff(deflate, 6, &puff));
  EXPECT_EQ(puff, (Bytes{0x00, 0x00, 0x80, 0xFF, 0x81}));

  // Padding 1000000 would overwrite the block type in the puff.
  deflate[1] = 0x80;
  EXPECT_FALSE(test::Puff(deflate, 6, &puff));
}

TEST(PuffTest, BadDeflatesFail) {
  struct Case {
    const char* name;
    Bytes deflate;
  } cases[] = {
      {"block type 3", {0x07, 0x00}},
      {"LEN and NLEN disagree", {0x01, 0x01, 0x00, 0xFF, 0xFF}},
      {"stored bytes missing", {0x01, 0x04, 0x00, 0xFB, 0xFF, 'a', 'b'}},
      // Fixed block, length symbol 257, then distance code 30, which has no
      // meaning.
      {"distance symbol 30", {}},
      // HDIST 30: 31 distance codes.
      {"too many distance codes", {}},
  };
  {
    Bytes& d = cases[3].deflate;
    uint64_t bits = 0;
    test::AppendBits(&d, &bits, 1, 1);
    test::AppendBits(&d, &bits, 1, 2);
    test::AppendBits(&d, &bits, 0b1000000, 7);  // 257 is 0000001, reversed.
    test::AppendBits(&d, &bits, 0b01111, 5);    // 30 is 11110, reversed.
    test::AppendBits(&d, &bits, 0, 16);
  }
  {
    Bytes& d = cases[4].deflate;
    uint64_t bits = 0;
    test::AppendBits(&d, &bits, 1, 1);
    test::AppendBits(&d, &bits, 2, 2);
    test::AppendBits(&d, &bits, 0, 5);
    test::AppendBits(&d, &bits, 30, 5);
    test::AppendBits(&d, &bits, 15, 4);
    test::AppendBits(&d, &bits, 0, 64);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes puff;
    EXPECT_FALSE(test::Puff(c.deflate, 0, &puff));
  }
}

TEST(PuffTest, TruncatedStreamsFailOrGiveTheirOwnBitsBack) {
  Bytes deflate =
      test::ZlibDeflate(test::TextLike(1500, 6), 9, Z_DEFAULT_STRATEGY);
  for (size_t size = 0; size < deflate.size(); ++size) {
    Bytes prefix(deflate.begin(), deflate.begin() + size);
    Bytes puff;
    uint64_t end_bit = 0;
    if (!test::Puff(prefix, 0, &puff, &end_bit)) {
      continue;
    }
    // Only whole blocks were puffed; the bits after them are not theirs.
    prefix.resize((end_bit + 7) / 8);
    if (end_bit % 8 != 0) {
      prefix.back() &= (1 << (end_bit % 8)) - 1;
    }
    Bytes huffed;
    ASSERT_TRUE(test::Huff(puff, prefix.size(), &huffed)) << size;
    EXPECT_EQ(huffed, prefix) << size;
  }
}

// A dynamic block in puff form: literal/length code lengths EOB 1, 'a' 2,
// 'b' 3, 'c' 4, 'd' 5, 'e' 5, one distance code of length 0.
const Bytes kDynamicMetadata = {
    0xC0, 0, 0, 14,
    // Code-length code lengths, two per byte in transmission order.
    // Symbol 18 has 2 bits, 0..5 have 3: a complete code, as zlib wants.
    0x00, 0x23, 0x00, 0x00, 0x03, 0x03, 0x03, 0x03, 0x03,
    // 97 zeros, 2, 3, 4, 5, 5, 138 zeros, 16 zeros, 1, then distance 0.
    114, 2, 3, 4, 5, 5, 155, 33, 1, 0};

Bytes DynamicPuff(const Bytes& body) {
  Bytes puff = {0x00, static_cast<uint8_t>(kDynamicMetadata.size() - 1)};
  puff.insert(puff.end(), kDynamicMetadata.begin(), kDynamicMetadata.end());
  puff.insert(puff.end(), body.begin(), body.end());
  puff.push_back(0xFF);
  puff.push_back(0x81);
  return puff;
}

TEST(PuffTest, CodeLongerThanEndOfBlockDecodesAtTheVeryEnd) {
  // Five leading bits put the block's end exactly on a byte boundary, so
  // only 4 bits are left when 'b' (3 bits) is decoded: fewer than the
  // longest code (5) and more than the end-of-block code (1).
  Bytes puff = DynamicPuff({0x00, 'b'});
  Bytes deflate(32);
  BufferBitWriter writer(deflate.data(), deflate.size());
  ASSERT_TRUE(writer.WriteBits(5, 0b10101));
  BufferPuffReader reader(puff.data(), puff.size());
  Huffer huffer;
  ASSERT_TRUE(huffer.HuffDeflate(&reader, &writer));
  deflate.resize(writer.Size());
  ASSERT_EQ(deflate.size(), 16u);

  Bytes repuffed;
  uint64_t end_bit = 0;
  ASSERT_TRUE(test::Puff(deflate, 5, &repuffed, &end_bit));
  EXPECT_EQ(repuffed, puff);
  EXPECT_EQ(end_bit, 128u);
}

TEST(PuffTest, HuffRefusesWhatTheBlockCannotCode) {
  Bytes deflate;
  // A literal without a code.
  EXPECT_FALSE(test::Huff(DynamicPuff({0x00, 'z'}), 64, &deflate));
  // A back-reference, with no distance code.
  EXPECT_FALSE(
      test::Huff(DynamicPuff({0x00, 'a', 0x80, 0x00, 0x00}), 64, &deflate));
  EXPECT_TRUE(test::Huff(DynamicPuff({0x01, 'a', 'e'}), 64, &deflate));

  // HDIST 30 in the metadata.
  Bytes puff = DynamicPuff({0x00, 'a'});
  puff[4] = 30;
  EXPECT_FALSE(test::Huff(puff, 64, &deflate));
  // A three-bit field cannot hold a nibble of 8.
  puff = DynamicPuff({0x00, 'a'});
  puff[7] = 0x28;
  EXPECT_FALSE(test::Huff(puff, 64, &deflate));
  // Stored runs over 65,535 bytes do not fit LEN.
  puff = {0x00, 0x00, 0x80, 0x7F, 0xFF, 0xC0};
  puff.resize(puff.size() + 65600, 'x');
  puff.push_back(0xFF);
  puff.push_back(0x81);
  EXPECT_FALSE(test::Huff(puff, 70000, &deflate));
}

TEST(PuffTest, DynamicHeaderOfNineteenCodeLengthCodes) {
  // HCLEN 15 sends all 19 code-length code lengths; the puff keeps them in
  // 10 bytes, the last low nibble 0.
  Bytes metadata = kDynamicMetadata;
  metadata[3] = 15;
  metadata.insert(metadata.begin() + 4 + 9, 0x00);
  Bytes puff = {0x00, static_cast<uint8_t>(metadata.size() - 1)};
  puff.insert(puff.end(), metadata.begin(), metadata.end());
  puff.insert(puff.end(), {0x02, 'a', 'c', 'e', 0xFF, 0x81});

  Bytes deflate;
  ASSERT_TRUE(test::Huff(puff, 64, &deflate));
  Bytes repuffed;
  ASSERT_TRUE(test::Puff(deflate, 0, &repuffed));
  EXPECT_EQ(repuffed, puff);
  EXPECT_EQ(test::ZlibInflate(deflate, 16), (Bytes{'a', 'c', 'e'}));
}

TEST(PuffWriterTest, LiteralRunsAndBackReferences) {
  struct Case {
    const char* name;
    std::vector<PuffData> elements;
    Bytes lead;  // The first bytes of the puff.
    size_t size;
  };
  auto literals = [](size_t n) {
    PuffData pd;
    pd.type = PuffData::Type::kLiteralRun;
    pd.length = n;
    pd.read_fn = [](uint8_t* buffer, size_t count) {
      std::fill(buffer, buffer + count, 'q');
      return true;
    };
    return pd;
  };
  auto reference = [](size_t length, size_t distance) {
    PuffData pd;
    pd.type = PuffData::Type::kLengthDistance;
    pd.length = length;
    pd.distance = distance;
    return pd;
  };
  PuffData literal;
  literal.type = PuffData::Type::kLiteral;
  literal.byte = 'q';
  std::vector<PuffData> run_of_128(128, literal);
  Case cases[] = {
      {"127 literals", {literals(127)}, {0x7E, 'q'}, 128},
      {"128 literals one at a time", run_of_128, {0x7F, 0x00, 0x00, 'q'}, 131},
      {"65,663 literals", {literals(65663)}, {0x7F, 0xFF, 0xFF}, 65666},
      {"65,664 literals",
       {literals(65663), literals(1)},
       {0x7F, 0xFF, 0xFF},
       65668},
      {"length 129", {reference(129, 1)}, {0xFE, 0x00, 0x00}, 3},
      {"length 130", {reference(130, 32768)}, {0xFF, 0x00, 0x7F, 0xFF}, 4},
      {"length 258", {reference(258, 2)}, {0xFF, 0x80, 0x00, 0x01}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(70000);
    BufferPuffWriter writer(out.data(), out.size());
    for (const PuffData& pd : c.elements) {
      ASSERT_TRUE(writer.Insert(pd));
    }
    ASSERT_TRUE(writer.Flush());
    ASSERT_EQ(writer.Size(), c.size);
    EXPECT_TRUE(std::equal(c.lead.begin(), c.lead.end(), out.begin()));
  }

  // The 65,664th literal opens a run of its own.
  Bytes out(70000);
  BufferPuffWriter writer(out.data(), out.size());
  ASSERT_TRUE(writer.Insert(literals(65664)));
  ASSERT_TRUE(writer.Flush());
  EXPECT_EQ(out[65666], 0x00);

  BufferPuffWriter tiny(out.data(), 3);
  EXPECT_FALSE(tiny.Insert(reference(258, 1)));
  EXPECT_FALSE(tiny.Insert(reference(2, 1)));
  EXPECT_FALSE(tiny.Insert(reference(259, 1)));
  EXPECT_FALSE(tiny.Insert(reference(3, 0)));
  EXPECT_FALSE(tiny.Insert(reference(3, 32769)));
  EXPECT_FALSE(tiny.Insert(literals(3)));
}

TEST(PuffReaderTest, RefusesMalformedElements) {
  const Bytes kMetadata = {0x00, 0x00, 0x20};
  struct Case {
    const char* name;
    Bytes body;
    bool ok;
  } cases[] = {
      {"end of block", {0xFF, 0x81}, true},
      {"second byte 130", {0xFF, 0x82}, false},
      {"distance top bit", {0x80, 0x80, 0x00}, false},
      {"distance cut short", {0x80, 0x00}, false},
      {"run longer than the puff", {0x05, 'a', 'b'}, false},
      {"long run header cut short", {0x7F, 0x00}, false},
      {"lead byte missing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes puff = kMetadata;
    puff.insert(puff.end(), c.body.begin(), c.body.end());
    BufferPuffReader reader(puff.data(), puff.size());
    PuffData pd;
    ASSERT_TRUE(reader.GetNext(&pd));
    ASSERT_EQ(pd.type, PuffData::Type::kBlockMetadata);
    EXPECT_EQ(reader.GetNext(&pd), c.ok);
  }

  // Metadata longer than 339 bytes.
  Bytes puff = {0x01, 0x53};
  puff.resize(2 + 340);
  BufferPuffReader reader(puff.data(), puff.size());
  PuffData pd;
  EXPECT_FALSE(reader.GetNext(&pd));
}

}  // namespace
}  // namespace puffdiff
