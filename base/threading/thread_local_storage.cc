#include "base/threading/thread_local_storage.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/check.h"
#include "base/synchronization/lock.h"

namespace base {

namespace internal {

namespace {

constinit thread_local bool g_reentry_guard = false;
constinit thread_local int64_t g_sampling_budget = 0;

constexpr int64_t kGuardedBudgetOffset = 0x20000000;

}  // namespace

ScopedTlsReentryGuard::ScopedTlsReentryGuard() : was_entered_(g_reentry_guard) {
  if (was_entered_) {
    return;
  }
  g_reentry_guard = true;
  saved_budget_ = g_sampling_budget;
  g_sampling_budget -= kGuardedBudgetOffset;
}

ScopedTlsReentryGuard::~ScopedTlsReentryGuard() {
  g_reentry_guard = was_entered_;
  if (!was_entered_) {
    g_sampling_budget = saved_budget_;
  }
}

bool ScopedTlsReentryGuard::IsEntered() { return g_reentry_guard; }

int64_t ScopedTlsReentryGuard::SamplingBudget() { return g_sampling_budget; }

}  // namespace internal

namespace {

using internal::NativeTlsIndex;

constexpr NativeTlsIndex kNoIndex = TLS_OUT_OF_INDEXES;
constexpr int kSlotCount = ThreadLocalStorage::kSlotCount;

// The two low bits of the native value: the state of the thread's vector.
enum class VectorState : uintptr_t {
  kNotCreated = 0,
  kBeingDestroyed = 1,  // The pointer is a temporary copy on the stack.
  kDestroyed = 2,       // No vector; the pointer part is null.
  kInUse = 3,
};
constexpr uintptr_t kStateMask = 3;

struct SlotRecord {
  bool in_use;
  ThreadLocalStorage::Destructor destructor;
  uint32_t sequence;
};

constinit std::atomic<NativeTlsIndex> g_native_index{kNoIndex};

// Guards the three below. Constant-initialised, never destroyed.
constinit Lock g_table_lock;
constinit SlotRecord g_slots[kSlotCount] = {};
constinit int g_last_assigned = 0;
constinit uint32_t g_creation_counter = 0;

VectorState ReadVector(NativeTlsIndex index, void*** vector) {
  const auto raw =
      reinterpret_cast<uintptr_t>(internal::GetNativeTlsValue(index));
  *vector = reinterpret_cast<void**>(raw & ~kStateMask);
  return static_cast<VectorState>(raw & kStateMask);
}

void WriteVector(NativeTlsIndex index, void** vector, VectorState state) {
  const auto raw =
      reinterpret_cast<uintptr_t>(vector) | static_cast<uintptr_t>(state);
  internal::SetNativeTlsValue(index, reinterpret_cast<void*>(raw));
}

void** CreateVector() {
  NativeTlsIndex index = g_native_index.load(std::memory_order_acquire);
  if (index == kNoIndex) {
    NativeTlsIndex fresh = kNoIndex;
    CHECK(internal::AllocateNativeTlsIndex(&fresh));
    if (g_native_index.compare_exchange_strong(index, fresh,
                                               std::memory_order_acq_rel)) {
      index = fresh;
    } else {
      // Another thread published its index first; `index` now holds it.
      internal::FreeNativeTlsIndex(fresh);
    }
  }

  void** existing = nullptr;
  CHECK(ReadVector(index, &existing) == VectorState::kNotCreated);

  // Publish a zeroed vector on the stack first: an allocator that keeps its
  // own data in slots may come back here while the heap vector is being
  // allocated, and must find a valid vector.
  void* stack_vector[kSlotCount] = {};
  WriteVector(index, stack_vector, VectorState::kInUse);

  auto** heap_vector =
      static_cast<void**>(std::malloc(sizeof(void*) * kSlotCount));
  CHECK(heap_vector);
  std::memcpy(heap_vector, stack_vector, sizeof(stack_vector));
  WriteVector(index, heap_vector, VectorState::kInUse);
  return heap_vector;
}

}  // namespace

// static
void ThreadLocalStorage::OnThreadExit() {
  const NativeTlsIndex index = g_native_index.load(std::memory_order_acquire);
  if (index == kNoIndex) {
    return;
  }
  void** heap_vector = nullptr;
  if (ReadVector(index, &heap_vector) != VectorState::kInUse) {
    return;
  }

  // Destructors may read and set slots while they run: they work on a copy
  // on this stack, marked as being destroyed.
  void* vector[kSlotCount];
  std::memcpy(vector, heap_vector, sizeof(vector));
  WriteVector(index, vector, VectorState::kBeingDestroyed);
  std::free(heap_vector);

  constexpr int kMaxPasses = kSlotCount;
  for (int pass = 1;; ++pass) {
    SlotRecord table[kSlotCount];
    {
      AutoLock lock(g_table_lock);
      std::memcpy(table, g_slots, sizeof(table));
    }
    // Newest slot first, so that slots of basic services created early
    // (such as the allocator's) outlive the others.
    uint8_t order[kSlotCount];
    for (int i = 0; i < kSlotCount; ++i) {
      order[i] = static_cast<uint8_t>(i);
    }
    std::sort(order, order + kSlotCount, [&table](uint8_t a, uint8_t b) {
      return table[a].sequence > table[b].sequence;
    });

    bool ran_destructor = false;
    for (const uint8_t slot : order) {
      void* value = vector[slot];
      if (!value || !table[slot].in_use || !table[slot].destructor) {
        continue;
      }
      vector[slot] = nullptr;
      table[slot].destructor(value);
      ran_destructor = true;
    }
    if (!ran_destructor) {
      break;
    }
    // Destructors that keep setting values would otherwise never end.
    CHECK(pass <= kMaxPasses) << "thread-local slot destructors never settle";
  }

  WriteVector(index, nullptr, VectorState::kDestroyed);
}

// static
bool ThreadLocalStorage::HasBeenDestroyed() {
  const NativeTlsIndex index = g_native_index.load(std::memory_order_acquire);
  if (index == kNoIndex) {
    return false;
  }
  void** vector = nullptr;
  const VectorState state = ReadVector(index, &vector);
  return state == VectorState::kBeingDestroyed ||
         state == VectorState::kDestroyed;
}

ThreadLocalStorage::Slot::Slot(Destructor destructor) {
  Initialize(destructor);
}

void ThreadLocalStorage::Slot::Initialize(Destructor destructor) {
  internal::ScopedTlsReentryGuard guard;

  const NativeTlsIndex index = g_native_index.load(std::memory_order_acquire);
  void** vector = nullptr;
  if (index == kNoIndex ||
      ReadVector(index, &vector) == VectorState::kNotCreated) {
    CreateVector();
  }

  {
    AutoLock lock(g_table_lock);
    for (int i = 0; i < kSlotCount; ++i) {
      const int candidate = (g_last_assigned + 1 + i) % kSlotCount;
      SlotRecord& record = g_slots[candidate];
      if (record.in_use) {
        continue;
      }
      record.in_use = true;
      record.destructor = destructor;
      record.sequence = ++g_creation_counter;
      g_last_assigned = candidate;
      slot_ = candidate;
      break;
    }
  }
  CHECK(slot_ >= 0 && slot_ < kSlotCount) << "no free thread-local slot";
}

void* ThreadLocalStorage::Slot::Get() const {
  CHECK(static_cast<uint64_t>(slot_) < static_cast<uint64_t>(kSlotCount));
  const NativeTlsIndex index = g_native_index.load(std::memory_order_acquire);
  if (index == kNoIndex) {
    return nullptr;
  }
  void** vector = nullptr;
  ReadVector(index, &vector);
  return vector ? vector[slot_] : nullptr;
}

void ThreadLocalStorage::Slot::Set(void* value) {
  CHECK(static_cast<uint64_t>(slot_) < static_cast<uint64_t>(kSlotCount));
  const NativeTlsIndex index = g_native_index.load(std::memory_order_acquire);
  void** vector = nullptr;
  if (index != kNoIndex) {
    ReadVector(index, &vector);
  }
  if (!vector) {
    if (!value) {
      return;
    }
    vector = CreateVector();
  }
  vector[slot_] = value;
}

}  // namespace base
