#ifndef BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_
#define BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_

// AtomicFlagSet: flags that any thread raises with one atomic operation and
// that the bound thread collects all at once, running each raised flag's
// callback. The sequence manager keeps one set: each task queue owns a flag
// whose callback reloads the queue's empty immediate work queue, raised by
// a post that made the queue's incoming queue non-empty.
//
// Flags live in groups of 64; collecting costs one atomic exchange per
// group. Adding, releasing and collecting happen on the bound thread only;
// SetActive on any thread. Groups run newest first, flags of a group in
// slot order. A flag raised during a collection runs now or at the next
// one; it is never lost.

#include <cstdint>
#include <memory>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/associated_thread_id.h"

namespace base::sequence_manager::internal {

class AtomicFlagSet {
 private:
  struct Group;

 public:
  // A flag's handle; move-only. Destroying it releases the flag.
  class AtomicFlag {
   public:
    AtomicFlag();
    AtomicFlag(AtomicFlag&& other) noexcept;
    AtomicFlag& operator=(AtomicFlag&& other) noexcept;
    AtomicFlag(const AtomicFlag&) = delete;
    AtomicFlag& operator=(const AtomicFlag&) = delete;
    ~AtomicFlag();

    // Raises or lowers the flag; any thread.
    void SetActive(bool active);
    // Whether the flag is raised now; any thread (for diagnostics: the
    // answer may be stale by the time it is read).
    bool IsActive() const;
    // Gives the slot back; the handle becomes empty. Bound thread.
    void ReleaseAtomicFlag();

   private:
    friend class AtomicFlagSet;
    AtomicFlag(AtomicFlagSet* set, Group* group, uint64_t flag_bit);

    AtomicFlagSet* set_ = nullptr;
    Group* group_ = nullptr;
    uint64_t flag_bit_ = 0;
  };

  explicit AtomicFlagSet(RefPtr<AssociatedThreadId> associated_thread);
  AtomicFlagSet(const AtomicFlagSet&) = delete;
  AtomicFlagSet& operator=(const AtomicFlagSet&) = delete;
  ~AtomicFlagSet();

  AtomicFlag AddFlag(RepeatingClosure callback);
  // Runs the callback of every raised flag and lowers the flags.
  void RunActiveCallbacks() const;

 private:
  friend class AtomicFlag;

  void AddToAllocList(std::unique_ptr<Group> group);
  void RemoveFromAllocList(Group* group);
  void AddToPartiallyFreeList(Group* group);
  void RemoveFromPartiallyFreeList(Group* group);

  RefPtr<AssociatedThreadId> associated_thread_;
  std::unique_ptr<Group> alloc_list_head_;
  Group* partially_free_list_head_ = nullptr;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_
