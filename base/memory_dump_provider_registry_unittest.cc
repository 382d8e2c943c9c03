#include "base/memory_dump_provider_registry.h"

#include <memory>

#include "gtest/gtest.h"

namespace base {
namespace {

class FakeProvider : public trace_event::MemoryDumpProvider {
 public:
  bool OnMemoryDump(const trace_event::MemoryDumpArgs&,
                    trace_event::ProcessMemoryDump*) override {
    return true;
  }
};

// A stand-in runner: only its address matters to the registry, and
// `destroyed` shows whether any record still holds it.
class FakeRunner : public SingleThreadTaskRunner {
 public:
  explicit FakeRunner(bool* destroyed) : destroyed_(destroyed) {}
  bool PostDelayedTask(const Location&, OnceClosure, TimeDelta) override {
    return false;
  }
  bool PostNonNestableDelayedTask(const Location&, OnceClosure,
                                  TimeDelta) override {
    return false;
  }
  bool RunsTasksInCurrentSequence() const override { return true; }

 private:
  ~FakeRunner() override { *destroyed_ = true; }
  bool* destroyed_;
};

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
  bool destroyed = false;
  auto runner = MakeRefCounted<FakeRunner>(&destroyed);
  FakeRunner* raw = runner.get();
  registry->Register(&first, "on runner", runner);
  registry->Register(&first, "on runner", runner);
  runner.reset();
  EXPECT_FALSE(destroyed);  // The kept record holds it.
  EXPECT_EQ(before + 3, registry->CountForTesting());
  EXPECT_TRUE(registry->IsRegisteredForTesting(&first, raw));
  EXPECT_TRUE(registry->IsRegisteredForTesting(&second, nullptr));
}

}  // namespace
}  // namespace base
