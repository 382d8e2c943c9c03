#ifndef BASE_THREADING_SEQUENCE_LOCAL_VALUE_MAP_H_
#define BASE_THREADING_SEQUENCE_LOCAL_VALUE_MAP_H_

// SequenceLocalValueMap: the values kept per sequence, each under a slot id
// with the routine that destroys it. A map lives with its sequence and
// destroys its values with it. Code reaches the map of the sequence it runs
// on through the calling thread's current map, which task runners install
// for the duration of a task (ScopedSetSequenceLocalValueMapForCurrentThread).
// Not thread-safe: only the sequence that owns it touches it.

#include <cstdint>
#include <map>

namespace base {

class SequenceLocalValueMap {
 public:
  using Destructor = void (*)(void* value);

  SequenceLocalValueMap();
  SequenceLocalValueMap(const SequenceLocalValueMap&) = delete;
  SequenceLocalValueMap& operator=(const SequenceLocalValueMap&) = delete;
  ~SequenceLocalValueMap();

  // The calling thread's current map, or null outside any sequence.
  static SequenceLocalValueMap* GetForCurrentThread();

  // The value stored under `slot_id`, or null.
  void* Get(int32_t slot_id) const;
  // Replaces the value under `slot_id`, destroying the previous one.
  void Set(int32_t slot_id, void* value, Destructor destructor);
  // Destroys and forgets the value under `slot_id`.
  void Reset(int32_t slot_id);

 private:
  struct Entry {
    void* value;
    Destructor destructor;
  };
  std::map<int32_t, Entry> values_;
};

// A new process-wide slot id; each kind of per-sequence value takes one
// once, on first use. Thread-safe.
int32_t NextSequenceLocalSlotId();

// Makes `map` the calling thread's current map for the scope.
class ScopedSetSequenceLocalValueMapForCurrentThread {
 public:
  explicit ScopedSetSequenceLocalValueMapForCurrentThread(
      SequenceLocalValueMap* map);
  ScopedSetSequenceLocalValueMapForCurrentThread(
      const ScopedSetSequenceLocalValueMapForCurrentThread&) = delete;
  ScopedSetSequenceLocalValueMapForCurrentThread& operator=(
      const ScopedSetSequenceLocalValueMapForCurrentThread&) = delete;
  ~ScopedSetSequenceLocalValueMapForCurrentThread();

 private:
  SequenceLocalValueMap* const previous_;
};

}  // namespace base

#endif  // BASE_THREADING_SEQUENCE_LOCAL_VALUE_MAP_H_
