/*
 * Tests the module cache against real images and fake modules. The tests cover four things: every
 * address in the test executable maps to one stored module; the cache's loader reference keeps a
 * library mapped after the test drops its own reference; addresses at the extremes of the address
 * space yield no module; and both the auxiliary provider and custom modules are consulted. A final
 * test checks the text form of module ids.
 */
#include "base/profiler/module_cache.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace base {
namespace {

// A non-image module with a fixed base and size, used both as the provider's result and as a
// custom module.
class FakeModule : public CodeModule {
 public:
  FakeModule(uintptr_t base, uint32_t size) : base_(base), size_(size) {}
  uintptr_t BaseAddress() const override { return base_; }
  std::string ModuleId() const override { return "fake"; }
  FilePath DebugFileName() const override { return FilePath(); }
  uint32_t ImageSize() const override { return size_; }
  bool IsLoadedImage() const override { return false; }

 private:
  uintptr_t base_;
  uint32_t size_;
};

// Rounds the address down to its 4 KiB page and covers that page. For example, 0x12345 becomes the
// range 0x12000 to 0x12FFF. It also counts how many times the cache asked for a module.
class FakeProvider : public AuxiliaryModuleProvider {
 public:
  std::unique_ptr<CodeModule> MakeModule(uintptr_t address) override {
    ++calls;
    return std::make_unique<FakeModule>(address & ~uintptr_t{0xFFF}, 0x1000);
  }
  int calls = 0;
};

// The address of a function, which lies inside the test executable's own image.
uintptr_t AddressInThisModule() {
  return reinterpret_cast<uintptr_t>(&AddressInThisModule);
}

TEST(ProfilerModuleCacheTest, AddressesOfOneImageShareOneModule) {
  ProfilerModuleCache cache;
  const uintptr_t code = AddressInThisModule();
  EXPECT_EQ(cache.FindCachedModule(code), nullptr);
  const CodeModule* module = cache.FindOrCreateModule(code);
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(module->IsLoadedImage());
  // The function lies in the executable, so the module's base must equal the executable's module
  // handle.
  EXPECT_EQ(module->BaseAddress(),
            reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr)));
  EXPECT_LE(module->BaseAddress(), code);
  EXPECT_GT(module->BaseAddress() + module->ImageSize(), code);
  // A different address in the same image must be served by the module already stored, not by a
  // new one.
  EXPECT_EQ(cache.FindOrCreateModule(module->BaseAddress() + 16), module);
  EXPECT_EQ(cache.FindCachedModule(code), module);
  // One past the end belongs to another module or none.
  EXPECT_NE(
      cache.FindOrCreateModule(module->BaseAddress() + module->ImageSize()),
      module);
}

TEST(ProfilerModuleCacheTest, ModuleHoldsItsImageLoaded) {
  HMODULE library = ::LoadLibraryW(L"version.dll");
  ASSERT_TRUE(library);
  const uintptr_t address = reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(
      ::GetProcAddress(library, "GetFileVersionInfoW")));
  ASSERT_NE(address, 0u);
  {
    ProfilerModuleCache cache;
    const CodeModule* module = cache.FindOrCreateModule(address);
    ASSERT_NE(module, nullptr);
    // The second lookup hits the cache, so the only extra reference on the library is the one
    // taken by the first lookup.
    cache.FindOrCreateModule(address + 1);
    ::FreeLibrary(library);
    // Our own reference is gone; the cache's one keeps it mapped.
    HMODULE still = nullptr;
    EXPECT_TRUE(::GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, L"version.dll", &still));
  }
}

// Null, the all-ones address and an address one page below it are each expected to yield no
// module.
TEST(ProfilerModuleCacheTest, AddressesOutsideApplicationRangeHaveNoModule) {
  ProfilerModuleCache cache;
  EXPECT_EQ(cache.FindOrCreateModule(0), nullptr);
  EXPECT_EQ(cache.FindOrCreateModule(~uintptr_t{0}), nullptr);
  EXPECT_EQ(CreateLoadedImageModule(~uintptr_t{0} - 4096), nullptr);
}

TEST(ProfilerModuleCacheTest, ProviderAndCustomModulesAreConsulted) {
  ProfilerModuleCache cache;
  FakeProvider provider;
  cache.SetAuxiliaryModuleProvider(&provider);
  // Heap memory is no image: the provider makes the module, once.
  auto block = std::make_unique<char[]>(64);
  const uintptr_t heap = reinterpret_cast<uintptr_t>(block.get());
  const CodeModule* made = cache.FindOrCreateModule(heap);
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(made->IsLoadedImage());
  // A second address in the same page is found in the map, so the provider count stays at one.
  EXPECT_EQ(cache.FindOrCreateModule(heap + 1), made);
  EXPECT_EQ(provider.calls, 1);

  cache.AddCustomModule(std::make_unique<FakeModule>(0x10000, 0x100));
  cache.AddCustomModule(std::make_unique<FakeModule>(0x20000, 0x100));
  // 0x100FF is the last byte of the first custom module, and 0x10100 is one past its end.
  EXPECT_EQ(cache.FindCachedModule(0x100FF)->BaseAddress(), 0x10000u);
  EXPECT_EQ(cache.FindCachedModule(0x10100), nullptr);
  EXPECT_EQ(cache.FindCachedModule(0x20000)->BaseAddress(), 0x20000u);
}

TEST(ProfilerModuleCacheTest, ModuleIdIsGuidDigitsThenAge) {
  const GUID guid = {0x01234567,
                     0x89AB,
                     0xCDEF,
                     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  // The decimal age follows the 32 hex digits directly, with no separator.
  EXPECT_EQ(MakeModuleId(guid, 12), "0123456789ABCDEF0123456789ABCDEF12");
}

}  // namespace
}  // namespace base
