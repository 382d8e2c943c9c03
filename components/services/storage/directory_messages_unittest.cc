/*
 * Builds Directory requests and replies with the message helpers, passes each through Receive (the
 * header validator, then the interface's validation table) and reads it back, checking that every
 * field survives the trip. The corruption tests patch bytes of a built open-file request at
 * payload offsets that match its layout (path pointer at 8; open mode, read and write access at
 * 16, 20 and 24) and expect a named error in the recorder. Path refusal happens only when a
 * request is read, after validation has already passed.
 */
#include "components/services/storage/directory_messages.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/logging.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/cpp/bindings/message_header_validator.h"
#include "conduit/public/cpp/bindings/test/validation_error_recorder.h"
#include "gtest/gtest.h"

namespace storage::ipcdef {
namespace {

using base::FilePath;

class DirectoryMessagesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static lambda runs once per process, so the transport is set up a single time, as
    // broker, however often a suite starts.
    static const bool initialized = [] {
      conduit::core::TransportConfiguration configuration;
      configuration.acts_as_broker = true;
      conduit::core::InitMessageTransport(configuration);
      return true;
    }();
    (void)initialized;
  }

  // What a receiver runs: the header check, then the interface's table.
  static bool Receive(conduit::Message* message, bool reply) {
    conduit::MessageHeaderValidator header("storage.ipcdef.Directory header");
    // A header failure returns before the interface's own validation runs.
    if (!header.Accept(message)) return false;
    return reply ? ValidateDirectoryReply(message)
                 : ValidateDirectoryRequest(message);
  }

  // Matches by substring, so a report that carries more text than the error code still counts.
  bool Reported(const std::string& error) const {
    for (const std::string& line : recorder_.reports()) {
      if (line.find(error) != std::string::npos) return true;
    }
    return false;
  }

  conduit::test::ValidationErrorRecorder recorder_;
};

DirectoryRequest OpenRequest(const wchar_t* path) {
  DirectoryRequest request;
  request.name = kOpenFile;
  request.path = FilePath(path);
  request.open_mode = FileOpenMode::kCreateNew;
  request.read_access = FileReadAccess::kRead;
  request.write_access = FileWriteAccess::kWrite;
  return request;
}

TEST_F(DirectoryMessagesTest, RequestsRoundTrip) {
  DirectoryRequest rename;
  rename.name = kRenameFile;
  rename.path = FilePath(L"a\\old.txt");
  rename.new_path = FilePath(L"b/new.txt");
  DirectoryRequest entries;
  entries.name = kGetEntries;
  // A leading ".\\" is kept and accepted: only ".." components are refused, and this round trip
  // checks that.
  entries.path = FilePath(L".\\sub");
  entries.entries_mode = GetEntriesMode::kFilesAndDirectories;
  const DirectoryRequest cases[] = {OpenRequest(L"dir\\f.bin"), rename,
                                    entries};
  for (const DirectoryRequest& request : cases) {
    for (bool sync : {false, true}) {
      conduit::Message message = MakeDirectoryRequestMessage(request, sync);
      ASSERT_TRUE(Receive(&message, false)) << request.name;
      // The sync flag (4) must be set exactly when asked for, on both passes.
      EXPECT_EQ(message.has_flag(conduit::kMessageIsSync), sync);
      const std::optional<DirectoryRequest> read =
          ReadDirectoryRequest(&message);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->name, request.name);
      EXPECT_EQ(read->path, request.path);
      EXPECT_EQ(read->new_path, request.new_path);
      EXPECT_EQ(read->entries_mode, request.entries_mode);
      EXPECT_EQ(read->open_mode, request.open_mode);
      EXPECT_EQ(read->read_access, request.read_access);
      EXPECT_EQ(read->write_access, request.write_access);
    }
  }
}

TEST_F(DirectoryMessagesTest, PathsThatAreNotRelativeAreRefusedOnReceipt) {
  const struct {
    std::wstring path;
    bool accepted;
    std::wstring read;
  } cases[] = {
      {L"C:\\Windows\\x", false, L""},
      {L"\\\\server\\share", false, L""},
      {L"a\\..\\b", false, L""},
      {L"..", false, L""},
      {L".\\a", true, L".\\a"},
      // '|' becomes a NUL on the wire: the text is cut there.
      {L"ok|..\\..\\x", true, L"ok"},
  };
  // Each path is encoded, then any UTF-16 '|' unit is turned into a NUL in place. Validation must
  // still pass; only ReadDirectoryRequest decides, reporting a deserialization failure when it
  // refuses.
  for (const auto& c : cases) {
    recorder_.clear();
    conduit::Message message =
        MakeDirectoryRequestMessage(OpenRequest(c.path.c_str()), false);
    uint8_t* data = message.mutable_data();
    // Steps two bytes at a time and matches a '|' byte followed by a zero byte, the little-endian
    // UTF-16 form of that unit.
    for (size_t i = 0; i + 1 < message.data_num_bytes(); i += 2) {
      if (data[i] == '|' && data[i + 1] == 0) data[i] = 0;
    }
    ASSERT_TRUE(Receive(&message, false));  // well formed
    const std::optional<DirectoryRequest> read = ReadDirectoryRequest(&message);
    // Reading cuts at the first NUL, so "ok|..\\..\\x" reads as "ok" and the ".." after the cut
    // never counts.
    EXPECT_EQ(read.has_value(), c.accepted);
    if (read) {
      EXPECT_EQ(read->path.value(), c.read);
    } else {
      EXPECT_TRUE(Reported("VALIDATION_ERROR_DESERIALIZATION_FAILED"));
    }
  }
}

TEST_F(DirectoryMessagesTest, MalformedRequestsAreRefused) {
  const conduit::Message good =
      MakeDirectoryRequestMessage(OpenRequest(L"f"), false);
  // The offset of the payload within the message data; every case offset below is relative to it.
  const size_t payload = static_cast<size_t>(good.GetPayload() - good.data());
  const struct {
    const char* label;
    size_t offset;  // into the payload
    uint32_t value;
    uint32_t flags;
    const char* error;
  } cases[] = {
      {"mode 5", 16, 5, 1, "VALIDATION_ERROR_UNKNOWN_ENUM_VALUE"},
      {"read 2", 20, 2, 1, "VALIDATION_ERROR_UNKNOWN_ENUM_VALUE"},
      {"write 3", 24, 3, 1, "VALIDATION_ERROR_UNKNOWN_ENUM_VALUE"},
      {"null path", 8, 0, 1, "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER"},
      {"pointer out", 8, 0x100000, 1, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
      {"no reply flag", 0, 32, 0,
       "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS"},
  };
  for (const auto& c : cases) {
    recorder_.clear();
    conduit::Message message =
        MakeDirectoryRequestMessage(OpenRequest(L"f"), false);
    uint8_t* data = message.mutable_data();
    std::memcpy(data + payload + c.offset, &c.value, 4);
    // The path pointer is 64 bits wide. Zeroing its upper half makes the 32-bit value written at 8
    // the whole pointer, e.g. 0 for the null case and 0x100000 for the out-of-range one.
    if (c.offset == 8) std::memset(data + payload + 12, 0, 4);
    // Every case also overwrites the header flags: 1, the plain request flag, except in the last
    // case, which clears them.
    message.header()->flags = c.flags;
    EXPECT_FALSE(Receive(&message, false)) << c.label;
    EXPECT_TRUE(Reported(c.error)) << c.label;
  }
}

TEST_F(DirectoryMessagesTest, RepliesRoundTripAndAreChecked) {
  DirectoryReply entries;
  entries.name = kGetEntries;
  entries.entries = {FilePath(L"a.txt"), FilePath(L"folder")};
  DirectoryReply empty;
  empty.name = kGetEntries;
  DirectoryReply not_found;
  not_found.name = kOpenFile;
  not_found.error = base::File::FILE_ERROR_NOT_FOUND;
  DirectoryReply locked;
  locked.name = kLockFile;
  locked.error = base::File::FILE_ERROR_IN_USE;
  DirectoryReply info;
  info.name = kGetFileInfo;
  info.info = base::FileInfo{123,
                             false,
                             false,
                             base::Time::FromInternalValue(1000),
                             base::Time::FromInternalValue(2000),
                             base::Time::FromInternalValue(3000)};
  DirectoryReply access;
  access.name = kGetPathAccess;
  access.access = PathAccessInfo{true, false};
  for (const DirectoryReply& reply :
       {std::cref(entries), std::cref(empty), std::cref(not_found),
        std::cref(locked), std::cref(info), std::cref(access)}) {
    conduit::Message message = MakeDirectoryReplyMessage(reply, 7, false);
    ASSERT_TRUE(Receive(&message, true)) << reply.name;
    const std::optional<DirectoryReply> read = ReadDirectoryReply(message);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->error, reply.error);
    EXPECT_EQ(read->entries, reply.entries);
    // None of these replies sets a handle, so each reads back with the invalid index.
    EXPECT_EQ(read->handle_index, conduit::kInvalidHandleIndex);
    EXPECT_EQ(read->info.has_value(), reply.info.has_value());
    if (read->info) {
      // Only the GetFileInfo reply gets here; its braced values put 3000 last, and it must come
      // back as creation_time.
      EXPECT_EQ(read->info->size, 123);
      EXPECT_EQ(read->info->creation_time.ToInternalValue(), 3000);
    }
    EXPECT_EQ(read->access.has_value(), reply.access.has_value());
  }
  // An empty GetEntries reply is its 24-byte struct plus an 8-byte array header with a count of 0,
  // 32 bytes in all.
  EXPECT_EQ(EncodeDirectoryReply(empty).size(), 24u + 8u);

  // An error outside the file errors, and a reply to the one-way Clone.
  recorder_.clear();
  DirectoryReply bad = not_found;
  conduit::Message message = MakeDirectoryReplyMessage(bad, 7, false);
  const int32_t minus_17 = -17;
  // The error code sits at payload offset 8; the not-found reply carries -4 (fcffffff) there, and
  // overwriting it with -17 must be refused as an unknown enum value.
  std::memcpy(message.GetMutablePayload() + 8, &minus_17, 4);
  EXPECT_FALSE(Receive(&message, true));
  EXPECT_TRUE(Reported("VALIDATION_ERROR_UNKNOWN_ENUM_VALUE"));
  recorder_.clear();
  conduit::Message clone_reply = MakeDirectoryReplyMessage(not_found, 7, false);
  // Clone is one-way, so a reply bearing its name is refused as an unknown method.
  clone_reply.header()->name = kClone;
  EXPECT_FALSE(Receive(&clone_reply, true));
  EXPECT_TRUE(Reported("VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD"));

  // The bindings' own control messages pass the table unchecked; reading
  // one as a directory message gives nothing rather than stopping.
  conduit::Message control = MakeDirectoryReplyMessage(not_found, 7, false);
  control.header()->name = conduit::kRunMessageId;
  EXPECT_TRUE(Receive(&control, true));
  EXPECT_FALSE(ReadDirectoryReply(control));
  conduit::Message control_request =
      MakeDirectoryRequestMessage(OpenRequest(L"f"), false);
  control_request.header()->name = conduit::kRunMessageId;
  // The request reader also gives nothing for a control name, even without Receive having run
  // first.
  EXPECT_FALSE(ReadDirectoryRequest(&control_request));
}

}  // namespace
}  // namespace storage::ipcdef
