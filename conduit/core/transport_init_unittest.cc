/*
 * Tests start-up of the message-pipe system. It checks that node options follow the configuration,
 * that the bindings' thunk table is a copy of the system table, and that a disabled node transport
 * ends the process. It also checks that transports keep the I/O runner that was set when they were
 * made.
 */
#include "conduit/core/transport_init.h"

#include "base/test/child_process_test.h"
#include "base/threading/thread.h"
#include "conduit/core/message_pipe_api.h"
#include "conduit/core/transport.h"
#include "conduit/public/c/system/thunks.h"
#include "gtest/gtest.h"

namespace conduit::core {
namespace {

TEST(TransportInitTest, NodeOptionsFollowTheRecord) {
  const struct {
    bool broker;
    bool forced;
    bool local_memory;
  } cases[] = {
      {true, false, true},
      {true, true, true},
      {false, true, true},
      {false, false, false},
  };
  for (const auto& c : cases) {
    TransportConfiguration configuration;
    configuration.acts_as_broker = c.broker;
    configuration.local_shared_memory_forced = c.forced;
    // Each pass makes a new node in this same process, so the checks see the latest configuration.
    InitMessageTransport(configuration);
    EXPECT_EQ(GetNodeOptions().broker_node, c.broker);
    EXPECT_EQ(GetNodeOptions().local_memory_allocation, c.local_memory);
    EXPECT_FALSE(GetNodeOptions().local_id_allocation);
    EXPECT_NE(GetNode(), 0u);
  }
  EXPECT_GE(GetNodeTransportApi().size, sizeof(portalnet::NodeTransportApi));

  // The bindings' copy of the system table: whole, slot n at 8·n bytes.
  const SystemThunkTable& thunks = GetSystemThunks();
  EXPECT_EQ(thunks.size, 376u);
  // Matching entry points at two slots show that the copy kept the table's layout.
  EXPECT_EQ(thunks.slots[3 - 1],
            reinterpret_cast<const void*>(GetMessagePipeSystemApi().Close));
  EXPECT_EQ(thunks.slots[46 - 1],
            reinterpret_cast<const void*>(
                GetMessagePipeSystemApi().ReserveMessageCapacity));
}

TEST(TransportInitTest, DisabledNodeTransportChild) {
  // Runs only as the child started below, where the CHECK in InitMessageTransport ends the
  // process.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  TransportConfiguration configuration;
  configuration.node_transport_disabled = true;
  InitMessageTransport(configuration);
}

TEST(TransportInitTest, DisabledNodeTransportStopsTheProcess) {
  const DWORD code = base::test::RunChildTest(
      "TransportInitTest.DisabledNodeTransportChild", L"");
  // A zero code would mean the child returned normally instead of being stopped.
  EXPECT_NE(code, 0u);
  EXPECT_NE(code, 0xFFFFFFFFu);
}

TEST(TransportInitTest, TransportsTakeTheScopesRunner) {
  // Made while no runner is set, so this pair keeps a null runner even after one is set.
  auto before =
      Transport::CreatePair(EndpointType::kBroker, EndpointType::kBroker);
  base::Thread io_thread("ipc!");
  base::Thread::Options options;
  // Channel callbacks come on the I/O thread, so the runner comes from a thread with an I/O pump.
  options.message_pump_type = base::MessagePumpType::kIo;
  ASSERT_TRUE(io_thread.StartWithOptions(std::move(options)));
  {
    IpcSupportScope scope(io_thread.GetTaskRunner(), 0);
    EXPECT_EQ(GetIoTaskRunner(), io_thread.GetTaskRunner());
  }
  // The runner stays set after the scope.
  EXPECT_EQ(GetIoTaskRunner(), io_thread.GetTaskRunner());
  auto after =
      Transport::CreatePair(EndpointType::kBroker, EndpointType::kBroker);
  // One made before the scope has no runner and cannot start.
  EXPECT_FALSE(before.first->Activate(0, nullptr));
  EXPECT_TRUE(after.first->Activate(0, nullptr));
  EXPECT_TRUE(after.first->Deactivate());
  io_thread.Stop();
  // Clears the process-wide runner so that later tests start without one again.
  Transport::SetIoTaskRunner(nullptr);
}

}  // namespace
}  // namespace conduit::core
