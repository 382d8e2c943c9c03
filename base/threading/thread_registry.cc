#include "base/threading/thread_registry.h"

#include <windows.h>

#include <algorithm>

#include "base/check.h"

namespace base {

namespace {

// The calling thread's interned name; null stands for "".
constinit thread_local const std::string* g_thread_name = nullptr;

}  // namespace

// static
ThreadRegistry& ThreadRegistry::Get() {
  static ThreadRegistry* const registry = new ThreadRegistry();
  return *registry;
}

ThreadRegistry::ThreadRegistry()
    : empty_name_(InternLocked("")), main_thread_name_(empty_name_) {}

const std::string* ThreadRegistry::InternLocked(std::string_view name) {
  const auto it = interned_.find(name);
  if (it != interned_.end()) {
    return it->second;
  }
  // Interned texts are handed out by reference and live for the process.
  const std::string* text = new std::string(name);
  interned_.emplace(*text, text);
  return text;
}

void ThreadRegistry::RegisterThread(ThreadHandle handle, uint32_t thread_id) {
  AutoLock lock(lock_);
  handle_by_id_[thread_id] = handle;
  name_by_handle_[handle] = empty_name_;
  // Windows hands out an id only once its last thread has ended, so the
  // unregistered thread taken as main with this id is gone.
  if (thread_id == main_thread_id_) {
    main_thread_id_ = 0;
    main_thread_name_ = empty_name_;
  }
}

void ThreadRegistry::SetName(std::string_view name) {
  const uint32_t thread_id = ::GetCurrentThreadId();
  AutoLock lock(lock_);
  const std::string* text = InternLocked(name);
  g_thread_name = text;
  for (ThreadNameObserver* observer : observers_) {
    observer->OnThreadNameChanged(*text);
  }
  const auto it = handle_by_id_.find(thread_id);
  if (it == handle_by_id_.end()) {
    main_thread_name_ = text;
    main_thread_id_ = thread_id;
    return;
  }
  name_by_handle_[it->second] = text;
}

const std::string& ThreadRegistry::GetName(uint32_t thread_id) {
  AutoLock lock(lock_);
  if (thread_id == main_thread_id_) {
    return *main_thread_name_;
  }
  const auto id = handle_by_id_.find(thread_id);
  if (id == handle_by_id_.end()) {
    return *empty_name_;
  }
  const auto name = name_by_handle_.find(id->second);
  return name == name_by_handle_.end() ? *empty_name_ : *name->second;
}

void ThreadRegistry::RemoveName(ThreadHandle handle, uint32_t thread_id) {
  AutoLock lock(lock_);
  const auto name = name_by_handle_.find(handle);
  CHECK(name != name_by_handle_.end());
  name_by_handle_.erase(name);

  const auto id = handle_by_id_.find(thread_id);
  CHECK(id != handle_by_id_.end());
  // Windows may already have given the id to a newer thread; its entry stays.
  if (id->second == handle) {
    handle_by_id_.erase(id);
  }
}

void ThreadRegistry::AddObserver(ThreadNameObserver* observer) {
  AutoLock lock(lock_);
  observers_.push_back(observer);
}

void ThreadRegistry::RemoveObserver(ThreadNameObserver* observer) {
  AutoLock lock(lock_);
  std::erase(observers_, observer);
}

}  // namespace base
