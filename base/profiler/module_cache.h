#ifndef BASE_PROFILER_MODULE_CACHE_H_
#define BASE_PROFILER_MODULE_CACHE_H_

// ProfilerModuleCache: which code module holds a sampled address. Modules
// are made on first lookup and kept (with a reference on their image) until
// the cache is destroyed, so frames may point at them for the cache's life.
// Only the list of non-image modules is locked: FindOrCreateModule must be
// called from one sequence at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/synchronization/lock.h"

namespace base {

class CodeModule {
 public:
  virtual ~CodeModule() = default;
  virtual uintptr_t BaseAddress() const = 0;
  // The debug GUID's 32 hex digits and the age; empty without a debug record.
  virtual std::string ModuleId() const = 0;
  virtual FilePath DebugFileName() const = 0;
  virtual uint32_t ImageSize() const = 0;
  virtual bool IsLoadedImage() const = 0;
};

// Makes modules for addresses that are not in a loaded image.
class AuxiliaryModuleProvider {
 public:
  virtual std::unique_ptr<CodeModule> MakeModule(uintptr_t address) = 0;

 protected:
  virtual ~AuxiliaryModuleProvider() = default;
};

// The image the Windows loader has mapped at `address`, or null.
std::unique_ptr<CodeModule> CreateLoadedImageModule(uintptr_t address);

// The id text of a debug record: GUID hex digits then the decimal age.
std::string MakeModuleId(const GUID& guid, uint32_t age);

class ProfilerModuleCache {
 public:
  ProfilerModuleCache();
  ProfilerModuleCache(const ProfilerModuleCache&) = delete;
  ProfilerModuleCache& operator=(const ProfilerModuleCache&) = delete;
  ~ProfilerModuleCache();

  // The module holding `address`, made on first use; null when none does.
  const CodeModule* FindOrCreateModule(uintptr_t address);
  // Makes nothing.
  const CodeModule* FindCachedModule(uintptr_t address) const;

  // Not owned; must outlive the cache.
  void SetAuxiliaryModuleProvider(AuxiliaryModuleProvider* provider) {
    auxiliary_provider_ = provider;
  }
  // Adds a non-image module; it must not overlap one already added.
  void AddCustomModule(std::unique_ptr<CodeModule> module);

 private:
  AuxiliaryModuleProvider* auxiliary_provider_ = nullptr;
  mutable Lock lock_;
  // Sorted by base address, non-overlapping. Guarded by `lock_`.
  std::vector<std::unique_ptr<CodeModule>> other_modules_;
  std::vector<std::unique_ptr<CodeModule>> retired_modules_;
  // Keyed by base address.
  std::map<uintptr_t, std::unique_ptr<CodeModule>> loaded_images_;
};

}  // namespace base

#endif  // BASE_PROFILER_MODULE_CACHE_H_
