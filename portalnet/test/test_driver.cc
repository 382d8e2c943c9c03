/*
 * Implements an in-process transport driver: every object it hands out (transport ends,
 * shared-memory regions, mappings, blobs and tokens) lives in one handle-keyed table inside a
 * process-wide State, guarded by a recursive mutex. The static functions in kTable serve the
 * driver interface, while TestDriver's methods let tests create blobs, inspect the table, inject
 * deliveries or errors, and force failures. Transmit hands a message straight to the peer's
 * activity handler, or queues it while the peer is inactive or already has a backlog, and
 * ActivateTransport drains that backlog in order. Handlers are only ever called with the lock
 * released.
 */
#include "portalnet/test/test_driver.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "base/memory/shared_memory_region.h"
#include "base/rand_util.h"

namespace portalnet::test {
namespace {

struct Queued {
  std::vector<uint8_t> bytes;
  std::vector<DriverHandle> handles;
};
// One end of a pair. peer is the other end's handle; handler and listener are set only while this
// end is active.
struct Transport {
  DriverHandle peer = 0;
  ApiHandle listener = 0;
  TransportActivityHandler handler = nullptr;
  // What the peer sent before this end was activated, delivered on
  // activation as a real channel would.
  std::deque<Queued> queued;
  // Set on a broker's transports, which can carry any object.
  bool carries_any_object = false;
};
// size is kept next to the region because the info and map calls report and map exactly this many
// bytes.
struct Memory {
  std::shared_ptr<base::UnrestrictedSharedRegion> region;
  uint64_t size = 0;
};
struct Mapping {
  std::shared_ptr<base::WritableSharedMemoryView> view;
};
// tokens are separate Token entries in the table; closing the blob closes them too.
struct Blob {
  std::string data;
  std::vector<DriverHandle> tokens;
  TestDriver::BlobKind kind = TestDriver::BlobKind::kNormal;
};
// Holds no data: a token is just a table entry whose open or closed state tests can check.
struct Token {};

using Object = std::variant<Transport, Memory, Mapping, Blob, Token>;

// The lock is recursive because CreateBlob holds it while calling CreateToken, which takes it
// again.
struct State {
  std::recursive_mutex lock;
  std::map<DriverHandle, Object> objects;
  // Handles only ever count up and are never reused, so a stale handle finds nothing rather than
  // some other object.
  DriverHandle next = 0x1000;
  ResultCode last_delivery = kResultOk;
  size_t bad_reports = 0;
  size_t unknown_closes = 0;
  bool fail_allocations = false;
  bool fail_transport_pairs = false;

  DriverHandle Add(Object object) {
    const DriverHandle handle = next++;
    objects.emplace(handle, std::move(object));
    return handle;
  }
  template <typename T>
  T* Get(DriverHandle handle) {
    auto it = objects.find(handle);
    return it == objects.end() ? nullptr : std::get_if<T>(&it->second);
  }
};

// The table is allocated once and never freed, so it stays valid however late a driver call
// arrives.
State& S() {
  static State* state = new State();
  return *state;
}

// Erases the object, then closes what it owned: a blob's tokens, and the handles carried by
// messages still queued on a transport. Those nested closes run after the lock is released, each
// through this same function. A handle not in the table is counted as an unknown close and
// rejected.
ResultCode Close(DriverHandle handle, uint32_t, const void*) {
  std::vector<DriverHandle> tokens;
  {
    std::lock_guard hold(S().lock);
    auto it = S().objects.find(handle);
    if (it == S().objects.end()) {
      ++S().unknown_closes;
      return kResultInvalidArgument;
    }
    if (auto* blob = std::get_if<Blob>(&it->second)) tokens = blob->tokens;
    if (auto* t = std::get_if<Transport>(&it->second)) {
      for (Queued& q : t->queued) {
        tokens.insert(tokens.end(), q.handles.begin(), q.handles.end());
      }
    }
    S().objects.erase(it);
  }
  for (DriverHandle token : tokens) Close(token, 0, nullptr);
  return kResultOk;
}

// Reports the sizes needed, then writes the object out once the caller's buffers are big enough. A
// blob goes out as its bytes and tokens and leaves the table; memory and transports go as their
// own handle and stay. A needs-broker blob is refused for a named transport that is not a
// broker's, but allowed when transport is 0.
ResultCode Serialize(DriverHandle object, DriverHandle transport, uint32_t,
                     const void*, void* data, size_t* num_bytes,
                     DriverHandle* handles, size_t* num_handles) {
  std::lock_guard hold(S().lock);
  size_t need_bytes = 0;
  size_t need_handles = 0;
  if (Blob* blob = S().Get<Blob>(object)) {
    if (blob->kind == TestDriver::BlobKind::kUnserializable) {
      return kResultUnimplemented;
    }
    const Transport* via = S().Get<Transport>(transport);
    if (blob->kind == TestDriver::BlobKind::kNeedsBroker && transport &&
        !(via && via->carries_any_object)) {
      return kResultAborted;
    }
    need_bytes = blob->data.size();
    need_handles = blob->tokens.size();
  } else if (S().Get<Memory>(object) || S().Get<Transport>(object)) {
    need_handles = 1;
  } else {
    return kResultInvalidArgument;
  }
  const size_t have_bytes = *num_bytes;
  const size_t have_handles = *num_handles;
  *num_bytes = need_bytes;
  *num_handles = need_handles;
  // A call with neither buffer is a size query: the sizes are already written, and the answer is
  // still resource-exhausted.
  if (!data && !handles) return kResultResourceExhausted;
  // A 3-byte blob with 2 tokens, offered 8 bytes and 1 handle slot, fails here with num_bytes set
  // to 3 and num_handles to 2.
  if (have_bytes < need_bytes || have_handles < need_handles) {
    return kResultResourceExhausted;
  }
  if (Blob* blob = S().Get<Blob>(object)) {
    if (need_bytes) std::memcpy(data, blob->data.data(), need_bytes);
    for (size_t i = 0; i < need_handles; ++i) handles[i] = blob->tokens[i];
    // The bytes and tokens are the blob now; the receiver rebuilds it.
    S().objects.erase(object);
    return kResultOk;
  }
  // Memory and transports travel as their own handle.
  handles[0] = object;
  return kResultOk;
}

// Rebuilds what Serialize produced. A lone memory or transport handle with no bytes is returned as
// itself; anything else becomes a new blob whose handles must all be tokens. A message with no
// bytes and no handles is rejected.
ResultCode Deserialize(const void* data, size_t num_bytes,
                       const DriverHandle* handles, size_t num_handles,
                       DriverHandle, uint32_t, const void*,
                       DriverHandle* object) {
  std::lock_guard hold(S().lock);
  // A lone memory or transport handle with no bytes is the object itself.
  if (num_bytes == 0 && num_handles == 1 &&
      (S().Get<Memory>(handles[0]) || S().Get<Transport>(handles[0]))) {
    *object = handles[0];
    return kResultOk;
  }
  Blob blob;
  for (size_t i = 0; i < num_handles; ++i) {
    if (!S().Get<Token>(handles[i])) return kResultInvalidArgument;
    blob.tokens.push_back(handles[i]);
  }
  if (num_bytes == 0 && num_handles == 0) return kResultInvalidArgument;
  blob.data.assign(static_cast<const char*>(data), num_bytes);
  *object = S().Add(std::move(blob));
  return kResultOk;
}

// The second end is created naming the first, then the first is patched to name the second, since
// that handle exists only after Add. Both ends start inactive.
ResultCode CreateTransports(DriverHandle, DriverHandle, uint32_t, const void*,
                            DriverHandle* first, DriverHandle* second) {
  std::lock_guard hold(S().lock);
  if (S().fail_transport_pairs) return kResultResourceExhausted;
  *first = S().Add(Transport{});
  *second = S().Add(Transport{*first, 0, nullptr, {}, false});
  S().Get<Transport>(*first)->peer = *second;
  return kResultOk;
}

// Stores the listener and handler, then delivers the backlog one message at a time. The lock is
// taken only to pop each message, so the handler runs unlocked. The loop stops when the end is
// closed or deactivated, or when the queue is empty.
ResultCode ActivateTransport(DriverHandle transport, ApiHandle listener,
                             TransportActivityHandler handler, uint32_t,
                             const void*) {
  {
    std::lock_guard hold(S().lock);
    Transport* t = S().Get<Transport>(transport);
    if (!t) return kResultInvalidArgument;
    t->listener = listener;
    t->handler = handler;
  }
  for (;;) {
    Queued next;
    {
      std::lock_guard hold(S().lock);
      Transport* t = S().Get<Transport>(transport);
      if (!t || !t->handler || t->queued.empty()) break;
      next = std::move(t->queued.front());
      t->queued.pop_front();
    }
    const ResultCode result =
        TestDriver::Deliver(transport, next.bytes, next.handles);
    std::lock_guard hold(S().lock);
    // Only the result of the last drained message is kept.
    S().last_delivery = result;
  }
  return kResultOk;
}

// Clears handler and listener under the lock, then tells the old listener once, with the
// deactivated flag. A second deactivate finds no handler and is rejected.
ResultCode DeactivateTransport(DriverHandle transport, uint32_t, const void*) {
  TransportActivityHandler handler;
  ApiHandle listener;
  {
    std::lock_guard hold(S().lock);
    Transport* t = S().Get<Transport>(transport);
    if (!t || !t->handler) return kResultInvalidArgument;
    handler = std::exchange(t->handler, nullptr);
    listener = std::exchange(t->listener, 0);
  }
  handler(listener, nullptr, 0, nullptr, 0, kTransportActivityDeactivated,
          nullptr);
  return kResultOk;
}

// A message is queued whenever the peer is inactive or already has messages waiting, so it cannot
// overtake earlier ones still being drained. Otherwise it is delivered synchronously on the
// caller's thread. A peer missing from the table still yields ok here; Deliver's failure is only
// recorded in last_delivery.
ResultCode Transmit(DriverHandle transport, const void* data, size_t num_bytes,
                    const DriverHandle* handles, size_t num_handles, uint32_t,
                    const void*) {
  DriverHandle peer;
  const auto* bytes = static_cast<const uint8_t*>(data);
  {
    std::lock_guard hold(S().lock);
    Transport* t = S().Get<Transport>(transport);
    if (!t) return kResultInvalidArgument;
    peer = t->peer;
    Transport* p = S().Get<Transport>(peer);
    if (p && (!p->handler || !p->queued.empty())) {
      p->queued.push_back(
          {std::vector<uint8_t>(bytes, bytes + num_bytes),
           std::vector<DriverHandle>(handles, handles + num_handles)});
      return kResultOk;
    }
  }
  const ResultCode result = TestDriver::Deliver(
      peer, std::vector<uint8_t>(bytes, bytes + num_bytes),
      std::vector<DriverHandle>(handles, handles + num_handles));
  std::lock_guard hold(S().lock);
  S().last_delivery = result;
  return kResultOk;
}

// Only counts the reports, which tests read through NumBadActivityReports.
ResultCode ReportBadActivity(DriverHandle, uintptr_t, uint32_t, const void*) {
  std::lock_guard hold(S().lock);
  ++S().bad_reports;
  return kResultOk;
}

ResultCode AllocateSharedMemory(uint64_t num_bytes, uint32_t, const void*,
                                DriverHandle* memory) {
  std::lock_guard hold(S().lock);
  // Fails while tests have set fail_allocations, or when the base library cannot create the
  // region.
  if (S().fail_allocations) return kResultResourceExhausted;
  auto region = std::make_shared<base::UnrestrictedSharedRegion>(
      base::UnrestrictedSharedRegion::Create(num_bytes));
  if (!region->IsValid()) return kResultResourceExhausted;
  *memory = S().Add(Memory{std::move(region), num_bytes});
  return kResultOk;
}

ResultCode GetSharedMemoryInfo(DriverHandle memory, uint32_t, const void*,
                               SharedMemoryInfo* info) {
  std::lock_guard hold(S().lock);
  Memory* m = S().Get<Memory>(memory);
  // info->size must cover at least the record this driver fills; only region_size is written.
  if (!m || !info || info->size < sizeof(SharedMemoryInfo)) {
    return kResultInvalidArgument;
  }
  info->region_size = m->size;
  return kResultOk;
}

// The duplicate is a new table entry over the same section, with the same recorded size.
ResultCode DuplicateSharedMemory(DriverHandle memory, uint32_t, const void*,
                                 DriverHandle* new_memory) {
  std::lock_guard hold(S().lock);
  Memory* m = S().Get<Memory>(memory);
  if (!m) return kResultInvalidArgument;
  auto copy =
      std::make_shared<base::UnrestrictedSharedRegion>(m->region->Duplicate());
  if (!copy->IsValid()) return kResultResourceExhausted;
  *new_memory = S().Add(Memory{std::move(copy), m->size});
  return kResultOk;
}

// Maps the whole region from offset 0. The view stays alive as its own table entry, and address
// points into it until that entry is closed.
ResultCode MapSharedMemory(DriverHandle memory, uint32_t, const void*,
                           void** address, DriverHandle* mapping) {
  std::lock_guard hold(S().lock);
  Memory* m = S().Get<Memory>(memory);
  if (!m) return kResultInvalidArgument;
  auto view = std::make_shared<base::WritableSharedMemoryView>(
      m->region->MapAt(0, m->size));
  if (!view->IsValid()) return kResultResourceExhausted;
  *address = view->memory().data();
  *mapping = S().Add(Mapping{std::move(view)});
  return kResultOk;
}

ResultCode GenerateRandomBytes(size_t num_bytes, uint32_t, const void*,
                               void* buffer) {
  base::RandomBytes({static_cast<uint8_t*>(buffer), num_bytes});
  return kResultOk;
}

// Positional initialiser, so the entries must stay in the order of TransportDriver's fields, after
// its size.
constexpr TransportDriver kTable = {
    sizeof(TransportDriver),
    &Close,
    &Serialize,
    &Deserialize,
    &CreateTransports,
    &ActivateTransport,
    &DeactivateTransport,
    &Transmit,
    &ReportBadActivity,
    &AllocateSharedMemory,
    &GetSharedMemoryInfo,
    &DuplicateSharedMemory,
    &MapSharedMemory,
    &GenerateRandomBytes,
};

}  // namespace

const TransportDriver& TestDriver::Table() { return kTable; }

// Each token becomes its own table entry and belongs to the blob, so closing the blob closes them.
DriverHandle TestDriver::CreateBlob(const std::string& data, size_t num_tokens,
                                    BlobKind kind) {
  std::lock_guard hold(S().lock);
  Blob blob{data, {}, kind};
  for (size_t i = 0; i < num_tokens; ++i) blob.tokens.push_back(CreateToken());
  return S().Add(std::move(blob));
}

DriverHandle TestDriver::CreateToken() {
  std::lock_guard hold(S().lock);
  return S().Add(Token{});
}

std::string TestDriver::BlobData(DriverHandle blob) {
  std::lock_guard hold(S().lock);
  Blob* b = S().Get<Blob>(blob);
  return b ? b->data : std::string();
}

size_t TestDriver::BlobTokens(DriverHandle blob) {
  std::lock_guard hold(S().lock);
  Blob* b = S().Get<Blob>(blob);
  return b ? b->tokens.size() : 0;
}

bool TestDriver::IsOpen(DriverHandle handle) {
  std::lock_guard hold(S().lock);
  return S().objects.contains(handle);
}

size_t TestDriver::NumUnknownCloses() {
  std::lock_guard hold(S().lock);
  return S().unknown_closes;
}

size_t TestDriver::NumOpenObjects() {
  std::lock_guard hold(S().lock);
  return S().objects.size();
}

// Copies out the handler and listener under the lock, then calls the handler unlocked. The options
// record carrying the envelope is passed only when an envelope is given. An end that is closed or
// inactive is answered with failed-precondition.
ResultCode TestDriver::Deliver(DriverHandle transport,
                               const std::vector<uint8_t>& bytes,
                               const std::vector<DriverHandle>& handles,
                               DriverHandle envelope) {
  TransportActivityHandler handler;
  ApiHandle listener;
  {
    std::lock_guard hold(S().lock);
    Transport* t = S().Get<Transport>(transport);
    if (!t || !t->handler) return kResultFailedPrecondition;
    handler = t->handler;
    listener = t->listener;
  }
  const uint64_t options[2] = {16, envelope};
  return handler(listener, bytes.data(), bytes.size(), handles.data(),
                 handles.size(), 0, envelope ? options : nullptr);
}

// Like Deliver, but with no data and the error flag; the transport remains active afterwards.
void TestDriver::Fail(DriverHandle transport) {
  TransportActivityHandler handler;
  ApiHandle listener;
  {
    std::lock_guard hold(S().lock);
    Transport* t = S().Get<Transport>(transport);
    if (!t || !t->handler) return;
    handler = t->handler;
    listener = t->listener;
  }
  handler(listener, nullptr, 0, nullptr, 0, kTransportActivityError, nullptr);
}

void TestDriver::LetCarryAnyObject(DriverHandle transport) {
  std::lock_guard hold(S().lock);
  if (Transport* t = S().Get<Transport>(transport)) {
    t->carries_any_object = true;
  }
}

size_t TestDriver::NumQueued(DriverHandle transport) {
  std::lock_guard hold(S().lock);
  Transport* t = S().Get<Transport>(transport);
  return t ? t->queued.size() : 0;
}

ResultCode TestDriver::LastDeliveryResult() {
  std::lock_guard hold(S().lock);
  return S().last_delivery;
}

size_t TestDriver::NumBadActivityReports() {
  std::lock_guard hold(S().lock);
  return S().bad_reports;
}

void TestDriver::SetFailTransportPairs(bool fail) {
  std::lock_guard hold(S().lock);
  S().fail_transport_pairs = fail;
}

void TestDriver::SetFailAllocations(bool fail) {
  std::lock_guard hold(S().lock);
  S().fail_allocations = fail;
}

}  // namespace portalnet::test
