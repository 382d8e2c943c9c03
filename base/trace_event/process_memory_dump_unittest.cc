/*
 * Tests the process memory dump with a fixed process token. The tests cover name reuse,
 * token-dependent ids, duplicate scalars, shared global names, edge precedence, the background
 * allowlist, resident-byte counting across a chunk boundary, and the shared-memory tracker's
 * dumps.
 */
#include "base/trace_event/process_memory_dump.h"

#include <windows.h>

#include <string>

#include "base/memory/shared_memory_mapping.h"
#include "base/memory/shared_memory_region.h"
#include "base/memory/shared_memory_tracker.h"
#include "base/trace_event/memory_dump_provider.h"
#include "base/trace_event/memory_infra_background_allowlist.h"
#include "gtest/gtest.h"

namespace base::trace_event {
namespace {

RandomToken DumpToken() { return *RandomToken::FromHalves(0x1234, 0xABCD); }

TEST(ProcessMemoryDumpTest, NamesIdsAndEdges) {
  ProcessMemoryDump dump(DumpToken(), MemoryDumpLevelOfDetail::kDetailed);
  MemoryAllocatorDump* a = dump.CreateAllocatorDump("malloc/partitions");
  // The second create returns the stored dump, and a parent path such as "malloc" is never made
  // implicitly.
  EXPECT_EQ(dump.CreateAllocatorDump("malloc/partitions"), a);
  EXPECT_EQ(dump.GetAllocatorDump("malloc/partitions"), a);
  EXPECT_EQ(dump.GetAllocatorDump("malloc"), nullptr);
  // The id is HashDumpName of "<token>:<name>", as GetDumpId formats it.
  EXPECT_EQ(a->id(),
            HashDumpName("0000000000001234000000000000ABCD:malloc/partitions"));
  // Another process token gives the same name another id.
  ProcessMemoryDump other(*RandomToken::FromHalves(1, 2),
                          MemoryDumpLevelOfDetail::kDetailed);
  EXPECT_NE(other.CreateAllocatorDump("malloc/partitions")->id(), a->id());

  a->AddScalar("size", "bytes", 5);
  // AddScalar appends rather than replaces, so both entries stay and ScalarValue would return the
  // first, 5.
  a->AddScalar("size", "bytes", 6);
  ASSERT_EQ(a->entries().size(), 2u);
  EXPECT_EQ(a->entries()[1].value, 6u);

  EXPECT_EQ(SharedGlobalDumpName(0xBEEF), "global/beef");
  EXPECT_EQ(SharedGlobalDumpName(0), "global/0");
  MemoryAllocatorDump* global = dump.CreateSharedGlobalAllocatorDump(0x1F);
  EXPECT_EQ(global->absolute_name(), "global/1f");
  EXPECT_EQ(global->id(), 0x1Fu);
  EXPECT_EQ(dump.GetSharedGlobalAllocatorDump(0x1F), global);

  // An overridable edge yields to an existing one; a plain edge replaces
  // and keeps the larger importance.
  dump.AddOverridableOwnershipEdge(1, 2, 3);
  // Ignored: source 1 already has an edge, so the target stays 2.
  dump.AddOverridableOwnershipEdge(1, 9, 0);
  EXPECT_EQ(dump.edges().at(1).target, 2u);
  dump.AddOwnershipEdge(1, 4);
  EXPECT_EQ(dump.edges().at(1).target, 4u);
  // The 3 comes from the replaced overridable edge, since a plain edge starts from 0 and keeps the
  // larger value.
  EXPECT_EQ(dump.edges().at(1).importance, 3);
  EXPECT_FALSE(dump.edges().at(1).overridable);
}

TEST(ProcessMemoryDumpTest, BackgroundDumpsKeepOnlyAllowedNames) {
  ProcessMemoryDump dump(DumpToken(), MemoryDumpLevelOfDetail::kBackground);
  MemoryAllocatorDump* refused = dump.CreateAllocatorDump("secret/thing");
  // The refused name gets the discard dump and never enters dumps_.
  EXPECT_EQ(refused, dump.GetDiscardDump());
  EXPECT_EQ(dump.GetAllocatorDump("secret/thing"), nullptr);
  EXPECT_NE(dump.CreateAllocatorDump("malloc"), dump.GetDiscardDump());
  ProcessMemoryDump light(DumpToken(), MemoryDumpLevelOfDetail::kLight);
  // Only the background level filters names; a light dump keeps the same name.
  EXPECT_NE(light.CreateAllocatorDump("secret/thing"), light.GetDiscardDump());

  // The cases cover an empty hex suffix, a non-hex suffix, an unlisted child path, a second "0x"
  // run that normalises to "leveldatabase/db_0x?/0x?", and a case mismatch.
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"global/", true},
      {"global/00ff", true},
      {"global/12g", false},
      {"shared_memory/0123456789ABCDEF0123456789ABCDEF", true},
      {"shared_memory/xyz", false},
      {"malloc/partitions/allocator", true},
      {"malloc/partitions/allocator/buckets/bucket_0000016", false},
      {"leveldatabase/db_0xABC", true},
      {"leveldatabase/db_0xABC/0x12", false},
      {"Malloc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAllocatorDumpNameAllowed(c.name), c.allowed) << c.name;
  }
}

TEST(ProcessMemoryDumpTest, CountsResidentBytes) {
  EXPECT_EQ(CountResidentBytes(0x10000, 0), 0u);
  // 8 MiB plus one page is 2049 pages, so CountResidentBytes makes one query of 2048 pages and one
  // of 1.
  const size_t size = 8 * 1024 * 1024 + 4096;
  auto* memory = static_cast<char*>(
      ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_TRUE(memory);
  // Touch the first page and the last: the range spans two queries.
  memory[0] = 1;
  // The last byte sits in the extra page, which only the second query covers.
  memory[size - 1] = 1;
  std::optional<uint64_t> resident =
      CountResidentBytes(reinterpret_cast<uintptr_t>(memory), size);
  ASSERT_TRUE(resident);
  EXPECT_GE(*resident, 2 * 4096u);
  EXPECT_LE(*resident, size);
  // Start + 10 with size 100 rounds down to the first page and covers 110 bytes, which is one
  // page, touched above.
  EXPECT_EQ(
      CountResidentBytesOfRange(reinterpret_cast<uintptr_t>(memory) + 10, 100),
      4096u);
  ::VirtualFree(memory, 0, MEM_RELEASE);
}

TEST(ProcessMemoryDumpTest, SharedMemoryTrackerReportsEachRegionOnce) {
  UnrestrictedSharedRegion region = UnrestrictedSharedRegion::Create(8192);
  ASSERT_TRUE(region.IsValid());
  WritableSharedMemoryView first = region.MapAt(0, 8192);
  WritableSharedMemoryView second = region.MapAt(0, 8192);
  ASSERT_TRUE(first.IsValid() && second.IsValid());
  ProcessMemoryDump dump(DumpToken(), MemoryDumpLevelOfDetail::kBackground);
  ASSERT_TRUE(SharedMemoryTracker::GetInstance()->OnMemoryDump(
      MemoryDumpArgs{MemoryDumpLevelOfDetail::kBackground}, &dump));
  const std::string name = "shared_memory/" + first.guid()->ToString();
  MemoryAllocatorDump* local = dump.GetAllocatorDump(name);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ScalarValue("virtual_size"), first.mapped_size());
  EXPECT_EQ(local->entries().size(), 2u);
  MemoryAllocatorDump* global =
      dump.GetSharedGlobalAllocatorDump(HashDumpName(name));
  ASSERT_TRUE(global);
  const OwnershipEdge& edge = dump.edges().at(local->id());
  EXPECT_EQ(edge.target, global->id());
  // The edge runs from the local dump to the global, is keyed by the local id, and is overridable.
  EXPECT_TRUE(edge.overridable);
}

}  // namespace
}  // namespace base::trace_event
