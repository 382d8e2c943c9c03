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

constexpr size_t kMaxSize = 64 * 1024;
constexpr size_t kPageSize = 4096;
constexpr uint32_t kHandles = 2;

// kMaxSize readable bytes followed by one page that faults on any access.
uint8_t* GuardedEnd() {
  static uint8_t* const end = [] {
    auto* base = static_cast<uint8_t*>(VirtualAlloc(
        nullptr, kMaxSize + kPageSize, MEM_RESERVE | MEM_COMMIT,
        PAGE_READWRITE));
    CHECK(base);
    DWORD old_protection = 0;
    CHECK(VirtualProtect(base + kMaxSize, kPageSize, PAGE_NOACCESS,
                         &old_protection));
    return base + kMaxSize;
  }();
  return end;
}

bool DropLogLine(logging::LogSeverity, const char*, int, size_t,
                 const std::string&) {
  return true;
}

void ValidateOne(std::string_view input) {
  const size_t size = std::min(input.size(), kMaxSize) & ~size_t{7};
  uint8_t* data = GuardedEnd() - size;
  std::memcpy(data, input.data(), size);
  conduit::Message message = conduit::Message::CreateFromDataForTesting(
      data, size,
      std::vector<conduit::SystemHandle>(kHandles, 0xAAAA));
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
  return base::test::MutationDriverMain(argc, argv,
                                        "message_validation", corpus,
                                        &ValidateOne, tokens);
}
