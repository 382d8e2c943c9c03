#ifndef BASE_PROFILER_FRAME_UNWINDER_H_
#define BASE_PROFILER_FRAME_UNWINDER_H_

// FrameUnwinder: turns a copied stack into frames, one kind of code at a
// time. The sampler asks the first unwinder that CanUnwindFrom the last
// frame to continue the walk; an unwinder adds the frames it recognises.
// NewSnapshot, OnSuspended and OnResumed run on the sampling thread (the
// second while the target is suspended: no allocation, no locks); the
// walking calls run on the sampler's walking sequence.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base {

class CodeModule;
class ProfilerModuleCache;

struct SampledFrame {
  SampledFrame(uintptr_t instruction_address, const CodeModule* module)
      : instruction_address(instruction_address), module(module) {}

  uintptr_t instruction_address;
  // In the profile's module cache; null when no module holds the address.
  const CodeModule* module;
  std::string function_name;
};

// Per-sample state of one unwinder.
class UnwinderSnapshot {
 public:
  virtual ~UnwinderSnapshot() = default;
};

enum class UnwindResult : int32_t {
  kCompleted = 0,
  // The frames reached code this unwinder does not know: hand on.
  kUnrecognizedFrame = 1,
  kAborted = 2,
};

class FrameUnwinder {
 public:
  virtual ~FrameUnwinder() = default;

  virtual std::unique_ptr<UnwinderSnapshot> NewSnapshot() {
    return std::make_unique<UnwinderSnapshot>();
  }
  virtual void OnSuspended(UnwinderSnapshot* /*snapshot*/) {}
  virtual void OnResumed(UnwinderSnapshot* /*snapshot*/) {}
  virtual bool CanUnwindFrom(const SampledFrame& last_frame) const = 0;
  // `context` describes the last frame; `stack_top` bounds the copy.
  virtual UnwindResult TryUnwind(UnwinderSnapshot* snapshot, CONTEXT* context,
                                 uintptr_t stack_top,
                                 std::vector<SampledFrame>* frames) = 0;
  virtual void InitializeModules() {}

  // Stores the cache, then lets the unwinder register its modules.
  void Initialize(ProfilerModuleCache* module_cache) {
    module_cache_ = module_cache;
    InitializeModules();
  }

 protected:
  ProfilerModuleCache* module_cache() const { return module_cache_; }

 private:
  ProfilerModuleCache* module_cache_ = nullptr;
};

}  // namespace base

#endif  // BASE_PROFILER_FRAME_UNWINDER_H_
