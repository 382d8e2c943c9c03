/*
 * Tests the unzip message helpers the way a receiver meets them. Each message is built, wrapped in
 * a ReceivedMessage with a given number of handles, and put through the header validator, then the
 * generated interface validator, then the readers. Round-trip cases compare the record that is
 * read back with the one that was sent. Malformed cases null a payload field or supply too few
 * handles, then look for the expected error text among the recorded validation reports.
 */
#include "components/services/unzip/unzipper_messages.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/logging.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/cpp/bindings/message_header_validator.h"
#include "conduit/public/cpp/bindings/test/received_message.h"
#include "conduit/public/cpp/bindings/test/validation_error_recorder.h"
#include "gtest/gtest.h"

namespace unzip::ipcdef {
namespace {

using Received = conduit::test::ReceivedMessage;

class UnzipperMessagesTest : public testing::Test {
 protected:
  // Runs once for the whole suite, before any test builds a message.
  static void SetUpTestSuite() { conduit::core::test::EnsureProcessNode(); }

  // Checks in a receiver's order: a header failure returns before the interface validator runs.
  // `reply` picks the reply validator or the request validator.
  static bool Check(conduit::Message* message, bool reply) {
    conduit::MessageHeaderValidator header("unzip.ipcdef.Unzipper header");
    if (!header.Accept(message)) return false;
    return reply ? ValidateUnzipperReply(message)
                 : ValidateUnzipperRequest(message);
  }

  // Matches on a substring, so an expected text can be a prefix of a longer report, such as one
  // that names a field number.
  bool Reported(const std::string& text) const {
    for (const std::string& line : recorder_.reports()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Tests clear it before each case so that an earlier case's report cannot satisfy a later
  // expectation.
  conduit::test::ValidationErrorRecorder recorder_;
};

// Uses handle indices 0 to 3 for the archive, the directory, the filter and the listener, so a
// message built from it needs four handles.
UnzipperRequest UnzipRequest() {
  UnzipperRequest request;
  request.name = kUnzip;
  request.file_index = 0;
  request.output_dir = {1, 0};
  request.options = {"auto", "secret"};
  request.filter = {2, 0};
  request.listener = {3, 0};
  return request;
}

TEST_F(UnzipperMessagesTest, RequestsRoundTrip) {
  UnzipperRequest xz;
  xz.name = kDecodeXz;
  xz.file_index = 0;
  xz.out_file_index = 1;
  xz.out_file_async = true;
  UnzipperRequest info;
  info.name = kGetExtractedInfo;
  info.file_index = 0;
  const struct {
    UnzipperRequest request;
    size_t handles;
  } cases[] = {{UnzipRequest(), 4}, {xz, 2}, {info, 1}};
  for (const auto& c : cases) {
    Received message(MakeUnzipperRequestMessage(c.request), c.handles);
    ASSERT_TRUE(Check(message.get(), false)) << c.request.name;
    const std::optional<UnzipperRequest> read =
        ReadUnzipperRequest(*message.get());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->file_index, c.request.file_index);
    EXPECT_EQ(read->out_file_index, c.request.out_file_index);
    EXPECT_EQ(read->out_file_async, c.request.out_file_async);
    EXPECT_EQ(read->output_dir.handle_index, c.request.output_dir.handle_index);
    EXPECT_EQ(read->options.encoding, c.request.options.encoding);
    EXPECT_EQ(read->options.password, c.request.options.password);
    EXPECT_EQ(read->listener.handle_index, c.request.listener.handle_index);
  }
  // No filter and no listener: empty remotes, still valid.
  UnzipperRequest bare = UnzipRequest();
  // With the filter and listener empty, only indices 0 and 1 are in use, so two handles are
  // enough.
  bare.filter = {};
  bare.listener = {};
  Received message(MakeUnzipperRequestMessage(bare), 2);
  ASSERT_TRUE(Check(message.get(), false));
  EXPECT_EQ(ReadUnzipperRequest(*message.get())->filter.handle_index,
            conduit::kInvalidHandleIndex);
}

TEST_F(UnzipperMessagesTest, MalformedRequestsAreRefused) {
  UnzipperRequest no_dir = UnzipRequest();
  // The filter and listener move down to 1 and 2, so three handles cover every index, and only the
  // missing directory can be refused.
  no_dir.output_dir = {};
  no_dir.filter = {1, 0};
  no_dir.listener = {2, 0};
  UnzipperRequest xz;
  xz.name = kDecodeXz;
  xz.file_index = 0;
  xz.out_file_index = 1;
  const struct {
    const char* label;
    UnzipperRequest request;
    size_t handles;
    size_t zero_offset;  // a pointer field of the payload to null, or 0
    const char* error;
  } cases[] = {
      {"no directory", no_dir, 3, 0,
       "VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE"},
      {"no options", UnzipRequest(), 4, 24,
       "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 3)"},
      {"no out file", xz, 2, 16,
       "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 2)"},
      {"handles missing", UnzipRequest(), 2, 0,
       "VALIDATION_ERROR_ILLEGAL_HANDLE"},
  };
  for (const auto& c : cases) {
    recorder_.clear();
    Received message(MakeUnzipperRequestMessage(c.request), c.handles);
    // Nulls the 8-byte field at that offset; an offset of 0 leaves the payload as built.
    if (c.zero_offset) std::memset(message.payload() + c.zero_offset, 0, 8);
    EXPECT_FALSE(Check(message.get(), false)) << c.label;
    EXPECT_TRUE(Reported(c.error)) << c.label;
  }
  // Options whose password is missing.
  recorder_.clear();
  Received message(MakeUnzipperRequestMessage(UnzipRequest()), 4);
  uint64_t to_options;
  // Reads the offset stored in the options field at 24, the field that the "no options" case
  // nulls. The next line clears the slot 16 bytes into the record that offset leads to, which the
  // expected report calls field 2.
  std::memcpy(&to_options, message.payload() + 24, 8);
  std::memset(message.payload() + 24 + to_options + 16, 0, 8);
  EXPECT_FALSE(Check(message.get(), false));
  EXPECT_TRUE(
      Reported("VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 2)"));
}

TEST_F(UnzipperMessagesTest, RepliesRoundTripAndAreChecked) {
  UnzipperReply info;
  info.name = kGetExtractedInfo;
  info.info = {true, 30, true, false};
  UnzipperReply encoding;
  encoding.name = kDetectEncoding;
  encoding.encoding = 23;
  UnzipperReply xz;
  xz.name = kDecodeXz;
  xz.result = true;
  for (const UnzipperReply& reply : {info, encoding, xz}) {
    // Replies carry no handle fields, so they are received with zero handles.
    Received message(MakeUnzipperReplyMessage(reply, 9, false), 0);
    ASSERT_TRUE(Check(message.get(), true)) << reply.name;
    const std::optional<UnzipperReply> read = ReadUnzipperReply(*message.get());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->result, reply.result);
    EXPECT_EQ(read->encoding, reply.encoding);
    EXPECT_EQ(read->info.size_is_valid, reply.info.size_is_valid);
    EXPECT_EQ(read->info.size, reply.info.size);
    EXPECT_EQ(read->info.is_encrypted, reply.info.is_encrypted);
    EXPECT_EQ(read->info.uses_aes_encryption, reply.info.uses_aes_encryption);
  }

  // An ExtractedInfo reply without its record, or with a short one.
  recorder_.clear();
  Received missing(MakeUnzipperReplyMessage(info, 9, false), 0);
  // Nulls the pointer field at offset 8, so the reply no longer reaches its record.
  std::memset(missing.payload() + 8, 0, 8);
  EXPECT_FALSE(Check(missing.get(), true));
  EXPECT_TRUE(Reported("VALIDATION_ERROR_UNEXPECTED_NULL_POINTER"));
  recorder_.clear();
  Received shorter(MakeUnzipperReplyMessage(info, 9, false), 0);
  const uint32_t sixteen = 16;
  // Overwrites the four bytes at offset 16 with 16, a value the validator rejects as the record's
  // header.
  std::memcpy(shorter.payload() + 16, &sixteen, 4);
  EXPECT_FALSE(Check(shorter.get(), true));
  EXPECT_TRUE(Reported("VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"));
}

TEST_F(UnzipperMessagesTest, FilterAndListenerMessages) {
  Received request(MakeShouldUnzipFileRequest(base::FilePath(L"a\\b.txt"),
                                              /*sync=*/true),
                   0);
  // Check is not used here because it names the Unzipper validators; the filter messages go
  // through their own header validator and ValidateUnzipFilter*.
  conduit::MessageHeaderValidator header("unzip.ipcdef.UnzipFilter header");
  ASSERT_TRUE(header.Accept(request.get()));
  EXPECT_TRUE(ValidateUnzipFilterRequest(request.get()));
  EXPECT_TRUE(request.get()->has_flag(conduit::kMessageIsSync));

  // Only bit 0 of the reply's byte counts.
  std::vector<uint8_t> reply = EncodeShouldUnzipFileReply(false);
  // Leaves bit 0 clear and sets bits 1 to 7 of the bool's byte, so a reader that honours bit 0
  // alone must still return false.
  reply[8] = 0xFE;
  // EncodeShouldUnzipFileReply returns bytes only, so the response message is built by hand:
  // flagged as a response, its payload allocated and copied in, and a request id set.
  conduit::Message built(kShouldUnzipFile, conduit::kMessageIsResponse,
                         reply.size());
  const size_t at = built.payload_buffer()->Allocate(reply.size());
  std::memcpy(built.mutable_data() + at, reply.data(), reply.size());
  built.set_request_id(1);
  Received answer(built, 0);
  ASSERT_TRUE(header.Accept(answer.get()));
  EXPECT_TRUE(ValidateUnzipFilterReply(answer.get()));
  EXPECT_FALSE(ReadShouldUnzipFileReply(*answer.get()));

  // The value is above 32 bits, so it checks that the full 64-bit count survives; the message is
  // read directly, without being received.
  conduit::Message progress = MakeOnProgressMessage(123456789012ull);
  EXPECT_EQ(progress.flags(), 0u);
  EXPECT_EQ(ReadOnProgress(progress), 123456789012ull);
}

}  // namespace
}  // namespace unzip::ipcdef
