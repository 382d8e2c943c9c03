/*
 * Runs the Unzipper interface over real pipes between an UnzipperRemote and an UnzipperReceiver
 * that wraps an UnzipperImpl, with a process node and a global thread pool set up per test. The
 * fixture's Wait drives a RunLoop until the reply callback runs or the pipe closes, so an
 * unanswered call comes back as nullopt. UnzipClient stands in for the caller's side of an
 * extraction: it serves a storage directory, an entry filter and a progress listener, each on its
 * own pipe, on the test sequence, and it records what the worker asked of it. CapturingStub takes
 * the worker's place so the raw request layout can be checked.
 */
#include "components/services/unzip/unzipper_ipcdef.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/win/scoped_handle.h"
#include "components/services/storage/directory_impl.h"
#include "components/services/storage/directory_messages.h"
#include "components/services/storage/ipcdef_wire.h"
#include "components/services/unzip/unzipper_messages.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/cpp/bindings/lib/validation_util.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/test/calculator.h"
#include "conduit/public/cpp/bindings/test/validation_error_recorder.h"
#include "conduit/public/cpp/platform/platform_handle.h"
#include "conduit/public/cpp/system/platform_handle.h"
#include "gtest/gtest.h"

namespace unzip::ipcdef {
namespace {

using base::FilePath;
namespace ci = conduit::internal;

FilePath Fixture(const wchar_t* name) {
  return FilePath::FromUtf8(UNZIP_FIXTURES_DIR).AppendComponent(name);
}

// Opens the file with no write right, which the proxy requires of the archive and of the xz input
// before it sends anything.
base::File OpenRead(const FilePath& path) {
  return base::File(path,
                    base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
}

// Keeps the raw request a proxy sent, for a look at its layout.
class CapturingStub : public conduit::MessageReceiverWithResponder {
 public:
  // One-way requests are refused; every Unzipper operation expects a reply.
  bool Accept(conduit::Message*) override { return false; }
  bool AcceptWithResponder(
      conduit::Message* message,
      std::unique_ptr<conduit::MessageReceiver> /*responder*/) override {
    // The responder is dropped, so the proxy's reply callback never runs. `handles` counts every
    // handle attached to the message, including those of pending remotes.
    request = ReadUnzipperRequest(*message);
    handles = message->handles()->size();
    // The closure is moved out, so a second request finds `quit` empty and does not run it again.
    if (quit) std::move(quit).Run();
    return true;
  }
  std::optional<UnzipperRequest> request;
  size_t handles = 0;
  base::OnceClosure quit;
};

// The client's side of an extraction: a folder served as a storage
// directory, an entry filter that refuses the names it is given, and a
// progress listener, each on a pipe of its own, served on this sequence.
class UnzipClient : public conduit::MessageReceiverWithResponder {
 public:
  UnzipClient(const FilePath& root, std::vector<std::wstring> refused)
      : directory_(root, storage::ClientKind::kOrdinary),
        refused_(std::move(refused)) {}

  conduit::PendingInterfaceRemote ServeDirectory() {
    // Methods the directory receiver takes as sync calls: the worker blocks on their answers while
    // it extracts.
    static constexpr uint32_t kSync[] = {storage::ipcdef::kCreateDirectory,
                                         storage::ipcdef::kOpenFile,
                                         storage::ipcdef::kDeleteFile};
    return Serve(&directory_receiver_, storage::ipcdef::kDirectoryInterfaceName,
                 kSync);
  }
  conduit::PendingInterfaceRemote ServeFilter() {
    static constexpr uint32_t kSync[] = {kShouldUnzipFile};
    return Serve(&filter_receiver_, kUnzipFilterInterfaceName, kSync);
  }
  conduit::PendingInterfaceRemote ServeListener() {
    // The listener has no sync methods; its reports come through Accept below.
    return Serve(&listener_receiver_, kUnzipListenerInterfaceName, {});
  }

  // Progress reports arrive one-way.
  bool Accept(conduit::Message* message) override {
    if (message->name() != kOnProgress) return false;
    // Sums every report. The test expects the total to equal the bytes actually written.
    progress += ReadOnProgress(*message);
    return true;
  }
  bool AcceptWithResponder(
      conduit::Message* message,
      std::unique_ptr<conduit::MessageReceiver> responder) override {
    // The reply repeats the request's sync flag so that the blocked caller can match it.
    const bool sync = message->has_flag(conduit::kMessageIsSync);
    if (message->name() == kShouldUnzipFile) {
      const FilePath path =
          storage::ipcdef::wire::ReadFilePath(ci::PointerTarget(
              storage::ipcdef::wire::Field(message->GetPayload(), 8)));
      asked.push_back(path.value());
      // An entry is accepted unless its exact path is in `refused_`. `asked` keeps every query,
      // repeats included.
      const bool accept = std::find(refused_.begin(), refused_.end(),
                                    path.value()) == refused_.end();
      conduit::Message reply = storage::ipcdef::wire::ReplyWith(
          kShouldUnzipFile, message->request_id(), sync,
          EncodeShouldUnzipFileReply(accept));
      return responder->Accept(&reply);
    }
    // Anything that is not a filter query must parse as a directory request, or it is rejected.
    std::optional<storage::ipcdef::DirectoryRequest> request =
        storage::ipcdef::ReadDirectoryRequest(message);
    if (!request) return false;
    storage::ipcdef::DirectoryReply answer;
    answer.name = request->name;
    base::File file;
    // The reply is built right after the switch, so only results whose callbacks have already run
    // by then reach `answer`.
    auto keep_error = [](base::File::Error* out, base::File::Error error) {
      *out = error;
    };
    switch (request->name) {
      case storage::ipcdef::kCreateDirectory:
        directory_.CreateDirectory(request->path,
                                   base::BindOnce(keep_error, &answer.error));
        break;
      case storage::ipcdef::kOpenFile:
        directory_.OpenFile(
            request->path, request->open_mode, request->read_access,
            request->write_access,
            base::BindOnce(
                [](base::File::Error* error, base::File* file,
                   base::File::Error result, base::File opened) {
                  *error = result;
                  *file = std::move(opened);
                },
                &answer.error, &file));
        break;
      case storage::ipcdef::kDeleteFile:
        directory_.DeleteFile(
            request->path,
            base::BindOnce([](bool* out, bool done) { *out = done; },
                           &answer.result));
        break;
      default:
        return false;
    }
    // The opened file is the only handle the reply carries, so it takes index 0.
    if (file.IsValid()) answer.handle_index = 0;
    conduit::Message reply = storage::ipcdef::MakeDirectoryReplyMessage(
        answer, message->request_id(), sync);
    if (file.IsValid()) {
      uint32_t index = 0;
      // Ownership of the OS handle moves from `file` into the reply message.
      conduit::SerializeHandle(
          conduit::WrapPlatformHandle(conduit::PlatformHandle(
              base::win::ScopedWinHandle(file.TakeHandle()))),
          &reply, &index);
    }
    return responder->Accept(&reply);
  }

  std::vector<std::wstring> asked;
  uint64_t progress = 0;

 private:
  // Binds one end of a fresh pair to `receiver` with a pass-through filter and `this` as the
  // handler, so requests are not validated. The other end goes to the worker.
  conduit::PendingInterfaceRemote Serve(conduit::InterfaceReceiver* receiver,
                                        const char* name,
                                        std::span<const uint32_t> sync) {
    conduit::test::PendingPair pair = conduit::test::MakePendingPair(0);
    receiver->Bind(std::move(pair.receiver), nullptr, name,
                   std::make_unique<ci::PassThroughFilter>(), false, sync, this,
                   0);
    return std::move(pair.remote);
  }

  storage::DirectoryImpl directory_;
  const std::vector<std::wstring> refused_;
  conduit::InterfaceReceiver directory_receiver_;
  conduit::InterfaceReceiver filter_receiver_;
  conduit::InterfaceReceiver listener_receiver_;
};

class UnzipperPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    conduit::core::test::EnsureProcessNode();
    base::CreateGlobalThreadPool("UnzipperPipeTest");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(2), nullptr);
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    // A single output path that NewOutput recreates for each decode.
    output_ = temp_.GetPath().AppendComponent(L"decoded");
    impl_ = std::make_unique<UnzipperImpl>();
    receiver_ = std::make_unique<UnzipperReceiver>(impl_.get());
    conduit::test::PendingPair pair = conduit::test::MakePendingPair(0);
    receiver_->Bind(std::move(pair.receiver));
    // Both ends of one pair live in this process; replies come back on the test sequence.
    remote_.Bind(std::move(pair.remote));
  }
  void TearDown() override {
    // The pipe is closed before the receiver and the impl are destroyed, because the impl must
    // outlive the binding. The pool is joined only after that and then cleared, so the next SetUp
    // can create it again.
    remote_.Reset();
    receiver_.reset();
    impl_.reset();
    base::GetGlobalThreadPool()->Shutdown();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }

  base::File NewOutput() {
    // Removes any earlier output first; without that, FLAG_CREATE_NEW would fail on the second
    // decode in a loop.
    base::DeleteFileOrEmptyDir(output_);
    return base::File(output_, base::File::FLAG_CREATE_NEW |
                                   base::File::FLAG_READ |
                                   base::File::FLAG_WRITE);
  }

  // Runs until `call` answers through the callback it is handed or the
  // pipe closes; nullopt when no answer came.
  template <typename T, typename Call>
  std::optional<T> Wait(Call call) {
    std::optional<T> answer;
    base::RunLoop loop;
    // Replaces the previous handler each call. Both closures quit the same loop, so a disconnect
    // ends the wait with `answer` still empty.
    remote_.set_disconnect_handler(loop.MakeQuitClosure());
    call(base::BindOnce(
        [](std::optional<T>* answer, base::OnceClosure quit, T value) {
          *answer = std::move(value);
          std::move(quit).Run();
        },
        &answer, loop.MakeQuitClosure()));
    loop.Run();
    return answer;
  }

  base::SingleThreadExecutor executor_;
  base::ScopedTempDir temp_;
  FilePath output_;
  std::unique_ptr<UnzipperImpl> impl_;
  std::unique_ptr<UnzipperReceiver> receiver_;
  UnzipperRemote remote_;
};

TEST_F(UnzipperPipeTest, EveryServedOperationAnswersOverThePipe) {
  std::string payload;
  ASSERT_TRUE(base::ReadFileToString(Fixture(L"payload.txt"), &payload));

  // A truncated input still gets an answer (false) rather than closing the pipe.
  for (const auto& [fixture, ok] :
       {std::pair{L"one.xz", true}, std::pair{L"truncated.xz", false}}) {
    SCOPED_TRACE(fixture);
    std::optional<bool> result = Wait<bool>([&](auto reply) {
      remote_->DecodeXz(OpenRead(Fixture(fixture)), NewOutput(),
                        std::move(reply));
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, ok);
    if (ok) {
      std::string decoded;
      ASSERT_TRUE(base::ReadFileToString(output_, &decoded));
      EXPECT_EQ(decoded, payload);
    }
  }

  std::optional<int32_t> code = Wait<int32_t>([&](auto reply) {
    remote_->DetectEncoding(OpenRead(Fixture(L"sjis.zip")), std::move(reply));
  });
  EXPECT_EQ(code, std::optional<int32_t>(11));

  std::optional<ExtractedInfo> info = Wait<ExtractedInfo>([&](auto reply) {
    // This callback takes `const ExtractedInfo&`, so Wait's by-value callback is bound inside a
    // lambda that forwards a copy.
    remote_->GetExtractedInfo(
        OpenRead(Fixture(L"sizes.zip")),
        base::BindOnce(
            [](decltype(reply) reply, const ExtractedInfo& info) {
              std::move(reply).Run(info);
            },
            std::move(reply)));
  });
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->size_is_valid);
  EXPECT_EQ(info->size, 30);
  EXPECT_TRUE(info->is_encrypted);
  EXPECT_FALSE(info->uses_aes_encryption);
}

// An invalid File goes out as a null handle field. The worker's validator rejects the message and
// closes the pipe, so the reply never comes.
TEST_F(UnzipperPipeTest, AMalformedRequestClosesThePipeUnanswered) {
  // No output file: the worker's validator refuses the request.
  conduit::test::ValidationErrorRecorder recorder;
  EXPECT_EQ(Wait<bool>([&](auto reply) {
              remote_->DecodeXz(OpenRead(Fixture(L"one.xz")), base::File(),
                                std::move(reply));
            }),
            std::nullopt);
  ASSERT_EQ(recorder.reports().size(), 1u);
  // `rfind(..., 0) == 0` checks that the report starts with the expected text.
  EXPECT_EQ(recorder.reports()[0].rfind(
                "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 2)", 0),
            0u)
      << recorder.reports()[0];
}

TEST_F(UnzipperPipeTest, UnzipWritesThroughTheClientsDirectory) {
  const FilePath out = temp_.GetPath().AppendComponent(L"out");
  ASSERT_TRUE(base::CreateDirectoryWithParents(out));
  // The filter refuses only a.txt; the directory is served from `out`.
  UnzipClient client(out, {L"a.txt"});
  std::optional<bool> result = Wait<bool>([&](auto reply) {
    // `{"auto", ""}` fills the encoding and password fields of UnzipOptions, in that order (see
    // the request checks below).
    remote_->Unzip(OpenRead(Fixture(L"plain.zip")), client.ServeDirectory(),
                   {"auto", ""}, client.ServeFilter(), client.ServeListener(),
                   std::move(reply));
  });
  EXPECT_EQ(result, std::optional<bool>(true));
  // The filter was asked for each entry, and its refusal held.
  EXPECT_NE(std::find(client.asked.begin(), client.asked.end(), L"a.txt"),
            client.asked.end());
  EXPECT_FALSE(base::PathExists(out.AppendComponent(L"a.txt")));
  std::string extracted;
  ASSERT_TRUE(base::ReadFileToString(
      out.AppendComponent(L"sub").AppendComponent(L"b.txt"), &extracted));
  EXPECT_EQ(extracted, "beta beta\n");
  // Only sub/b.txt was written. Its content "beta beta\n" is 10 bytes, so the progress reports
  // must sum to 10.
  EXPECT_EQ(client.progress, extracted.size());

  // The same entry again: its file exists, so the extraction fails.
  result = Wait<bool>([&](auto reply) {
    // Empty pending remotes are allowed for the filter and the listener.
    remote_->Unzip(OpenRead(Fixture(L"plain.zip")), client.ServeDirectory(),
                   {"", ""}, conduit::PendingInterfaceRemote(),
                   conduit::PendingInterfaceRemote(), std::move(reply));
  });
  EXPECT_EQ(result, std::optional<bool>(false));

  // A filter whose pipe is gone refuses every entry: nothing is extracted,
  // and nothing waits for it.
  const FilePath empty = temp_.GetPath().AppendComponent(L"empty");
  ASSERT_TRUE(base::CreateDirectoryWithParents(empty));
  UnzipClient other(empty, {});
  conduit::test::PendingPair dead = conduit::test::MakePendingPair(0);
  // Dropping the receiver end closes that pipe. The worker's filter query then gets no answer,
  // which counts as a refused entry, so the call still succeeds with nothing written.
  dead.receiver = conduit::PendingInterfaceReceiver();
  result = Wait<bool>([&](auto reply) {
    remote_->Unzip(OpenRead(Fixture(L"plain.zip")), other.ServeDirectory(),
                   {"", ""}, std::move(dead.remote),
                   conduit::PendingInterfaceRemote(), std::move(reply));
  });
  EXPECT_EQ(result, std::optional<bool>(true));
  EXPECT_FALSE(base::PathExists(empty.AppendComponent(L"a.txt")));
}

TEST_F(UnzipperPipeTest, UnzipRequestCarriesItsOptionsAndPipes) {
  conduit::test::PendingPair pair = conduit::test::MakePendingPair(0);
  CapturingStub stub;
  conduit::InterfaceReceiver receiver;
  // Installs the real request validator and method info, so the request reaches the stub only if
  // it passes the same checks as on the worker.
  receiver.Bind(std::move(pair.receiver), nullptr, kUnzipperInterfaceName,
                MakeUnzipperRequestValidator(), false, {}, &stub, 0,
                UnzipperMethodInfo);
  remote_.Bind(std::move(pair.remote));
  conduit::test::PendingPair dir = conduit::test::MakePendingPair(0);
  conduit::test::PendingPair listener = conduit::test::MakePendingPair(0);
  base::RunLoop loop;
  stub.quit = loop.MakeQuitClosure();
  remote_->Unzip(OpenRead(Fixture(L"plain.zip")), std::move(dir.remote),
                 {"Shift_JIS", "pass word"}, conduit::PendingInterfaceRemote(),
                 std::move(listener.remote), base::BindOnce([](bool) {}));
  loop.Run();
  ASSERT_TRUE(stub.request.has_value());
  // Handles take indices in argument order, skipping empty remotes: the zip file is 0, the output
  // directory 1 and the listener 2. The absent filter has no handle and gets kInvalidHandleIndex.
  EXPECT_EQ(stub.handles, 3u);
  EXPECT_EQ(stub.request->file_index, 0u);
  EXPECT_EQ(stub.request->output_dir.handle_index, 1u);
  EXPECT_EQ(stub.request->options.encoding, "Shift_JIS");
  EXPECT_EQ(stub.request->options.password, "pass word");
  EXPECT_EQ(stub.request->filter.handle_index, conduit::kInvalidHandleIndex);
  EXPECT_EQ(stub.request->listener.handle_index, 2u);
}

}  // namespace
}  // namespace unzip::ipcdef
