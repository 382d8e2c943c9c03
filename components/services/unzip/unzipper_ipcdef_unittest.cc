#include "components/services/unzip/unzipper_ipcdef.h"

#include <cstdint>
#include <memory>
#include <optional>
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
#include "components/services/unzip/unzipper_messages.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/test/calculator.h"
#include "conduit/public/cpp/bindings/test/validation_error_recorder.h"
#include "gtest/gtest.h"

namespace unzip::ipcdef {
namespace {

using base::FilePath;

FilePath Fixture(const wchar_t* name) {
  return FilePath::FromUtf8(UNZIP_FIXTURES_DIR).AppendComponent(name);
}

base::File OpenRead(const FilePath& path) {
  return base::File(path,
                    base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
}

// Keeps the raw request a proxy sent, for a look at its layout.
class CapturingStub : public conduit::MessageReceiverWithResponder {
 public:
  bool Accept(conduit::Message*) override { return false; }
  bool AcceptWithResponder(
      conduit::Message* message,
      std::unique_ptr<conduit::MessageReceiver> /*responder*/) override {
    request = ReadUnzipperRequest(*message);
    handles = message->handles()->size();
    if (quit) std::move(quit).Run();
    return true;
  }
  std::optional<UnzipperRequest> request;
  size_t handles = 0;
  base::OnceClosure quit;
};

class UnzipperPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    conduit::core::test::EnsureProcessNode();
    base::CreateGlobalThreadPool("UnzipperPipeTest");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(2), nullptr);
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    output_ = temp_.GetPath().AppendComponent(L"decoded");
    impl_ = std::make_unique<UnzipperImpl>();
    receiver_ = std::make_unique<UnzipperReceiver>(impl_.get());
    conduit::test::PendingPair pair = conduit::test::MakePendingPair(0);
    receiver_->Bind(std::move(pair.receiver));
    remote_.Bind(std::move(pair.remote));
  }
  void TearDown() override {
    remote_.Reset();
    receiver_.reset();
    impl_.reset();
    base::GetGlobalThreadPool()->Shutdown();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }

  base::File NewOutput() {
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
    remote_->GetExtractedInfo(
        OpenRead(Fixture(L"sizes.zip")),
        base::BindOnce([](decltype(reply) reply,
                          const ExtractedInfo& info) {
          std::move(reply).Run(info);
        }, std::move(reply)));
  });
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->size_is_valid);
  EXPECT_EQ(info->size, 30);
  EXPECT_TRUE(info->is_encrypted);
  EXPECT_FALSE(info->uses_aes_encryption);
}

TEST_F(UnzipperPipeTest, MalformedOrUnservedRequestsCloseThePipeUnanswered) {
  // No output file: the worker's validator refuses the request.
  {
    conduit::test::ValidationErrorRecorder recorder;
    EXPECT_EQ(Wait<bool>([&](auto reply) {
                remote_->DecodeXz(OpenRead(Fixture(L"one.xz")), base::File(),
                                  std::move(reply));
              }),
              std::nullopt);
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].rfind(
                  "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 2)", 0),
              0u)
        << recorder.reports()[0];
  }
  // A well-formed Unzip passes validation and is refused by the stub.
  conduit::test::PendingPair pair = conduit::test::MakePendingPair(0);
  UnzipperReceiver receiver(impl_.get());
  receiver.Bind(std::move(pair.receiver));
  remote_.Bind(std::move(pair.remote));
  conduit::test::PendingPair dir = conduit::test::MakePendingPair(0);
  conduit::test::ValidationErrorRecorder recorder;
  EXPECT_EQ(Wait<bool>([&](auto reply) {
              remote_->Unzip(OpenRead(Fixture(L"plain.zip")),
                             std::move(dir.remote), {"auto", ""},
                             conduit::PendingInterfaceRemote(),
                             conduit::PendingInterfaceRemote(),
                             std::move(reply));
            }),
            std::nullopt);
  EXPECT_TRUE(recorder.reports().empty());
}

TEST_F(UnzipperPipeTest, UnzipRequestCarriesItsOptionsAndPipes) {
  conduit::test::PendingPair pair = conduit::test::MakePendingPair(0);
  CapturingStub stub;
  conduit::InterfaceReceiver receiver;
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
