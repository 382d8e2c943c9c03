/*
 * Stores per-sequence values as slot id to (pointer, destructor) entries and tracks, per thread,
 * which map is current. Set and Reset run an entry's destructor only after the map has been
 * updated, and the map's destructor runs every remaining one. Slot ids come from one atomic
 * counter shared by the process.
 */
#include "base/threading/sequence_local_value_map.h"

#include <atomic>
#include <utility>

namespace base {

namespace {

// Per thread; null until a scoped setter installs a map on this thread.
constinit thread_local SequenceLocalValueMap* g_current_map = nullptr;

void DestroyEntry(void* value, SequenceLocalValueMap::Destructor destructor) {
  // A null destructor leaves the value alone.
  if (destructor) destructor(value);
}

}  // namespace

SequenceLocalValueMap::SequenceLocalValueMap() = default;

SequenceLocalValueMap::~SequenceLocalValueMap() {
  // A destructor may look values up again: take the map out first.
  std::map<int32_t, Entry> values = std::move(values_);
  // A moved-from std::map is valid but unspecified, so it is cleared explicitly.
  values_.clear();
  for (auto& [slot_id, entry] : values) {
    DestroyEntry(entry.value, entry.destructor);
  }
}

int32_t NextSequenceLocalSlotId() {
  static std::atomic<int32_t> next_slot_id{0};
  // fetch_add returns the old value, so ids start at 0 and each call gets a distinct one.
  return next_slot_id.fetch_add(1);
}

// static
SequenceLocalValueMap* SequenceLocalValueMap::GetForCurrentThread() {
  return g_current_map;
}

void* SequenceLocalValueMap::Get(int32_t slot_id) const {
  auto it = values_.find(slot_id);
  return it == values_.end() ? nullptr : it->second.value;
}

void SequenceLocalValueMap::Set(int32_t slot_id, void* value,
                                Destructor destructor) {
  auto [it, inserted] = values_.try_emplace(slot_id, Entry{value, destructor});
  if (inserted) return;
  // The new entry is in place before the old value's destructor runs, so that destructor sees the
  // new value under the slot.
  Entry previous = std::exchange(it->second, Entry{value, destructor});
  DestroyEntry(previous.value, previous.destructor);
}

void SequenceLocalValueMap::Reset(int32_t slot_id) {
  auto it = values_.find(slot_id);
  if (it == values_.end()) return;
  Entry entry = it->second;
  // Erased before destroying, so a destructor that reaches this slot finds it empty.
  values_.erase(it);
  DestroyEntry(entry.value, entry.destructor);
}

ScopedSetSequenceLocalValueMapForCurrentThread::
    ScopedSetSequenceLocalValueMapForCurrentThread(SequenceLocalValueMap* map)
    : previous_(std::exchange(g_current_map, map)) {}

ScopedSetSequenceLocalValueMapForCurrentThread::
    ~ScopedSetSequenceLocalValueMapForCurrentThread() {
  g_current_map = previous_;
}

}  // namespace base
