#ifndef PORTALNET_TEST_TEST_DRIVER_H_
#define PORTALNET_TEST_TEST_DRIVER_H_

// An in-process `TransportDriver` for tests of the node transport. It
// keeps every object it hands out in one table, so tests can see what is
// still open:
//
// - transports, made in connected pairs; a message transmitted on one is
//   delivered at once to the other's activity handler, or queued until
//   the other end is activated; a transport travels as its own handle;
// - shared memory, real sections of the base library, and their mappings;
// - blobs: serialisable test objects of some bytes and some tokens (each
//   token is a handle of its own); a blob may be marked as one that needs a
//   broker (serialise answers aborted for a transport, unless it is one of
//   a broker's) or as not serialisable at all.
//
// One driver per process; thread-safe.

#include <cstdint>
#include <string>
#include <vector>

#include "portalnet/api.h"

namespace portalnet::test {

class TestDriver {
 public:
  enum class BlobKind { kNormal, kNeedsBroker, kUnserializable };

  static const TransportDriver& Table();

  static DriverHandle CreateBlob(const std::string& data, size_t num_tokens,
                                 BlobKind kind = BlobKind::kNormal);
  static DriverHandle CreateToken();
  // The bytes of a blob; empty for anything else.
  static std::string BlobData(DriverHandle blob);
  static size_t BlobTokens(DriverHandle blob);
  static bool IsOpen(DriverHandle handle);
  // Closes of handles that were not open: a double close somewhere.
  static size_t NumUnknownCloses();
  static size_t NumOpenObjects();

  // Hands `bytes` and `handles` to the activity handler of `transport`, as
  // if its peer had sent them; the handler's result. `envelope` goes into
  // the options record.
  static ResultCode Deliver(DriverHandle transport,
                            const std::vector<uint8_t>& bytes,
                            const std::vector<DriverHandle>& handles,
                            DriverHandle envelope = 0);
  // Reports an error to the listener of `transport`, as if its channel
  // broke; nothing when it is not active.
  static void Fail(DriverHandle transport);
  // Marks `transport` as a broker's, which carries blobs that need one.
  static void LetCarryAnyObject(DriverHandle transport);
  // Messages waiting for `transport` to be activated.
  static size_t NumQueued(DriverHandle transport);

  // The handler's result for the last transmitted message.
  static ResultCode LastDeliveryResult();
  static size_t NumBadActivityReports();

  // While set, shared-memory allocation fails.
  static void SetFailAllocations(bool fail);
  // While set, transport pairs cannot be made.
  static void SetFailTransportPairs(bool fail);
};

}  // namespace portalnet::test

#endif  // PORTALNET_TEST_TEST_DRIVER_H_
