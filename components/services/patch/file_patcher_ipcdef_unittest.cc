/*
 * Tests the file patcher interface in two layers. The first builds raw request and reply messages
 * by hand and runs them through the interface's validators, checking which are accepted and which
 * validation error each refusal records. The second binds a real remote and receiver over a fresh
 * pipe to a FilePatcherImpl and calls it with temporary files. It then checks the written output,
 * the statuses that come back, and that a malformed request closes the pipe without a reply.
 */
#include "components/services/patch/file_patcher_ipcdef.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "components/services/storage/ipcdef_wire.h"
#include "components/zucc/test/patch_writer.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/test/calculator.h"
#include "conduit/public/cpp/bindings/test/received_message.h"
#include "conduit/public/cpp/bindings/test/validation_error_recorder.h"
#include "gtest/gtest.h"
#include "puffdiff/src/patch_test_util.h"

namespace patch::ipcdef {
namespace {

using Bytes = std::vector<uint8_t>;
namespace wire = storage::ipcdef::wire;

// Written as a field's handle index, this value names no carried handle; the "no handle" case
// expects the validator to report it as an invalid handle rather than a null field.
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kNull = 0xFFFFFFFE;  // the field stays null

using Received = conduit::test::ReceivedMessage;

// A request whose three fields name the given handle indices.
conduit::Message Request(uint32_t name, uint32_t flags,
                         const uint32_t (&indices)[3]) {
  // The request record is 32 bytes: an 8-byte header, then the three file fields at offsets 8, 16
  // and 24. For indices {0, 1, kNull}, only the fields at +8 and +16 are written, and the
  // validator reports "null field 3".
  wire::Writer writer;
  const size_t params = writer.Struct(32);
  for (int i = 0; i < 3; ++i) {
    if (indices[i] != kNull) writer.File(params + 8 + 8 * i, indices[i], false);
  }
  return wire::MessageWith(name, flags, writer.Take());
}

// The reply record is 16 bytes with the status as an i32 at offset 8. The cast keeps the bit
// pattern, so -1 travels as an unsigned word and is read back as -1.
conduit::Message Reply(uint32_t name, int32_t status) {
  wire::Writer writer;
  const size_t record = writer.Struct(16);
  writer.Put32(record + 8, static_cast<uint32_t>(status));
  return wire::ReplyWith(name, 1, false, writer.Take());
}

class FilePatcherMessagesTest : public testing::Test {
 protected:
  // The process node is set up before any message is built or wrapped with handles.
  void SetUp() override { conduit::core::test::EnsureProcessNode(); }
};

TEST_F(FilePatcherMessagesTest, RequestsAreCheckedBeforeDispatch) {
  struct Case {
    const char* what;
    uint32_t name;
    uint32_t flags;
    uint32_t indices[3];
    // How many handles the received message carries; an index at or above this count is not
    // carried.
    size_t handles;
    const char* error;  // null: accepted
  };
  // Flags 0 asks for no reply, and neither operation is one-way, so the "no reply expected" case
  // is refused. "handle claimed twice" names index 1 in two fields, and "handle not carried" names
  // index 2 while only two handles travel.
  const Case cases[] = {
      {"puff", kPuffPatch, 1, {0, 1, 2}, 3, nullptr},
      {"zucc", kZuccApply, 1, {0, 1, 2}, 3, nullptr},
      {"null output",
       kZuccApply,
       1,
       {0, 1, kNull},
       2,
       "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 3)"},
      {"null input",
       kPuffPatch,
       1,
       {kNull, 0, 1},
       2,
       "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 1)"},
      {"no handle",
       kPuffPatch,
       1,
       {0, kNone, 1},
       2,
       "VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE (invalid field 1)"},
      {"handle claimed twice",
       kZuccApply,
       1,
       {0, 1, 1},
       3,
       "VALIDATION_ERROR_ILLEGAL_HANDLE"},
      {"handle not carried",
       kZuccApply,
       1,
       {0, 1, 2},
       2,
       "VALIDATION_ERROR_ILLEGAL_HANDLE"},
      {"no reply expected",
       kPuffPatch,
       0,
       {0, 1, 2},
       3,
       "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS"},
      {"unknown name",
       0x1CDE4839,
       1,
       {0, 1, 2},
       3,
       "VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    conduit::test::ValidationErrorRecorder recorder;
    Received message(Request(c.name, c.flags, c.indices), c.handles);
    // Validation must succeed exactly for the cases with no expected error, and for those it must
    // record nothing.
    EXPECT_EQ(ValidateFilePatcherRequest(message.get()), c.error == nullptr);
    if (!c.error) {
      EXPECT_TRUE(recorder.reports().empty());
      continue;
    }
    ASSERT_EQ(recorder.reports().size(), 1u);
    // The recorded report must begin with the expected text; rfind at position 0 returns 0 only
    // for a prefix match.
    EXPECT_EQ(recorder.reports()[0].rfind(c.error, 0), 0u)
        << recorder.reports()[0];
  }
}

TEST_F(FilePatcherMessagesTest, RepliesAreChecked) {
  struct Case {
    uint32_t name;
    int32_t status;
    bool accepted;
  };
  // ZuccApply statuses are bounded by kMaxZuccStatus: 0 and 10 pass, while 11 and -1 are refused.
  // PuffPatch replies are not range-checked here, so -1 and 7 both pass.
  const Case cases[] = {
      {kZuccApply, 0, true},   {kZuccApply, 10, true}, {kZuccApply, 11, false},
      {kZuccApply, -1, false}, {kPuffPatch, -1, true}, {kPuffPatch, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.status);
    conduit::test::ValidationErrorRecorder recorder;
    Received message(Reply(c.name, c.status), 0);
    EXPECT_EQ(ValidateFilePatcherReply(message.get()), c.accepted);
    if (!c.accepted) {
      // Each refused reply records exactly one error, an unknown enum value.
      EXPECT_EQ(recorder.names(), std::vector<std::string>{
                                      "VALIDATION_ERROR_UNKNOWN_ENUM_VALUE"});
    }
  }
  conduit::Message request = Request(kZuccApply, 1, {0, 1, 2});
  // The method info for a known name is a function returning that method's trace hash; an unknown
  // name such as 7 yields null instead.
  EXPECT_EQ(FilePatcherMethodInfo(request)(), kZuccApplyTraceHash);
  request = Request(kPuffPatch, 1, {0, 1, 2});
  EXPECT_EQ(FilePatcherMethodInfo(request)(), kPuffPatchTraceHash);
  request = Request(7, 1, {0, 1, 2});
  EXPECT_EQ(FilePatcherMethodInfo(request), nullptr);
}

class FilePatcherPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    conduit::core::test::EnsureProcessNode();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
  }

  // The file is written first and then opened for reading only, because an input handle that
  // grants any write right stops the sender before the request goes out.
  base::File Input(const wchar_t* name, const Bytes& data) {
    const base::FilePath path = temp_.GetPath().AppendComponent(name);
    EXPECT_TRUE(base::WriteFile(path, data));
    return base::File(path,
                      base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  }

  // The output opened as the update engine opens it for a zucc patch.
  base::File Output() {
    // Any earlier output is deleted so that FLAG_CREATE_NEW succeeds when one test calls Output
    // several times.
    output_ = temp_.GetPath().AppendComponent(L"new");
    base::DeleteFileOrEmptyDir(output_);
    return base::File(
        output_, base::File::FLAG_CREATE_NEW | base::File::FLAG_READ |
                     base::File::FLAG_WRITE | base::File::FLAG_SHARE_DELETE |
                     base::File::FLAG_CAN_DELETE_ON_CLOSE);
  }

  // Sends one request over a fresh pipe to a fresh receiver and waits for
  // the reply or the disconnection; the status, or -100 without a reply.
  int32_t Call(bool zucc, base::File input, base::File patch,
               base::File output) {
    conduit::test::PendingPair pair = conduit::test::MakePendingPair(0);
    FilePatcherImpl impl;
    FilePatcherReceiver receiver(&impl);
    receiver.Bind(std::move(pair.receiver));
    FilePatcherRemote remote(std::move(pair.remote));
    base::RunLoop loop;
    int32_t status = -100;
    // The disconnect handler and the reply both quit the same loop. A pipe that closes before any
    // reply ends Run with status still at -100.
    remote.set_disconnect_handler(loop.MakeQuitClosure());
    auto reply = base::BindOnce(
        [](int32_t* status, base::OnceClosure done, int32_t result) {
          *status = result;
          std::move(done).Run();
        },
        &status, loop.MakeQuitClosure());
    if (zucc) {
      remote->ZuccApply(std::move(input), std::move(patch), std::move(output),
                        std::move(reply));
    } else {
      remote->PuffPatch(std::move(input), std::move(patch), std::move(output),
                        std::move(reply));
    }
    loop.Run();
    return status;
  }

  // Gives this thread the task runner that the RunLoop and the bindings post to.
  base::SingleThreadExecutor executor_;
  base::ScopedTempDir temp_;
  base::FilePath output_;
};

TEST_F(FilePatcherPipeTest, RequestsReachTheApplierAndStatusesComeBack) {
  // One generated text gives an old image, a new image, and a zucc patch between them.
  const auto [old_image, new_image, patch] =
      zucc::test::MakeInsertionPatch(puffdiff::test::TextLike(5000, 1));
  EXPECT_EQ(
      Call(true, Input(L"old", old_image), Input(L"patch", patch), Output()),
      0);
  std::string written;
  ASSERT_TRUE(base::ReadFileToString(output_, &written));
  EXPECT_EQ(Bytes(written.begin(), written.end()), new_image);

  // A patch that cannot be read: a failure status, and no output kept.
  EXPECT_NE(
      Call(true, Input(L"old", old_image), Input(L"patch", {'x'}), Output()),
      0);
  // After a failed apply, nothing is left at the output path.
  EXPECT_FALSE(base::PathExists(output_));

  // Not a puffdiff patch: the applier's 7 travels unchanged.
  EXPECT_EQ(
      Call(false, Input(L"old", old_image), Input(L"patch", patch), Output()),
      7);
}

TEST_F(FilePatcherPipeTest, MissingFileEndsTheConnectionWithoutReply) {
  // A client that sends no output file: the receiver refuses the request
  // and closes the pipe, and the caller's callback never runs.
  conduit::test::ValidationErrorRecorder recorder;
  // A default-constructed base::File is invalid, so the output field is refused as null. The
  // receiver closes the pipe, and the reply callback never runs.
  EXPECT_EQ(
      Call(true, Input(L"old", {'a'}), Input(L"patch", {'b'}), base::File()),
      -100);
  // Exactly one error is recorded, and it is for the null output field.
  EXPECT_EQ(recorder.names(), std::vector<std::string>{
                                  "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER"});
}

}  // namespace
}  // namespace patch::ipcdef
