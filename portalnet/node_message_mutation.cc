// Mutated node messages through validation and dispatch. The corpus holds
// one valid message of every type, with arrays and driver objects; each
// input arrives with three fresh handles, and after every input every
// handle must be owned exactly once: closed by the receive path or taken by
// the handler, which closes what it took. A leaked or doubly closed handle
// stops the process, which the runner counts as a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "base/check.h"
#include "base/memory/ref_ptr.h"
#include "base/test/mutation/mutator.h"
#include "portalnet/link_transport.h"
#include "portalnet/node_messages.h"
#include "portalnet/test/test_driver.h"

namespace portalnet {
namespace {

using test::TestDriver;

// Every input gets fresh tokens, so any that a mutated table leaves unclaimed must be closed by
// the receive path.
constexpr size_t kHandlesPerInput = 3;

// Inputs that passed validation and their handler, for the closing line.
uint64_t g_accepted = 0;

// Accepts every type and reads every field a real handler would.
class ReadingHandler : public NodeMessageHandler {
 public:
  // Each taken object is destroyed at the end of its iteration, and the released bytes at the end
  // of the call, so nothing read here outlives the input; touched_ gives every read a use.
  template <typename M>
  bool Read(M& message) {
    touched_ += message.params_size();
    for (uint32_t i = 0; i < message.num_driver_objects(); ++i) {
      // Goes by index over every slot, including slots no params field named.
      OwnedDriverHandle object = message.TakeDriverObject(i);
      touched_ += TestDriver::BlobData(object.handle()).size();
    }
    auto [data, size] = message.ReleaseReceivedData();
    touched_ += size;
    return true;
  }
  template <typename M>
  void ReadFeatures(M& message, uint32_t offset) {
    // Version 1 of the params must be present; otherwise, or when the offset holds no valid array,
    // 0 is added.
    touched_ += message.GetFeatures(1, offset);
  }

  bool OnGreetNonBroker(msg::GreetNonBroker& m) override {
    // The features offset comes from the peer unchanged, and GetFeatures does the checking.
    ReadFeatures(m, m.params().features);
    return Read(m);
  }
  bool OnGreetBroker(msg::GreetBroker& m) override {
    ReadFeatures(m, m.params().features);
    return Read(m);
  }
  bool OnGreetBrokerAsReferred(msg::GreetBrokerAsReferred& m) override {
    ReadFeatures(m, m.params().features);
    return Read(m);
  }
  bool OnWelcomeReferredNode(msg::WelcomeReferredNode& m) override {
    ReadFeatures(m, m.params().broker_features);
    ReadFeatures(m, m.params().referrer_features);
    return Read(m);
  }
  bool OnReferralAccepted(msg::ReferralAccepted& m) override {
    ReadFeatures(m, m.params().features);
    return Read(m);
  }
  bool OnGreetPeerBroker(msg::GreetPeerBroker& m) override {
    ReadFeatures(m, m.params().features);
    return Read(m);
  }
  bool OnIntroduce(msg::Introduce& m) override {
    ReadFeatures(m, m.params().remote_features);
    return Read(m);
  }
  bool OnTransferParcel(msg::TransferParcel& m) override {
    // Each view is empty when its offset is 0, unaligned, or not a valid array of that element
    // size, so mutated offsets read nothing.
    for (uint8_t byte : m.GetArrayView<uint8_t>(m.params().parcel_data)) {
      touched_ += byte;
    }
    for (uint32_t kind : m.GetArrayView<uint32_t>(m.params().handle_types)) {
      touched_ += kind;
    }
    touched_ += m.GetArrayView<uint8_t>(m.params().new_routers).size();
    // A range outside the attached objects gives an empty vector; the objects taken are destroyed
    // when the loop ends, before Read takes the remaining slots.
    for (auto& object : m.TakeDriverObjects(m.params().driver_objects)) {
      touched_ += object.handle();
    }
    return Read(m);
  }
  bool OnRelayedFromNode(msg::RelayedFromNode& m) override {
    // The relay goes to DispatchRelayedMessage with this handler instead of to Read.
    return DispatchRelayedMessage(*this, m);
  }
  bool OnRelayToNode(msg::RelayToNode& m) override {
    touched_ += m.GetArrayView<uint8_t>(m.params().data).size();
    return Read(m);
  }

// Types with nothing to read beyond their params and objects go straight to Read.
#define PORTALNET_READ(name, id) \
  bool On##name(msg::name& m) override { return Read(m); }
  PORTALNET_READ(ReferNode, 2)
  PORTALNET_READ(ReferralRejected, 6)
  PORTALNET_READ(IntroductionRequest, 10)
  PORTALNET_READ(IntroductionFailed, 12)
  PORTALNET_READ(IndirectIntroductionRequest, 13)
  PORTALNET_READ(ShareBlockBuffer, 14)
  PORTALNET_READ(TransferParcelDriverObjects, 21)
  PORTALNET_READ(CloseRoute, 22)
  PORTALNET_READ(DisconnectRoute, 23)
  PORTALNET_READ(BypassPeer, 30)
  PORTALNET_READ(ProvideBypassLink, 31)
  PORTALNET_READ(EndProxying, 32)
  PORTALNET_READ(ProxyEnding, 33)
  PORTALNET_READ(BypassPeerWithNewLink, 34)
  PORTALNET_READ(EndProxyingToLocalPeer, 35)
  PORTALNET_READ(FlushRoute, 36)
  PORTALNET_READ(MemoryRequest, 64)
  PORTALNET_READ(MemoryGrant, 65)
#undef PORTALNET_READ

  uint64_t touched_ = 0;
};

// One connected pair of transports on the test driver's table: the corpus is serialised for
// sender, and inputs are delivered to receiver, whose listener is the reading handler.
struct Harness {
  Harness() {
    auto pair =
        LinkTransport::CreatePair(TestDriver::Table(), nullptr, nullptr);
    sender = std::move(pair.first);
    receiver = std::move(pair.second);
    receiver->set_listener(
        base::RefPtr<NodeMessageHandler>(new ReadingHandler()));
    // Activation has to succeed before any input is delivered.
    CHECK(receiver->Activate() == kResultOk);
  }
  base::RefPtr<LinkTransport> sender;
  base::RefPtr<LinkTransport> receiver;
};

Harness& GetHarness() {
  // Built on first use and never deleted, so the transports stay up across all inputs.
  static Harness* harness = new Harness();
  return *harness;
}

// Wraps a test-driver blob together with the driver table, so the message owns it.
OwnedDriverHandle Blob(const char* data, size_t tokens) {
  return OwnedDriverHandle(&TestDriver::Table(),
                           TestDriver::CreateBlob(data, tokens));
}

// The bytes of `message` after serialisation; the transport handles it
// made are closed, since inputs bring fresh ones.
std::string Serialized(NodeMessage& message) {
  // A corpus message that cannot be serialised stops the process.
  CHECK(message.SerializeForTransport(*GetHarness().sender));
  // Closes the handles that serialisation produced, so building the corpus leaves none open.
  for (DriverHandle handle : message.transport_handles()) {
    TestDriver::Table().Close(handle, 0, nullptr);
  }
  // The copy includes the driver-object table that SerializeForTransport appended.
  return std::string(message.data().begin(), message.data().end());
}

template <typename M>
void AddFeatures(M& message, uint32_t* field) {
  *field = message.AllocateArray(sizeof(uint64_t), 2);
  // Two elements take 8 + 16 = 24 bytes; GetFeatures reads only element 0, which is set to 1,
  // while element 1 stays zero.
  message.template GetArrayView<uint64_t>(*field)[0] = 1;
}

std::vector<std::string> MakeCorpus() {
  // Holds one valid message per type, each built in its own scope and serialised in order; types
  // with nothing set keep the params their constructor's defaults gave them.
  std::vector<std::string> corpus;
  {
    msg::GreetNonBroker m;
    m.params().broker_name = NodeName{1, 2};
    m.params().buffer = m.AppendDriverObject(Blob("primary", 1));
    AddFeatures(m, &m.params().features);
    corpus.push_back(Serialized(m));
  }
  {
    msg::GreetBroker m;
    AddFeatures(m, &m.params().features);
    corpus.push_back(Serialized(m));
  }
  {
    msg::ReferNode m;
    m.params().transport = m.AppendDriverObject(Blob("t", 1));
    corpus.push_back(Serialized(m));
  }
  {
    msg::GreetBrokerAsReferred m;
    AddFeatures(m, &m.params().features);
    corpus.push_back(Serialized(m));
  }
  {
    msg::WelcomeReferredNode m;
    m.params().broker_link_buffer = m.AppendDriverObject(Blob("a", 1));
    m.params().referrer_transport = m.AppendDriverObject(Blob("b", 1));
    m.params().referrer_link_buffer = m.AppendDriverObject(Blob("c", 1));
    AddFeatures(m, &m.params().broker_features);
    AddFeatures(m, &m.params().referrer_features);
    corpus.push_back(Serialized(m));
  }
  {
    msg::ReferralAccepted m;
    m.params().transport = m.AppendDriverObject(Blob("t", 1));
    m.params().buffer = m.AppendDriverObject(Blob("b", 1));
    AddFeatures(m, &m.params().features);
    corpus.push_back(Serialized(m));
  }
  {
    msg::ReferralRejected m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::GreetPeerBroker m;
    m.params().buffer = m.AppendDriverObject(Blob("p", 2));
    AddFeatures(m, &m.params().features);
    corpus.push_back(Serialized(m));
  }
  {
    msg::IntroductionRequest m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::Introduce m;
    m.params().link_side = 1;
    m.params().transport = m.AppendDriverObject(Blob("t", 1));
    m.params().buffer = m.AppendDriverObject(Blob("b", 1));
    AddFeatures(m, &m.params().remote_features);
    corpus.push_back(Serialized(m));
  }
  {
    msg::IntroductionFailed m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::IndirectIntroductionRequest m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::ShareBlockBuffer m;
    m.params().block_size = 4096;
    m.params().buffer = m.AppendDriverObject(Blob("s", 1));
    corpus.push_back(Serialized(m));
  }
  {
    msg::TransferParcel m;
    // Arrays are appended in order, each 8-aligned: 20 bytes take 8 + 20 = 28, padded to 32; two
    // 4-byte types take 16; one 96-byte router takes 104.
    m.params().parcel_data = m.AllocateArray(1, 20);
    m.params().handle_types = m.AllocateArray(4, 2);
    m.params().new_routers = m.AllocateArray(96, 1);
    OwnedDriverHandle objects[] = {Blob("x", 1), Blob("yy", 1)};
    // The range is {0, 2}, since no objects were appended before it.
    m.params().driver_objects = m.AppendDriverObjects(objects);
    corpus.push_back(Serialized(m));
  }
  {
    msg::TransferParcelDriverObjects m;
    OwnedDriverHandle objects[] = {Blob("z", 2)};
    m.params().driver_objects = m.AppendDriverObjects(objects);
    corpus.push_back(Serialized(m));
  }
  {
    msg::CloseRoute m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::DisconnectRoute m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::BypassPeer m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::ProvideBypassLink m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::EndProxying m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::ProxyEnding m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::BypassPeerWithNewLink m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::EndProxyingToLocalPeer m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::FlushRoute m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::MemoryRequest m;
    corpus.push_back(Serialized(m));
  }
  {
    msg::MemoryGrant m;
    m.params().buffer = m.AppendDriverObject(Blob("g", 1));
    corpus.push_back(Serialized(m));
  }
  // Relays: the inner message is a share or a parcel's objects.
  for (int kind = 0; kind < 2; ++kind) {
    // The inner messages are copied without serialisation, so they carry no driver-object table;
    // their object fields name index 0 and the range {0, 1}, and the relay attaches one object.
    std::vector<uint8_t> inner;
    if (kind == 0) {
      msg::ShareBlockBuffer share;
      share.params().buffer = 0;
      inner.assign(share.data().begin(), share.data().end());
    } else {
      msg::TransferParcelDriverObjects objects;
      objects.params().driver_objects = {0, 1};
      inner.assign(objects.data().begin(), objects.data().end());
    }
    msg::RelayedFromNode m;
    m.params().data = m.AllocateArray(1, inner.size());
    // The view is taken right after this allocation, so it points into the current buffer.
    std::memcpy(m.GetArrayView<uint8_t>(m.params().data).data(), inner.data(),
                inner.size());
    OwnedDriverHandle objects[] = {Blob("r", 1)};
    m.params().driver_objects = m.AppendDriverObjects(objects);
    corpus.push_back(Serialized(m));
  }
  {
    msg::RelayToNode m;
    // A zeroed 40-byte payload.
    m.params().data = m.AllocateArray(1, 40);
    corpus.push_back(Serialized(m));
  }
  return corpus;
}

// Runs one input; stops the process when a handle was lost, kept or
// closed twice.
void RunInput(std::string_view input) {
  Harness& harness = GetHarness();
  // Both counts are compared after the input: a higher open count means a handle was kept, and a
  // change in unknown closes fails the input too.
  const size_t open_before = TestDriver::NumOpenObjects();
  const size_t unknown_before = TestDriver::NumUnknownCloses();
  std::vector<DriverHandle> handles;
  for (size_t i = 0; i < kHandlesPerInput; ++i) {
    handles.push_back(TestDriver::CreateToken());
  }
  // Only a kResultOk delivery counts as accepted; rejected inputs must still leave the handles
  // balanced.
  if (TestDriver::Deliver(harness.receiver->driver_handle(),
                          std::vector<uint8_t>(input.begin(), input.end()),
                          handles) == kResultOk) {
    ++g_accepted;
  }
  // Checked after every input, whether it was accepted or not.
  CHECK(TestDriver::NumOpenObjects() == open_before);
  CHECK(TestDriver::NumUnknownCloses() == unknown_before);
}

}  // namespace
}  // namespace portalnet

int main(int argc, char** argv) {
  // Byte strings handed to the mutation driver together with the corpus.
  std::vector<std::string> tokens = {
      std::string("\x18\x00", 2),          // header size, version
      std::string("\xff\xff\xff\xff", 4),  // no object
      std::string("\x02\xc0\x10\xa1", 4),  // the local-ids feature
      std::string("\x08\x00\x00\x00\x01\x00\x00\x00", 8),  // array
  };
  const int result = base::test::MutationDriverMain(
      argc, argv, "portalnet_node_messages", portalnet::MakeCorpus(),
      [](std::string_view input) { portalnet::RunInput(input); },
      std::move(tokens));
  // Printed once, after the mutation driver returns.
  std::printf("accepted and dispatched: %llu\n",
              static_cast<unsigned long long>(portalnet::g_accepted));
  return result;
}
