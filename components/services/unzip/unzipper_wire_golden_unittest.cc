// Pins the payloads of the unzip worker's interfaces down byte for byte,
// so that a change of how they are made cannot change what travels.

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "components/services/unzip/unzipper_messages.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/cpp/bindings/test/hex.h"
#include "gtest/gtest.h"

namespace unzip::ipcdef {
namespace {

using conduit::test::Hex;
using conduit::test::PayloadHex;

// Each expected string is the encoded bytes in hex, in four-byte groups. A change to field order,
// alignment or padding in any payload shows up as a mismatch.
TEST(UnzipperWireGoldenTest, MessagesKeepTheirBytes) {
  // Sets up the process node before any message is built, as the other suite does.
  conduit::core::test::EnsureProcessNode();
  UnzipperRequest unzip;
  unzip.name = kUnzip;
  unzip.file_index = 0;
  unzip.output_dir = {1, 0};
  unzip.options.encoding = "auto";
  unzip.options.password = "secret-pw";
  // The listener stays empty, so the encoding of an empty remote is pinned as well.
  unzip.filter = {2, 0};
  UnzipperRequest detect;
  detect.name = kDetectEncoding;
  detect.file_index = 0;
  // Pins how a true async flag is placed next to the file's index.
  detect.file_async = true;
  UnzipperRequest xz;
  xz.name = kDecodeXz;
  xz.file_index = 0;
  xz.out_file_index = 1;
  UnzipperReply unzipped;
  unzipped.name = kUnzip;
  unzipped.result = true;
  UnzipperReply encoding;
  encoding.name = kDetectEncoding;
  // A negative encoding pins the sign handling of the 32-bit field.
  encoding.encoding = -7;
  UnzipperReply info;
  info.name = kGetExtractedInfo;
  // The size is wider than 32 bits, so both of its halves have to appear.
  info.info = {true, 0x1122334455, false, true};
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* hex;
  } cases[] = {
      {"unzip", EncodeUnzipperRequest(unzip),
       "30000000 00000000 28000000 00000000 01000000 00000000 28000000 "
       "00000000 02000000 00000000 ffffffff 00000000 10000000 00000000 "
       "00000000 00000000 18000000 00000000 10000000 00000000 18000000 "
       "00000000 0c000000 04000000 6175746f 00000000 11000000 09000000 "
       "73656372 65742d70 77000000 00000000"},
      {"detect", EncodeUnzipperRequest(detect),
       "10000000 00000000 08000000 00000000 10000000 00000000 00000000 "
       "01000000"},
      {"xz", EncodeUnzipperRequest(xz),
       "18000000 00000000 10000000 00000000 18000000 00000000 10000000 "
       "00000000 00000000 00000000 10000000 00000000 01000000 00000000"},
      {"unzipped", EncodeUnzipperReply(unzipped),
       "10000000 00000000 01000000 00000000"},
      {"encoding", EncodeUnzipperReply(encoding),
       "10000000 00000000 f9ffffff 00000000"},
      {"info", EncodeUnzipperReply(info),
       "10000000 00000000 08000000 00000000 18000000 00000000 05000000 "
       "00000000 55443322 11000000"},
      {"should unzip reply", EncodeShouldUnzipFileReply(true),
       "10000000 00000000 01000000 00000000"},
  };
  // SCOPED_TRACE names the failing case in the test output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(c.bytes), c.hex);
  }
  // These two helpers return whole messages, so only their payloads are compared, through
  // PayloadHex.
  EXPECT_EQ(
      PayloadHex(MakeShouldUnzipFileRequest(base::FilePath(L"d\\e"), true)),
      "10000000 00000000 08000000 00000000 10000000 00000000 08000000 "
      "00000000 0e000000 03000000 64005c00 65000000");
  EXPECT_EQ(PayloadHex(MakeOnProgressMessage(0x0102030405)),
            "10000000 00000000 05040302 01000000");
}

}  // namespace
}  // namespace unzip::ipcdef
