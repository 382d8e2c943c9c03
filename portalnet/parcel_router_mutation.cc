// Mutated parcels that carry portals, through a real node link: each input
// arrives on a fresh pair of linked nodes as a parcel for an open route, so
// the routers its descriptors name are really made (and refused) by the
// receiving link. After every input the nodes are torn down, and every
// driver object must have been closed exactly once; a leak or a double
// close stops the process, which the runner counts as a crash.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/logging.h"
#include "base/test/mutation/mutator.h"
#include "portalnet/api_object.h"
#include "portalnet/node_messages.h"
#include "portalnet/router.h"
#include "portalnet/test/test_driver.h"
#include "portalnet/test/test_nodes.h"

namespace portalnet {
namespace {

using test::LinkedNodes;
using test::TestDriver;

constexpr size_t kHandlesPerInput = 2;
constexpr SublinkId kRoute = 0;

uint64_t g_accepted = 0;
uint64_t g_parcels_read = 0;

// A parcel on the route with `data`, one slot per entry of `types` and a
// router description per portal in `routers`.
std::string Parcel(const std::string& data, std::vector<uint32_t> types,
                   std::vector<RouterDescriptor> routers, size_t blobs) {
  LinkedNodes nodes;
  msg::TransferParcel m;
  m.params().sublink = kRoute;
  m.params().sequence_number = 0;
  m.params().num_subparcels = 1;
  if (!data.empty()) {
    m.params().parcel_data = m.AllocateArray(1, data.size());
    std::memcpy(m.GetArrayView<uint8_t>(m.params().parcel_data).data(),
                data.data(), data.size());
  }
  if (!types.empty()) {
    m.params().handle_types = m.AllocateArray(4, types.size());
    std::memcpy(m.GetArrayView<uint32_t>(m.params().handle_types).data(),
                types.data(), types.size() * 4);
  }
  if (!routers.empty()) {
    m.params().new_routers =
        m.AllocateArray(sizeof(RouterDescriptor), routers.size());
    std::memcpy(m.GetArrayView<RouterDescriptor>(m.params().new_routers).data(),
                routers.data(), routers.size() * sizeof(RouterDescriptor));
  }
  std::vector<OwnedDriverHandle> objects;
  for (size_t i = 0; i < blobs; ++i)
    objects.emplace_back(&TestDriver::Table(), TestDriver::CreateBlob("b", 0));
  m.params().driver_objects = m.AppendDriverObjects(objects);
  CHECK(m.SerializeForTransport(*nodes.transport_a));
  // Inputs bring fresh handles.
  for (DriverHandle handle : m.transport_handles())
    TestDriver::Table().Close(handle, 0, nullptr);
  return std::string(m.data().begin(), m.data().end());
}

std::vector<std::string> MakeCorpus() {
  RouterDescriptor fresh;
  fresh.outward_sublink = 2;
  RouterDescriptor closed = fresh;
  closed.outward_sublink = 4;
  closed.flags = RouterDescriptor::kPeerClosed;
  closed.peer_final_length = 3;
  RouterDescriptor skipped = fresh;
  skipped.outward_sublink = 6;
  skipped.decaying_sublink = 8;
  skipped.flags = RouterDescriptor::kProxySkipped;
  skipped.inbound_base = 1;
  skipped.outbound_base = 1;
  skipped.bypass_target_sublink = 10;
  const uint32_t portal = msg::kHandlePortal;
  const uint32_t object = msg::kHandleDriverObject;
  return {
      Parcel("p", {portal}, {fresh}, 0),
      Parcel("pp", {portal, portal}, {fresh, closed}, 0),
      Parcel("mixed", {object, portal, msg::kHandleSubparcel}, {closed}, 1),
      Parcel("s", {portal}, {skipped}, 0),
      Parcel("two", {object, object}, {}, 2),
  };
}

// Takes what reached the route's far end, closing any portal that came.
void Drain(Router& router) {
  for (int parcel = 0; parcel < 4; ++parcel) {
    char buffer[256];
    size_t num_bytes = sizeof(buffer);
    ApiHandle handles[8] = {};
    size_t num_handles = 8;
    if (router.Get(0, buffer, &num_bytes, handles, &num_handles, nullptr) !=
        kResultOk) {
      return;
    }
    ++g_parcels_read;
    for (size_t i = 0; i < num_handles; ++i) {
      if (Router* portal = ApiObject::As<Router>(handles[i]))
        portal->ClosePortal();
      ApiObject::ReleaseHandle(handles[i]);
    }
  }
}

void RunInput(std::string_view input) {
  const size_t open_before = TestDriver::NumOpenObjects();
  const size_t unknown_before = TestDriver::NumUnknownCloses();
  {
    LinkedNodes nodes;
    auto [a0, b0] = nodes.Route(kRoute);
    std::vector<DriverHandle> handles;
    for (size_t i = 0; i < kHandlesPerInput; ++i)
      handles.push_back(TestDriver::CreateToken());
    if (TestDriver::Deliver(nodes.transport_b->driver_handle(),
                            std::vector<uint8_t>(input.begin(), input.end()),
                            handles) == kResultOk) {
      ++g_accepted;
    }
    Drain(*b0);
    a0->ClosePortal();
    b0->ClosePortal();
  }
  CHECK(TestDriver::NumOpenObjects() == open_before);
  CHECK(TestDriver::NumUnknownCloses() == unknown_before);
}

bool DropLogLine(logging::LogSeverity, const char*, int, size_t,
                 const std::string&) {
  return true;
}

}  // namespace
}  // namespace portalnet

int main(int argc, char** argv) {
  logging::InstallLogMessageHandler(&portalnet::DropLogLine);
  std::vector<std::string> tokens = {
      std::string("\x00\x00\x00\x00", 4),  // a portal slot
      std::string("\x01", 1),              // peer closed
      std::string("\x02", 1),              // proxy skipped
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8),
      std::string("\x60\x00\x00\x00\x01\x00\x00\x00", 8),  // one descriptor
  };
  const int result = base::test::MutationDriverMain(
      argc, argv, "portalnet_parcel_routers", portalnet::MakeCorpus(),
      [](std::string_view input) { portalnet::RunInput(input); },
      std::move(tokens));
  std::printf("accepted and dispatched: %llu, parcels read: %llu\n",
              static_cast<unsigned long long>(portalnet::g_accepted),
              static_cast<unsigned long long>(portalnet::g_parcels_read));
  return result;
}
