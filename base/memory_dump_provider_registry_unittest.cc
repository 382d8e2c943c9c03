#include "base/memory_dump_provider_registry.h"

#include <memory>

#include "gtest/gtest.h"

namespace base {
namespace {

class FakeProvider : public trace_event::MemoryDumpProvider {};

// A stand-in runner: only its address matters to the registry, and `owner`
// shows how many records still hold it.
std::shared_ptr<SingleThreadTaskRunner> FakeRunner(
    const std::shared_ptr<int>& owner) {
  return std::shared_ptr<SingleThreadTaskRunner>(
      owner, reinterpret_cast<SingleThreadTaskRunner*>(owner.get()));
}

TEST(DumpProviderRegistryTest, KeepsOneRecordPerProviderAndRunner) {
  DumpProviderRegistry* registry = DumpProviderRegistry::GetInstance();
  ASSERT_EQ(registry, DumpProviderRegistry::GetInstance());
  const size_t before = registry->CountForTesting();
  static FakeProvider first, second;

  registry->Register(&first, "first", nullptr);
  registry->Register(&first, "first again", nullptr);
  EXPECT_EQ(before + 1, registry->CountForTesting());
  registry->Register(&second, "second", nullptr);
  EXPECT_EQ(before + 2, registry->CountForTesting());

  // The same provider on a runner is a new record; a repeat is destroyed at
  // the end of the call and lets go of its runner.
  auto owner = std::make_shared<int>(0);
  registry->Register(&first, "on runner", FakeRunner(owner));
  EXPECT_EQ(2, owner.use_count());
  registry->Register(&first, "on runner", FakeRunner(owner));
  EXPECT_EQ(2, owner.use_count());
  EXPECT_EQ(before + 3, registry->CountForTesting());
  EXPECT_TRUE(registry->IsRegisteredForTesting(
      &first, reinterpret_cast<SingleThreadTaskRunner*>(owner.get())));
  EXPECT_TRUE(registry->IsRegisteredForTesting(&second, nullptr));
}

}  // namespace
}  // namespace base
