/*
 * Holds the shared main of the message mutation drivers. It starts the transport before building
 * the corpus, because building messages needs the transport. Each mutated input becomes a
 * ReceivedMessage, and only inputs that pass the header validator reach `target`.
 */
#include "conduit/public/cpp/bindings/test/message_mutation.h"

#include <string_view>
#include <utility>

#include "base/logging.h"
#include "base/test/mutation/mutator.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/cpp/bindings/message_header_validator.h"
#include "conduit/public/cpp/bindings/test/received_message.h"

namespace conduit::test {
namespace {

// Every refused input reports an error line; only the runner's own lines
// are of interest.
bool DropLogLine(logging::LogSeverity severity, const char*, int, size_t,
                 const std::string&) {
  // Returning true takes the line away from normal logging. Only fatal lines, which stop the
  // process, get through.
  return severity < logging::LOGGING_FATAL;
}

}  // namespace

std::string MessageBytes(const Message& message) {
  // Copies the whole message, header included, not just the payload.
  return std::string(reinterpret_cast<const char*>(message.data()),
                     message.data_num_bytes());
}

int MessageMutationDriverMain(
    int argc, char** argv, const std::string& name,
    const std::function<std::vector<std::string>()>& make_corpus,
    size_t num_handles, std::function<void(Message*)> target,
    std::vector<std::string> tokens) {
  core::TransportConfiguration configuration;
  configuration.acts_as_broker = true;
  core::InitMessageTransport(configuration);
  std::vector<std::string> corpus = make_corpus();
  logging::InstallLogMessageHandler(&DropLogLine);
  // Built once, outside the per-input lambda, and used as the validator's name.
  const std::string header_name = name + " mutation";
  return base::test::MutationDriverMain(
      argc, argv, name, std::move(corpus),
      [&](std::string_view input) {
        ReceivedMessage message(input, num_handles);
        MessageHeaderValidator header(header_name);
        if (header.Accept(message.get())) target(message.get());
      },
      std::move(tokens));
}

}  // namespace conduit::test
