#ifndef BASE_THREADING_THREAD_REGISTRY_H_
#define BASE_THREADING_THREAD_REGISTRY_H_

// The process-wide map from thread ids and thread handles to thread names.
//
// Platform threads register their real handle under their id when they
// start and remove it when they end; a thread names itself with `SetName`.
// Names are interned: the text a name refers to lives until the process
// ends, so `GetName` may hand out a reference. A thread that names itself
// without being registered (in practice the main thread) becomes the main
// thread of the registry.
//
// Thread-safe. Observers are called with the registry's lock held and must
// not call back into the registry.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/synchronization/lock.h"

namespace base {

class ThreadNameObserver {
 public:
  virtual ~ThreadNameObserver() = default;
  // Called on the thread being named.
  virtual void OnThreadNameChanged(const std::string& name) = 0;
};

class ThreadRegistry {
 public:
  using ThreadHandle = void*;

  // Created on first use; never destroyed.
  static ThreadRegistry& Get();

  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;

  void RegisterThread(ThreadHandle handle, uint32_t thread_id);
  // Names the calling thread.
  void SetName(std::string_view name);
  // "" for an unknown id.
  const std::string& GetName(uint32_t thread_id);
  // A missing handle is a fatal check; so is a missing id, unless Windows
  // already reused the id for a newer thread, whose entry is then kept.
  void RemoveName(ThreadHandle handle, uint32_t thread_id);

  void AddObserver(ThreadNameObserver* observer);
  void RemoveObserver(ThreadNameObserver* observer);

 private:
  ThreadRegistry();
  ~ThreadRegistry() = delete;

  const std::string* InternLocked(std::string_view name);

  Lock lock_;
  std::map<std::string, const std::string*, std::less<>> interned_;
  const std::string* const empty_name_;
  std::map<uint32_t, ThreadHandle> handle_by_id_;
  std::map<ThreadHandle, const std::string*> name_by_handle_;
  const std::string* main_thread_name_;
  uint32_t main_thread_id_ = 0;
  std::vector<ThreadNameObserver*> observers_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_REGISTRY_H_
