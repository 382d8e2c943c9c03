// Whole messages as a peer could craft them, through the header validator
// and then the request or response validator of a sample interface; and how
// a failure is reported.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/debug/crash_logging.h"
#include "conduit/core/test/process_node.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/lib/validation_context.h"
#include "conduit/public/cpp/bindings/lib/validation_errors.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/message_header_validator.h"
#include "conduit/public/cpp/bindings/test/sample_validation.h"
#include "conduit/public/cpp/bindings/test/validation_error_recorder.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

// A message whose data is an 8-aligned copy of `bytes`, with `num_handles`
// stand-in handles that it never closes.
class CraftedMessage {
 public:
  // Rounds the byte count up to whole 64-bit words and adds one spare word, so the copy starts
  // 8-aligned. For example, 100 bytes give (100 + 7) / 8 + 1 = 14 words, which is 112 bytes. An
  // empty input still gets one word. The message is built over this storage, not over `bytes`, so
  // the caller's vector may go away.
  CraftedMessage(const std::vector<uint8_t>& bytes, uint32_t num_handles)
      : storage_((bytes.size() + 7) / 8 + 1) {
    std::memcpy(storage_.data(), bytes.data(), bytes.size());
    message_ = Message::CreateFromDataForTesting(
        storage_.data(), bytes.size(),
        std::vector<SystemHandle>(num_handles, 0xAAAA));
  }
  // The handle list is emptied before `message_` is destroyed, so the message has nothing left to
  // act on then.
  ~CraftedMessage() { message_.mutable_handles()->clear(); }
  Message* get() { return &message_; }

 private:
  // Declared before `message_`, so it is built first and destroyed last, and the message's data
  // pointer stays valid for the message's whole life.
  std::vector<uint64_t> storage_;
  Message message_;
};

// Runs what a receiving endpoint runs: the header check, then the table.
bool Validate(Message* message) {
  // Built for each call. The response flag is read only after the header passes, and it picks
  // which of the two sample tables runs.
  MessageHeaderValidator header_validator(
      "conduit.test.SampleMessageHeaderValidator");
  if (!header_validator.Accept(message)) return false;
  return message->has_flag(kMessageIsResponse)
             ? test::ValidateSampleResponse(message)
             : test::ValidateSampleRequest(message);
}

class MessageValidationTest : public testing::Test {
 protected:
  // Collects the validation reports raised during a test. The tests compare its names() with what
  // they expect and clear() it between cases.
  test::ValidationErrorRecorder errors_;
};

TEST_F(MessageValidationTest, EverySampleMessagePasses) {
  // Each valid sample, with its own handle count, must pass. The byte size is printed to tell a
  // failing sample apart from the others.
  for (const test::SampleWireMessage& sample : test::ValidSampleMessages()) {
    CraftedMessage message(sample.bytes, sample.num_handles);
    EXPECT_TRUE(Validate(message.get())) << sample.bytes.size();
  }
  EXPECT_TRUE(errors_.reports().empty());
}

TEST_F(MessageValidationTest, CraftedMessagesReachEveryCheck) {
  // Offsets into the samples: 0 is an Echo request with a version-3 header
  // (params at 56, first Inner at 104, the Inner array at 128, its Inners at
  // 152 and 176, the union at 200); 2 is one with a version-2 header and
  // interface ids {3, 0x80000001} (array at 208); 4 is the Echo reply; 6 a
  // version-0 request without a reply.
  struct Patch {
    // memcpy copies the first `width` bytes of `value`'s in-memory form to `offset`. Width 4
    // overwrites a 32-bit field and width 8 a 64-bit one.
    size_t offset;
    uint64_t value;
    int width;
  };
  const struct {
    size_t sample;
    std::vector<Patch> patches;
    const char* error;  // "" passes; "-" rejects without a report.
  } cases[] = {
      // The header.
      {0, {{0, 48, 4}}, "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {0, {{0, 7, 4}}, "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {0, {{4, 0, 4}}, "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {0, {{0, 1000, 4}}, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
      {0, {{4, 9, 4}}, ""},  // A newer header of at least 56 bytes.
      {6, {{16, 1, 4}}, "VALIDATION_ERROR_MESSAGE_HEADER_MISSING_REQUEST_ID"},
      {6, {{16, 2, 4}}, "VALIDATION_ERROR_MESSAGE_HEADER_MISSING_REQUEST_ID"},
      {0, {{16, 3, 4}}, "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS"},
      {0, {{32, 0, 8}}, "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER"},
      {0, {{32, uint64_t{1} << 32, 8}}, "VALIDATION_ERROR_ILLEGAL_POINTER"},
      {0, {{32, 10000, 8}}, "-"},
      {2, {{216, 0, 4}}, "VALIDATION_ERROR_ILLEGAL_INTERFACE_ID"},
      {2, {{220, 0xFFFFFFFF, 4}}, "VALIDATION_ERROR_ILLEGAL_INTERFACE_ID"},
      {2, {{212, 3, 4}}, "VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER"},
      {2, {{40, uint64_t{1} << 32, 8}}, "VALIDATION_ERROR_ILLEGAL_POINTER"},
      {2, {{40, 8, 8}}, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
      {2, {{40, 12, 8}}, "VALIDATION_ERROR_MISALIGNED_OBJECT"},
      // The method and its flags.
      {0, {{12, 3, 4}}, "VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD"},
      {0, {{16, 0, 4}}, "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS"},
      // Echo has a reply: a version-0 header cannot ask for it.
      {6, {{12, 1, 4}}, "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS"},
      {4, {{12, 0, 4}}, "VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD"},
      {4, {{12, 9, 4}}, "VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD"},
      // Interface control messages have validators of their own.
      {0, {{12, 0xFFFFFFFF, 4}}, ""},
      // The parameters.
      {0, {{56, 40, 4}}, "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {0, {{64, 0, 8}}, "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER"},
      {0, {{64, 44, 8}}, "VALIDATION_ERROR_MISALIGNED_OBJECT"},
      {0, {{64, uint64_t{1} << 32, 8}}, "VALIDATION_ERROR_ILLEGAL_POINTER"},
      {0, {{116, 3, 4}}, "VALIDATION_ERROR_UNKNOWN_ENUM_VALUE"},
      {0, {{84, 7, 4}}, "VALIDATION_ERROR_UNKNOWN_ENUM_VALUE"},
      {0, {{132, 3, 4}}, "VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER"},
      {0, {{144, 0, 8}}, "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER"},
      // The first Inner's next pointer takes an Inner the array needs.
      {0, {{120, 32, 8}}, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
      {0, {{80, 0xFFFFFFFF, 4}}, "VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE"},
      {0, {{80, 1, 4}}, "VALIDATION_ERROR_ILLEGAL_HANDLE"},
      {0, {{88, 2, 4}}, "VALIDATION_ERROR_ILLEGAL_HANDLE"},
      {0, {{88, 0xFFFFFFFF, 4}}, ""},
      {0, {{204, 2, 4}}, "VALIDATION_ERROR_UNKNOWN_UNION_TAG"},
      {0, {{200, 8, 4}}, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
      {0, {{96, 0, 8}}, ""},  // The union is optional.
      {1, {{56, 48, 4}}, "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {4, {{64, 0, 8}}, "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER"},
  };
  // Taken once and copied for each case, so every patch starts from the untouched sample and no
  // case sees another's edits.
  const std::vector<test::SampleWireMessage> samples =
      test::ValidSampleMessages();
  for (const auto& c : cases) {
    // Cleared for each case, so only this case's reports are compared.
    errors_.clear();
    std::vector<uint8_t> bytes = samples[c.sample].bytes;
    for (const Patch& patch : c.patches)
      std::memcpy(bytes.data() + patch.offset, &patch.value, patch.width);
    CraftedMessage message(bytes, samples[c.sample].num_handles);
    const std::string expected = c.error;
    // Validation must pass only when the error string is empty; "-" and any named error both
    // require rejection. For {0, {{16, 3, 4}}}, the flags field becomes 3 and Validate must return
    // false. The recorder must then hold exactly VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS.
    const bool passed = Validate(message.get());
    EXPECT_EQ(passed, expected.empty())
        << c.error << " @" << c.patches[0].offset;
    // "" and "-" both expect an empty report list. Any other string expects exactly that one name,
    // so a second report for the same message also fails the case.
    const std::vector<std::string> wanted =
        expected.empty() || expected == "-"
            ? std::vector<std::string>{}
            : std::vector<std::string>{expected};
    EXPECT_EQ(errors_.names(), wanted) << "@" << c.patches[0].offset;
  }
}

TEST_F(MessageValidationTest, ShortOrMisplacedDataAndDeepNesting) {
  // Sample 0 is the version-3 Echo request described above. Each block below changes one thing
  // about how it is presented.
  const std::vector<uint8_t> sample = test::ValidSampleMessages()[0].bytes;
  {
    // Keeps only the first 16 bytes but still two handles. The first expected report below,
    // VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE, comes from this block.
    CraftedMessage shorter(
        std::vector<uint8_t>(sample.begin(), sample.begin() + 16), 2);
    EXPECT_FALSE(Validate(shorter.get()));
  }
  {
    // Data that does not start on an 8-byte boundary.
    std::vector<uint64_t> storage(sample.size() / 8 + 2);
    // The storage is one word larger than the aligned case, so the copy still fits after being
    // shifted by 4. A 232-byte input would get 232 / 8 + 2 = 31 words (248 bytes) and end at byte
    // 236. This block yields VALIDATION_ERROR_MISALIGNED_OBJECT.
    uint8_t* data = reinterpret_cast<uint8_t*>(storage.data()) + 4;
    std::memcpy(data, sample.data(), sample.size());
    Message message =
        Message::CreateFromDataForTesting(data, sample.size(), {});
    EXPECT_FALSE(Validate(&message));
  }
  {
    // A chain of 200 is accepted without a report, while the chain of 201 further down fails on
    // depth.
    CraftedMessage chain(test::EchoRequestWithChain(200), 1);
    EXPECT_TRUE(Validate(chain.get()));
  }
  EXPECT_EQ(errors_.names(),
            (std::vector<std::string>{"VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE",
                                      "VALIDATION_ERROR_MISALIGNED_OBJECT"}));
  // Cleared so the depth failure must be the only report.
  errors_.clear();
  CraftedMessage deeper(test::EchoRequestWithChain(201), 1);
  EXPECT_FALSE(Validate(deeper.get()));
  EXPECT_EQ(errors_.names(),
            std::vector<std::string>{"VALIDATION_ERROR_MAX_RECURSION_DEPTH"});
}

// Reports reach the sender's bad-message report and the crash annotation.
class RecordingCrashKeys : public base::debug::CrashKeyImplementation {
 public:
  // Keeps only a pointer, so the vector must outlive this implementation. The test removes the
  // implementation before its locals go out of scope.
  explicit RecordingCrashKeys(std::vector<std::string>* values)
      : values_(values) {}
  base::debug::CrashKey* AllocateCrashKeyImpl(const char* name,
                                              size_t size) override {
    // One slot serves every allocation: each call overwrites it and returns the same address, so
    // the name read back is always the one allocated last.
    key_ = {name, size};
    return &key_;
  }
  void SetCrashKeyValueImpl(base::debug::CrashKey* key,
                            std::string_view value) override {
    // Sets are logged as name=value and clears as "name cleared", in call order. This lets the
    // test check that each report sets the annotation and then clears it.
    values_->push_back(std::string(key->name) + "=" + std::string(value));
  }
  void ClearCrashKeyValueImpl(base::debug::CrashKey* key) override {
    values_->push_back(std::string(key->name) + " cleared");
  }
  void OutputCrashKeysImpl(std::ostream&) override {}

 private:
  base::debug::CrashKey key_{};
  std::vector<std::string>* values_;
};

// Reached through a global because the handler below captures nothing. It points at the test's
// local vector only while that test runs.
std::vector<std::string>* g_bad_messages = nullptr;

TEST_F(MessageValidationTest, ReportsReachTheSenderAndTheCrashAnnotation) {
  core::test::EnsureProcessNode();
  std::vector<std::string> bad_messages;
  g_bad_messages = &bad_messages;
  core::SetDefaultProcessErrorHandler([](const core::ProcessErrorDetails* d) {
    g_bad_messages->push_back(
        std::string(d->error_message, d->error_message_length));
  });
  std::vector<std::string> annotations;
  base::debug::SetCrashKeyImplementation(
      std::make_unique<RecordingCrashKeys>(&annotations));

  // A message object of this process (no peer): its reports go to the
  // process's handler.
  auto make = [](std::vector<uint8_t> bytes) {
    SystemHandle object = 0;
    // The results of these calls are not checked. The returned `data` is filled with the bytes and
    // the object is then wrapped as a Message.
    CreateMessageObject(nullptr, &object);
    const SystemOptions commit = {8, kAppendMessageDataCommitSize};
    void* data = nullptr;
    uint32_t capacity = 0;
    AppendMessageData(object, static_cast<uint32_t>(bytes.size()), nullptr, 0,
                      &commit, &data, &capacity);
    std::memcpy(data, bytes.data(), bytes.size());
    return Message::FromMessageObject(object);
  };

  // Validated directly against the request table, with no header check first.
  std::vector<uint8_t> request = test::ValidSampleMessages()[5].bytes;
  request[12] = 7;  // No method 7.
  Message unknown = make(request);
  EXPECT_FALSE(test::ValidateSampleRequest(&unknown));
  std::vector<uint8_t> reply = test::ValidSampleMessages()[4].bytes;
  reply[16] = 3;  // Both reply flags.
  Message bad_flags = make(reply);
  EXPECT_FALSE(test::ValidateSampleResponse(&bad_flags));
  // Reported by hand for method 3. True adds " response" to the text, while false leaves that slot
  // empty, hence the two spaces in the fourth expected string.
  internal::ReportValidationErrorForMessage(
      &bad_flags, internal::VALIDATION_ERROR_DESERIALIZATION_FAILED,
      "updater.ipcdef.UpdateService", 3, true);
  internal::ReportValidationErrorForMessage(
      &bad_flags, internal::VALIDATION_ERROR_DESERIALIZATION_FAILED,
      "updater.ipcdef.UpdateService", 3, false);
  // One string per report, in report order. The first two use the sample interface's name; the
  // hand-made ones use the given name followed by the method number.
  EXPECT_EQ(bad_messages,
            (std::vector<std::string>{
                "Validation failed for conduit.test.Sample "
                "[VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD]",
                "Validation failed for conduit.test.Sample response "
                "[VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS]",
                "Validation failed for updater.ipcdef.UpdateService.3 "
                "response [VALIDATION_ERROR_DESERIALIZATION_FAILED]",
                "Validation failed for updater.ipcdef.UpdateService.3  "
                "[VALIDATION_ERROR_DESERIALIZATION_FAILED]"}));
  // Four reports, each setting the annotation and then clearing it, give eight entries.
  ASSERT_EQ(annotations.size(), 8u);
  // The value is the message's leading bytes as hex. 48 hex digits are 24 bytes, and only the
  // first four bytes are compared literally.
  EXPECT_EQ(annotations[0].substr(0, annotations[0].find('=') + 9),
            "conduit-message-header-bytes=38000000");
  EXPECT_EQ(annotations[0].size(),
            std::string("conduit-message-header-bytes=").size() + 48);
  EXPECT_EQ(annotations[1], "conduit-message-header-bytes cleared");

  // A detail travels in parentheses; short data and no message show as such.
  annotations.clear();
  bad_messages.clear();
  // Sixteen bytes, shown after <incomplete> in memory order. So the first word's low byte, EF,
  // comes first, and the zero word adds sixteen zeros.
  std::vector<uint64_t> sixteen = {0x0123456789ABCDEF, 0};
  Message short_message =
      Message::CreateFromDataForTesting(sixteen.data(), 16, {});
  internal::ValidationContext short_context(nullptr, 0, 0, 0, &short_message,
                                            "x");
  internal::ReportValidationError(&short_context,
                                  internal::VALIDATION_ERROR_ILLEGAL_HANDLE);
  // With no message at all, the annotation shows <null>.
  internal::ValidationContext no_message(nullptr, 0, 0, 0, nullptr, "x");
  no_message.ReportFieldError(internal::VALIDATION_ERROR_ILLEGAL_POINTER, 2);
  EXPECT_EQ(annotations, (std::vector<std::string>{
                             "conduit-message-header-bytes=<incomplete>"
                             "EFCDAB89674523010000000000000000",
                             "conduit-message-header-bytes cleared",
                             "conduit-message-header-bytes=<null>",
                             "conduit-message-header-bytes cleared"}));
  EXPECT_TRUE(bad_messages.empty());  // Neither has a message object.

  // Global state is restored, so later tests run without the recorder, the handler, or a pointer
  // to this test's vector.
  base::debug::SetCrashKeyImplementation(nullptr);
  core::SetDefaultProcessErrorHandler(nullptr);
  g_bad_messages = nullptr;
}

}  // namespace
}  // namespace conduit
