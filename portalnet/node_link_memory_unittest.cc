/*
 * Tests NodeLinkMemory, the block allocator that two link sides share over one primary buffer and
 * any block buffers added later, along with RouterLinkState's lock bits and NodeName's text form.
 * Each memory test builds a Link, in which sides A and B wrap their own mappings of one primary
 * buffer. A gets a NodeLink over a transport pair, and the B end of that pair hands
 * ShareBlockBuffer messages to a PeerLink, which adds each buffer to B. So both sides allocate
 * from the same blocks, and growth that A asks for becomes visible on B. Link's destructor
 * detaches A's link and deactivates B's transport before it drops the peer's reference to B.
 */
#include "portalnet/node_link_memory.h"

#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"
#include "portalnet/link_transport.h"
#include "portalnet/node.h"
#include "portalnet/node_link.h"
#include "portalnet/test/test_driver.h"

namespace portalnet {
namespace {

using test::TestDriver;

// The peer's end of a link: adds the buffers it is told about.
class PeerLink : public NodeMessageHandler {
 public:
  // Takes the buffer's driver object out of the message, maps it, and adds it to side B under the
  // sender's id and block size. The handler returns AddBlockBuffer's verdict, so a buffer that B
  // refuses makes the handler report failure.
  bool OnShareBlockBuffer(msg::ShareBlockBuffer& m) override {
    SharedMemoryObject memory(m.TakeDriverObject(m.params().buffer));
    return memory_->AddBlockBuffer(m.params().buffer_id, m.params().block_size,
                                   memory.Map());
  }
  // Side B's memory. Link sets it after constructing the peer and clears it in its destructor.
  base::RefPtr<NodeLinkMemory> memory_;
};

// Builds a broker node. memory_flags goes straight into the options, and the tests pass
// kFixedMemoryCapacity there. With local_ids, the options list exactly one feature,
// kLocalIdAllocationFeatureId.
base::RefPtr<Node> MakeNode(uint32_t memory_flags = 0, bool local_ids = false) {
  // Kept in a local variable because the options hold its address, so it must stay alive while the
  // Node is constructed.
  const uint32_t feature = kLocalIdAllocationFeatureId;
  NodeOptions options = {
      sizeof(NodeOptions), memory_flags, 0, local_ids ? &feature : nullptr,
      local_ids ? 1u : 0u, nullptr,      0};
  return base::MakeRefCounted<Node>(NodeType::kBroker, TestDriver::Table(),
                                    &options);
}

// Two sides of one link over one primary buffer, joined by a transport so
// that shared block buffers reach the other side.
struct Link {
  explicit Link(uint32_t memory_flags = 0, bool local_ids = false) {
    // The primary memory object is cloned before its mapping is moved into side A, so side B can
    // map the same bytes separately. The CHECK stops the test if the driver cannot allocate the
    // primary buffer.
    MappedSharedMemory primary =
        NodeLinkMemory::AllocatePrimaryBuffer(TestDriver::Table());
    CHECK(primary.is_valid());
    SharedMemoryObject copy = primary.memory.Clone();
    a = NodeLinkMemory::Create(MakeNode(memory_flags, local_ids), LinkSide::kA,
                               local_ids ? kFeatureLocalIdAllocation : 0,
                               std::move(primary.mapping));
    b = NodeLinkMemory::Create(MakeNode(memory_flags, local_ids), LinkSide::kB,
                               local_ids ? kFeatureLocalIdAllocation : 0,
                               copy.Map());
    // ta becomes A's NodeLink transport, and tb delivers to the PeerLink. tb is activated before
    // A's link exists, so it is already listening when A first sends.
    auto [ta, tb] =
        LinkTransport::CreatePair(TestDriver::Table(), nullptr, nullptr);
    peer = base::RefPtr<PeerLink>(new PeerLink());
    peer->memory_ = b;
    tb->set_listener(peer);
    CHECK(tb->Activate() == kResultOk);
    transport_b = tb;
    // The link is created with memory = a, so A's growth messages travel over ta. The
    // CapacityRequestsWaitForALink test shows that capacity requests wait until a memory has a
    // NodeLink.
    a->SetNodeLink(NodeLink::CreateDeferred(
        {.node = MakeNode(), .transport = ta, .memory = a}));
  }
  // Undoes the constructor: A drops its NodeLink, B's transport stops delivering, and then the
  // peer's reference to B is cleared.
  ~Link() {
    a->SetNodeLink(nullptr);
    transport_b->Deactivate();
    peer->memory_ = nullptr;
  }

  base::RefPtr<NodeLinkMemory> a;
  base::RefPtr<NodeLinkMemory> b;
  base::RefPtr<PeerLink> peer;
  base::RefPtr<LinkTransport> transport_b;
};

// The first 64-byte block of the primary buffer lies at offset 1088 of buffer 0. A 1-byte request
// still gets a whole 64-byte block.
TEST(NodeLinkMemoryTest, PrimaryBufferHandsOut64ByteBlocks) {
  Link link;
  Fragment first = link.a->AllocateFragment(1);
  EXPECT_EQ(first.buffer_id(), 0u);
  EXPECT_EQ(first.offset(), 1088u);
  EXPECT_EQ(first.size(), 64u);
  // The other side allocates from the same region.
  EXPECT_EQ(link.b->AllocateFragment(64).offset(), 1152u);
  // The two blocks already taken are counted, then side A drains the region until allocation
  // returns null.
  size_t count = 2;
  while (!link.a->AllocateFragment(64).is_null()) ++count;
  EXPECT_EQ(count, 1483u);  // 1484 blocks, one the region's header

  // Addresses are per process: the other side frees through its own view.
  ASSERT_TRUE(link.b->FreeFragment(link.b->GetFragment(first.descriptor())));
  // The block freed through B is reused first, so a 10-byte request from A gets offset 1088 again.
  EXPECT_EQ(link.a->AllocateFragment(10).offset(), 1088u);
}

TEST(NodeLinkMemoryTest, MissingBlockSizeGrowsTheMemoryOnBothSides) {
  Link link;
  // No 128-byte region in the primary buffer: the first attempt fails and
  // asks for a 64 KiB buffer of 128-byte blocks.
  EXPECT_TRUE(link.a->AllocateFragment(65).is_null());
  // A 64 KiB buffer of 128-byte blocks holds 65536 / 128 = 512 blocks, of which 511 count as
  // capacity. Both sides report it right after the failed call, so the ShareBlockBuffer message
  // has already reached B.
  EXPECT_EQ(link.a->GetTotalBlockCapacity(128), 511u * 128);
  EXPECT_EQ(link.b->GetTotalBlockCapacity(128), 511u * 128);
  // The retry succeeds from the new buffer, which got id 1 after the primary buffer's 0.
  const Fragment fragment = link.a->AllocateFragment(65);
  ASSERT_TRUE(fragment.is_addressable());
  EXPECT_EQ(fragment.buffer_id(), 1u);
  // The peer resolves the descriptor to its own mapping of the same bytes.
  const Fragment seen = link.b->GetFragment(fragment.descriptor());
  ASSERT_TRUE(seen.is_addressable());
  // A byte written through A's mapping is read back through B's, which shows that both map the
  // same memory.
  fragment.bytes()[5] = 0x5A;
  EXPECT_EQ(seen.bytes()[5], 0x5A);
}

TEST(NodeLinkMemoryTest, FragmentSizeLimits) {
  // Under kFixedMemoryCapacity, 0 bytes and 1048577 bytes (one past 1 MiB) are refused. 65 bytes
  // also fails: there are no 128-byte blocks and none may be added, so the 128-byte capacity stays
  // 0.
  Link fixed(kFixedMemoryCapacity);
  EXPECT_TRUE(fixed.a->AllocateFragment(0).is_null());
  EXPECT_TRUE(fixed.a->AllocateFragment(1048577).is_null());
  EXPECT_TRUE(fixed.a->AllocateFragment(65).is_null());
  EXPECT_EQ(fixed.a->GetTotalBlockCapacity(128), 0u);  // fixed: no growth

  // In this layout a 2048-byte best-effort request gets nothing, while a 5000-byte one is served
  // by a smaller 4096-byte block.
  EXPECT_TRUE(fixed.a->AllocateFragmentBestEffort(2048).is_null());
  // 8192 is not in the primary buffer, so 5000 ends with a 4096 block.
  const Fragment best = fixed.a->AllocateFragmentBestEffort(5000);
  EXPECT_EQ(best.size(), 4096u);
}

TEST(NodeLinkMemoryTest, AddBlockBufferRefusals) {
  Link link;
  struct Case {
    const char* name;
    BufferId id;
    uint32_t block_size;
    size_t size;
    bool expected;
  };
  // Each case offers B a fresh buffer. Only 8 blocks of 8192 bytes is accepted. The refusals are 7
  // blocks, block sizes 60 and 32, an id that is already known, kInvalidBufferId, and 40000 blocks
  // of 64 bytes. The "known id" case depends on "valid" having added id 40 earlier in the loop.
  const Case cases[] = {
      {"valid", 40, 8192, 65536, true},
      {"seven blocks", 41, 8192, 7 * 8192, false},
      {"block size 60", 42, 60, 65536, false},
      {"block size below 64", 43, 32, 65536, false},
      {"known id", 40, 8192, 65536, false},
      {"no id", kInvalidBufferId, 8192, 65536, false},
      {"more blocks than a region holds", 44, 64, 64 * 40000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedMemoryObject memory =
        SharedMemoryObject::Create(TestDriver::Table(), c.size);
    EXPECT_EQ(link.b->AddBlockBuffer(c.id, c.block_size, memory.Map()),
              c.expected);
  }
}

TEST(NodeLinkMemoryTest, DescriptorsResolveOnlyInsideTheirBuffer) {
  Link link;
  // Buffer 9 is not known yet, so its descriptor is pending rather than null. The callback passed
  // to WaitForBufferAsync runs once, when AddBlockBuffer adds buffer 9.
  EXPECT_TRUE(link.b->GetFragment(FragmentDescriptor{9, 0, 64}).is_pending());
  int runs = 0;
  link.b->WaitForBufferAsync(9,
                             base::BindOnce([](int* runs) { ++*runs; }, &runs));
  SharedMemoryObject memory =
      SharedMemoryObject::Create(TestDriver::Table(), 65536);
  ASSERT_TRUE(link.b->AddBlockBuffer(9, 4096, memory.Map()));
  EXPECT_EQ(runs, 1);
  // The last 64 bytes of the 65536-byte buffer resolve. Asking for 65 bytes from the same offset
  // runs one byte past the end and yields null.
  EXPECT_TRUE(link.b->GetFragment(FragmentDescriptor{9, 65536 - 64, 64})
                  .is_addressable());
  EXPECT_TRUE(
      link.b->GetFragment(FragmentDescriptor{9, 65536 - 64, 65}).is_null());
  // A primary descriptor the peer made up, past the end of the buffer.
  EXPECT_TRUE(
      link.b->GetFragment(FragmentDescriptor{0, 131072 - 8, 16}).is_null());
}

// With shared allocation, both sides draw from one counter that starts at 12: A takes 12 and 13, B
// gets 14, and A gets 15. With local ids, each side counts from 12 on its own, and B's ids carry
// bit 63 so they differ from A's.
TEST(NodeLinkMemoryTest, SublinkIds) {
  Link shared;
  EXPECT_EQ(shared.a->AllocateSublinkIds(2), 12u);
  EXPECT_EQ(shared.b->AllocateSublinkIds(1), 14u);
  EXPECT_EQ(shared.a->AllocateSublinkIds(1), 15u);

  Link local(0, /*local_ids=*/true);
  EXPECT_EQ(local.b->AllocateSublinkIds(1), 12u | (uint64_t{1} << 63));
  EXPECT_EQ(local.a->AllocateSublinkIds(1), 12u);
}

TEST(NodeLinkMemoryTest, RouterLinkStatesAreCountedAndFreed) {
  Link link(kFixedMemoryCapacity);
  FragmentRef<RouterLinkState> initial = link.a->GetInitialLinkState(3);
  // Initial link state 3 lies at 256 + 3 * 64 = 448, one 64-byte slot per index after offset 256.
  EXPECT_EQ(initial.fragment().offset(), 256u + 3 * 64);

  FragmentRef<RouterLinkState> state = link.a->TryAllocateRouterLinkState();
  ASSERT_TRUE(state.is_addressable());
  // A new state starts with one reference and status 0.
  EXPECT_EQ(state->ref_count, 1u);
  EXPECT_EQ(state->status(), 0u);
  const FragmentDescriptor descriptor = state.fragment().descriptor();
  state.reset();  // the last reference frees the block
  // The freed block is the next 64-byte block handed out, so its descriptor matches the old one
  // exactly.
  EXPECT_EQ(link.a->AllocateFragment(64).descriptor(), descriptor);

  // The asynchronous form answers at once while blocks remain.
  bool called = false;
  // While a block is free, the callback runs before AllocateRouterLinkState returns, so called can
  // be checked straight away.
  link.a->AllocateRouterLinkState(base::BindOnce(
      [](bool* called, FragmentRef<RouterLinkState> state) {
        *called = state.is_addressable();
      },
      &called));
  EXPECT_TRUE(called);
}

TEST(NodeLinkMemoryTest, RouterLinkStateWaitsForCapacity) {
  // Fixed capacity: plain fragments never grow the memory, link states do.
  Link link(kFixedMemoryCapacity);
  // Drains every 64-byte block of the primary buffer. Under fixed capacity this loop never adds a
  // buffer.
  while (!link.a->AllocateFragment(64).is_null()) {
  }
  bool called = false;
  // The link-state request still succeeds, from a buffer other than 0, so it grew the memory
  // despite the fixed-capacity flag. The callback has already run when the call returns.
  link.a->AllocateRouterLinkState(base::BindOnce(
      [](bool* called, FragmentRef<RouterLinkState> state) {
        *called = state.is_addressable() && state.fragment().buffer_id() != 0;
      },
      &called));
  EXPECT_TRUE(called);

  // Without memory to grow into, the callback gets a null state.
  Link starved;
  // Driver allocations fail only after the Link exists, so the primary buffer is intact but no new
  // buffer can be made. The flag is cleared again before the check so that later allocations work.
  TestDriver::SetFailAllocations(true);
  while (!starved.a->AllocateFragment(64).is_null()) {
  }
  bool null_state = false;
  starved.a->AllocateRouterLinkState(base::BindOnce(
      [](bool* null_state, FragmentRef<RouterLinkState> state) {
        *null_state = state.is_null();
      },
      &null_state));
  TestDriver::SetFailAllocations(false);
  EXPECT_TRUE(null_state);
}

TEST(NodeLinkMemoryTest, CapacityRequestsWaitForALink) {
  MappedSharedMemory primary =
      NodeLinkMemory::AllocatePrimaryBuffer(TestDriver::Table());
  base::RefPtr<NodeLinkMemory> memory = NodeLinkMemory::Create(
      MakeNode(), LinkSide::kA, 0, std::move(primary.mapping));
  std::vector<bool> results;
  auto record = [&] {
    return base::BindOnce(
        [](std::vector<bool>* r, bool ok) { r->push_back(ok); }, &results);
  };
  // This memory has no NodeLink, so both requests are queued and neither callback runs. Once
  // SetNodeLink supplies a link, both run in order with true.
  memory->RequestBlockCapacity(256, record());
  memory->RequestBlockCapacity(256, record());
  EXPECT_TRUE(results.empty());
  auto [ta, tb] =
      LinkTransport::CreatePair(TestDriver::Table(), nullptr, nullptr);
  memory->SetNodeLink(NodeLink::CreateDeferred(
      {.node = MakeNode(), .transport = ta, .memory = memory}));
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
  // The link is cleared at the end, as Link's destructor does.
  memory->SetNodeLink(nullptr);
}

TEST(NodeLinkMemoryTest, SmallPrimaryMappingIsRefused) {
  SharedMemoryObject memory =
      SharedMemoryObject::Create(TestDriver::Table(), 65536);
  // Create refuses a 65536-byte mapping as the primary buffer and returns null.
  EXPECT_EQ(NodeLinkMemory::Create(MakeNode(), LinkSide::kB, 0, memory.Map()),
            nullptr);
}

TEST(RouterLinkStateTest, LockingTable) {
  using S = RouterLinkState;
  struct Case {
    const char* name;
    uint32_t before;
    LinkSide side;
    bool (*op)(S&, LinkSide);
    bool result;
    uint32_t after;
  };
  auto try_lock = [](S& s, LinkSide side) { return s.TryLock(side); };
  auto reset = [](S& s, LinkSide side) { return s.ResetWaitingBit(side); };
  auto unlock = [](S& s, LinkSide side) {
    s.Unlock(side);
    return true;
  };
  auto stable = [](S& s, LinkSide side) {
    s.SetSideStable(side);
    return true;
  };
  // Read from the case names: 1 and 2 mark A and B stable (stable B turns 1 into 3), 4 and 8 mark
  // A and B waiting, and 16 and 32 mark locked by A and B. For example, locking A from 3 adds 16
  // to give 19. Locking A with only A stable sets A's waiting bit instead, turning 1 into 5.
  const Case cases[] = {
      {"lock A on both stable", 3, LinkSide::kA, try_lock, true, 19},
      {"lock B while A holds it", 19, LinkSide::kB, try_lock, false, 19},
      {"lock A, only A stable: waits", 1, LinkSide::kA, try_lock, false, 5},
      {"lock A, A not stable", 2, LinkSide::kA, try_lock, false, 2},
      {"lock B with A waiting", 7, LinkSide::kB, try_lock, true, 39},
      {"reset A waiting", 7, LinkSide::kA, reset, true, 3},
      {"reset A while locked", 23, LinkSide::kA, reset, false, 23},
      {"reset A not waiting", 3, LinkSide::kA, reset, false, 3},
      {"unlock A", 19, LinkSide::kA, unlock, true, 3},
      {"unlock A with B waiting", 27, LinkSide::kA, unlock, true, 11},
      {"stable B", 1, LinkSide::kB, stable, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 64-byte, 8-aligned stack buffer holds the state. Initialize builds it in place, and then
    // status_bits is overwritten with the case's starting value.
    alignas(8) uint8_t bytes[64];
    S* state = S::Initialize(bytes);
    state->status_bits = c.before;
    EXPECT_EQ(c.op(*state, c.side), c.result);
    EXPECT_EQ(state->status(), c.after);
  }
}

TEST(NodeNameTest, TextForm) {
  // Only the first of the 16 bytes is 1. The expected text is 32 hex digits: the first 16 end in
  // 1, the rest are zero. Names order by their first word before their second, so {1, 9} sorts
  // before {2, 0}.
  const uint8_t bytes[16] = {1};
  NodeName name;
  std::memcpy(&name, bytes, 16);
  EXPECT_EQ(name.ToString(), "0000000000000001" + std::string(16, '0'));
  EXPECT_LT((NodeName{1, 9}), (NodeName{2, 0}));
}

}  // namespace
}  // namespace portalnet
