// Mutated messages through header and payload validation. Each input is
// copied so that its last byte ends right before a page that cannot be
// read: a validator that reads past the message faults, and the runner
// counts a crash.
//
// Data is placed 8-aligned as a pipe delivers it, so an input is cut to a
// multiple of 8 bytes; the cut keeps the guard page exactly at the end.

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/logging.h"
#include "base/test/mutation/mutator.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/bindings/message_header_validator.h"
#include "conduit/public/cpp/bindings/test/sample_validation.h"

namespace {

constexpr size_t kMaxSize = base::test::kGuardedBufferSize;
constexpr uint32_t kHandles = 2;

bool DropLogLine(logging::LogSeverity, const char*, int, size_t,
                 const std::string&) {
  return true;
}

void ValidateOne(std::string_view input) {
  const size_t size = std::min(input.size(), kMaxSize) & ~size_t{7};
  uint8_t* data = base::test::GuardedBufferEnd() - size;
  std::memcpy(data, input.data(), size);
  conduit::Message message = conduit::Message::CreateFromDataForTesting(
      data, size, std::vector<conduit::SystemHandle>(kHandles, 0xAAAA));
  conduit::MessageHeaderValidator header_validator(
      "conduit.test.SampleMessageHeaderValidator");
  if (header_validator.Accept(&message)) {
    if (message.has_flag(conduit::kMessageIsResponse)) {
      conduit::test::ValidateSampleResponse(&message);
    } else {
      conduit::test::ValidateSampleRequest(&message);
    }
  }
  // Stand-ins, never to be closed.
  message.mutable_handles()->clear();
}

}  // namespace

int main(int argc, char** argv) {
  logging::InstallLogMessageHandler(&DropLogLine);
  std::vector<std::string> corpus;
  for (const auto& sample : conduit::test::ValidSampleMessages())
    corpus.emplace_back(sample.bytes.begin(), sample.bytes.end());
  const std::vector<uint8_t> chain = conduit::test::EchoRequestWithChain(199);
  corpus.emplace_back(chain.begin(), chain.end());

  std::vector<std::string> tokens = {
      std::string("\x38\x00\x00\x00\x03\x00\x00\x00", 8),
      std::string("\x30\x00\x00\x00\x02\x00\x00\x00", 8),
      std::string("\x20\x00\x00\x00\x01\x00\x00\x00", 8),
      std::string("\x18\x00\x00\x00\x00\x00\x00\x00", 8),
      std::string("\xFF\xFF\xFF\xFF", 4),
      std::string("\xFE\xFF\xFF\xFF", 4),
      std::string("\x00\x00\x00\x80", 4),
      std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8),
  };
  return base::test::MutationDriverMain(argc, argv, "message_validation",
                                        corpus, &ValidateOne, tokens);
}
