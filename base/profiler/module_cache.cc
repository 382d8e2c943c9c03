/*
 * Maps sampled addresses to code modules. A lookup first searches the sorted, lock-guarded list of
 * custom modules and then the base-keyed map of stored modules. On a miss, FindOrCreateModule asks
 * the Windows loader for the image that holds the address, falls back to the auxiliary provider,
 * and stores whatever it gets in the map. A module made from the loader holds a loader reference,
 * so its image stays mapped for as long as the cache keeps the module.
 */
#include "base/profiler/module_cache.h"

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "base/check.h"
#include "base/utf_string_conversions.h"
#include "base/win/pe_image.h"
#include "base/win/win_util.h"

namespace base {

namespace {

// Module for an image found through the loader. It owns the reference that GetModuleHandleExW
// added and releases it with FreeLibrary when destroyed.
class LoadedImageModule : public CodeModule {
 public:
  LoadedImageModule(HMODULE module, const MODULEINFO& info, std::string id,
                    FilePath debug_file_name)
      : module_(module),
        base_(reinterpret_cast<uintptr_t>(info.lpBaseOfDll)),
        size_(info.SizeOfImage),
        entry_point_(info.EntryPoint),
        id_(std::move(id)),
        debug_file_name_(std::move(debug_file_name)) {}
  ~LoadedImageModule() override { ::FreeLibrary(module_); }

  uintptr_t BaseAddress() const override { return base_; }
  std::string ModuleId() const override { return id_; }
  FilePath DebugFileName() const override { return debug_file_name_; }
  uint32_t ImageSize() const override { return size_; }
  bool IsLoadedImage() const override { return true; }

 private:
  const HMODULE module_;
  const uintptr_t base_;
  const uint32_t size_;
  void* const entry_point_;
  const std::string id_;
  const FilePath debug_file_name_;
};

// User-mode address bounds read once from GetSystemInfo. A zero maximum means they have not been
// read yet.
std::atomic<uintptr_t> g_min_application_address{0};
std::atomic<uintptr_t> g_max_application_address{0};

bool IsApplicationAddress(uintptr_t address) {
  if (g_max_application_address.load(std::memory_order_relaxed) == 0) {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    g_min_application_address.store(
        reinterpret_cast<uintptr_t>(info.lpMinimumApplicationAddress));
    g_max_application_address.store(
        reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress));
  }
  return address >= g_min_application_address.load() &&
         address <= g_max_application_address.load();
}

bool Contains(const CodeModule& module, uintptr_t address) {
  // Subtracting the base, instead of adding the size to it, keeps the test correct for an image
  // that ends at the top of the address space. An address below the base fails the first test
  // before the subtraction could wrap.
  return address >= module.BaseAddress() &&
         address - module.BaseAddress() < module.ImageSize();
}

}  // namespace

// Example from the tests: the braced, dashed text form of the GUID loses its braces and dashes,
// leaving 32 hex digits, and age 12 is appended to give 0123456789ABCDEF0123456789ABCDEF12.
std::string MakeModuleId(const GUID& guid, uint32_t age) {
  std::wstring text = win::GuidToWideString(guid);
  std::erase_if(text,
                [](wchar_t c) { return c == L'{' || c == L'}' || c == L'-'; });
  return WideToUtf8(text) + std::to_string(age);
}

std::unique_ptr<CodeModule> CreateLoadedImageModule(uintptr_t address) {
  if (!IsApplicationAddress(address)) return nullptr;
  // Saved so that neither the loader lookups below nor their failure leaves the caller's
  // GetLastError value changed.
  const DWORD last_error = ::GetLastError();
  HMODULE module = nullptr;
  // Without the unchanged-refcount flag, this call adds a loader reference to the image, so every
  // later failure path must release it.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(address), &module)) {
    ::SetLastError(last_error);
    return nullptr;
  }
  std::string id;
  FilePath debug_file_name;
  GUID guid;
  uint32_t age = 0;
  std::string_view pdb_file;
  // If the debug record is missing or the PDB name is not UTF-8, the id and the debug file name
  // stay empty. Only the base name of the PDB file is kept.
  if (win::PeImage(module).GetDebugId(&guid, &age, &pdb_file) &&
      StringIsUtf8(pdb_file)) {
    debug_file_name = FilePath(Utf8ToWide(pdb_file)).BaseName();
    id = MakeModuleId(guid, age);
  }
  MODULEINFO info = {};
  if (!::GetModuleInformation(::GetCurrentProcess(), module, &info,
                              sizeof(info))) {
    ::FreeLibrary(module);
    ::SetLastError(last_error);
    return nullptr;
  }
  ::SetLastError(last_error);
  return std::make_unique<LoadedImageModule>(module, info, std::move(id),
                                             std::move(debug_file_name));
}

ProfilerModuleCache::ProfilerModuleCache() = default;

ProfilerModuleCache::~ProfilerModuleCache() {
  auxiliary_provider_ = nullptr;
  retired_modules_.clear();
  other_modules_.clear();
  loaded_images_.clear();
}

const CodeModule* ProfilerModuleCache::FindCachedModule(
    uintptr_t address) const {
  {
    AutoLock hold(lock_);
    // Custom modules are sorted and disjoint, so their end addresses are sorted too. upper_bound
    // finds the first module that ends above the address, and that module holds the address only
    // if it starts at or below it. Example: with 0x100-byte modules at 0x10000 and 0x20000,
    // address 0x10100 lands on the second module, whose base is above it.
    auto it =
        std::upper_bound(other_modules_.begin(), other_modules_.end(), address,
                         [](uintptr_t a, const std::unique_ptr<CodeModule>& m) {
                           return a < m->BaseAddress() + m->ImageSize();
                         });
    if (it != other_modules_.end() && (*it)->BaseAddress() <= address)
      return it->get();
  }
  // The greatest base at or below the address belongs to the only stored module that could hold
  // it. Contains then rejects addresses past that module's end.
  auto it = loaded_images_.upper_bound(address);
  if (it == loaded_images_.begin()) return nullptr;
  --it;
  return Contains(*it->second, address) ? it->second.get() : nullptr;
}

const CodeModule* ProfilerModuleCache::FindOrCreateModule(uintptr_t address) {
  if (const CodeModule* cached = FindCachedModule(address)) return cached;
  std::unique_ptr<CodeModule> module = CreateLoadedImageModule(address);
  if (!module && auxiliary_provider_)
    module = auxiliary_provider_->MakeModule(address);
  if (!module) return nullptr;
  const uintptr_t base = module->BaseAddress();
  // Modules made by the provider are stored here as well, so later lookups in their range hit the
  // cache. If a module with the same base is already stored, the new one is destroyed and the
  // stored one is returned.
  auto [it, inserted] = loaded_images_.try_emplace(base, std::move(module));
  return it->second.get();
}

void ProfilerModuleCache::AddCustomModule(std::unique_ptr<CodeModule> module) {
  AutoLock hold(lock_);
  // The two CHECKs require the new module to end by the next module's start and to start at or
  // after the previous module's end. Example: adding a module at 0x10080 after an existing
  // 0x100-byte module at 0x10000 fails the second CHECK, and an equal base fails the first.
  auto it = std::lower_bound(
      other_modules_.begin(), other_modules_.end(), module->BaseAddress(),
      [](const std::unique_ptr<CodeModule>& m, uintptr_t base) {
        return m->BaseAddress() < base;
      });
  CHECK(it == other_modules_.end() ||
        module->BaseAddress() + module->ImageSize() <= (*it)->BaseAddress());
  CHECK(it == other_modules_.begin() ||
        (*(it - 1))->BaseAddress() + (*(it - 1))->ImageSize() <=
            module->BaseAddress());
  other_modules_.insert(it, std::move(module));
}

}  // namespace base
