/*
 * Creates, adopts, duplicates, converts and maps Windows section objects that back shared memory,
 * recording each one's mode, requested size and token. Create builds an unnamed section with an
 * empty DACL and keeps only a reduced-rights duplicate of its handle. Take vets a received handle
 * and checks that its write access matches the mode. MapAt reserves the requested size, maps from
 * a granularity-aligned offset and returns the window at the offset asked for. The typed wrappers
 * turn that window into views whose Unmap gives the reservation back.
 */
#include "base/memory/shared_memory_region.h"

#include <string>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/memory/shared_memory_security_policy.h"
#include "base/win/windows_version.h"

namespace base {
namespace {

// Section sizes are rounded up to a multiple of this: 1 and 65536 become 65536, and 65537 becomes
// 131072.
constexpr uint64_t kSectionGranularity = 65536;
// Rights kept on a created section's handle; ConvertToReadOnly narrows them to kReadOnlyRights by
// dropping FILE_MAP_WRITE.
constexpr DWORD kWritableRights =
    FILE_MAP_READ | FILE_MAP_WRITE | SECTION_QUERY;
constexpr DWORD kReadOnlyRights = FILE_MAP_READ | SECTION_QUERY;
// Take refuses sections whose allocation attributes carry this bit.
constexpr ULONG kSecImage = 0x1000000;

// What the section query returns for information class 0.
struct SectionBasicInformation {
  void* base_address;
  ULONG allocation_attributes;
  LARGE_INTEGER maximum_size;
};
// A pointer of 8 bytes, a ULONG of 4, 4 bytes of padding and a LARGE_INTEGER of 8 make 24, so this
// holds only where pointers are 8 bytes.
static_assert(sizeof(SectionBasicInformation) == 24);

using NtQuerySectionFunction = LONG(WINAPI*)(HANDLE section, int info_class,
                                             void* buffer, ULONG length,
                                             ULONG* returned_length);

NtQuerySectionFunction GetNtQuerySection() {
  // Looked up once; it stays null if ntdll or the export is missing, and Take then refuses every
  // handle.
  static const NtQuerySectionFunction function = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtQuerySectionFunction>(
                       reinterpret_cast<void*>(
                           ::GetProcAddress(ntdll, "NtQuerySection")))
                 : nullptr;
  }();
  return function;
}

// The last creation failure, kept for crash reports.
void ReportCreationFailure(const char* reason,
                           std::optional<DWORD> error = std::nullopt) {
  static debug::CrashKey* const key = debug::AllocateCrashKey(
      "SharedMemoryRegionCreationFailure", debug::CrashKeySize::Size32);
  // The key holds the reason, then '|' and the error code when one is given, as in
  // "create-file-mapping|5"; each failure overwrites the one before.
  std::string value(reason);
  if (error) {
    value.push_back('|');
    value.append(std::to_string(*error));
  }
  debug::SetCrashKey(key, value);
}

// A duplicate of `handle` within this process, or an invalid holder.
win::ScopedWinHandle DuplicateWithin(HANDLE handle, DWORD rights,
                                     DWORD options) {
  HANDLE duplicate = nullptr;
  HANDLE process = ::GetCurrentProcess();
  // Source and target are both this process and the duplicate is not inheritable; the caller's
  // rights and options pass straight through.
  if (!::DuplicateHandle(process, handle, process, &duplicate, rights, FALSE,
                         options)) {
    return win::ScopedWinHandle();
  }
  CHECK(duplicate != nullptr);
  return win::ScopedWinHandle(duplicate);
}

}  // namespace

SharedMemoryRegion::SharedMemoryRegion(win::ScopedWinHandle handle,
                                       SharedMemoryMode mode, uint64_t size,
                                       std::optional<RandomToken> guid)
    : handle_(std::move(handle)), mode_(mode), size_(size), guid_(guid) {}

SharedMemoryRegion::SharedMemoryRegion(SharedMemoryRegion&& other) noexcept
    : handle_(std::move(other.handle_)),
      mode_(other.mode_),
      size_(other.size_),
      guid_(other.guid_) {}

SharedMemoryRegion& SharedMemoryRegion::operator=(
    SharedMemoryRegion&& other) noexcept {
  if (this == &other) return *this;
  handle_ = std::move(other.handle_);
  mode_ = other.mode_;
  size_ = other.size_;
  guid_ = other.guid_;
  return *this;
}

SharedMemoryRegion SharedMemoryRegion::CreateWritable(uint64_t size) {
  return Create(SharedMemoryMode::Writable, size);
}

SharedMemoryRegion SharedMemoryRegion::CreateUnrestricted(uint64_t size) {
  return Create(SharedMemoryMode::Unrestricted, size);
}

SharedMemoryRegion SharedMemoryRegion::Create(SharedMemoryMode mode,
                                              uint64_t size) {
  if (size == 0) {
    ReportCreationFailure("size-zero");
    return SharedMemoryRegion();
  }
  // The limit leaves one granularity of headroom, so rounding up cannot carry the size past
  // kSizeLimit.
  if (size > kSizeLimit - kSectionGranularity) {
    ReportCreationFailure("size-too-large");
    return SharedMemoryRegion();
  }
  const uint64_t rounded = (size + kSectionGranularity - 1) /
                           kSectionGranularity * kSectionGranularity;
  // Creating in ReadOnly mode stops the process; the section is always made read-write, and
  // ConvertToReadOnly can narrow it later.
  CHECK(mode != SharedMemoryMode::ReadOnly);

  // An empty DACL: no one gets in through a security check, so the section
  // is reachable only through handles we hand out.
  alignas(ACL) uint8_t acl_buffer[sizeof(ACL)];
  ACL* acl = reinterpret_cast<ACL*>(acl_buffer);
  if (!::InitializeAcl(acl, sizeof(acl_buffer), ACL_REVISION)) {
    ReportCreationFailure("init-acl", ::GetLastError());
    return SharedMemoryRegion();
  }
  SECURITY_DESCRIPTOR descriptor;
  if (!::InitializeSecurityDescriptor(&descriptor,
                                      SECURITY_DESCRIPTOR_REVISION)) {
    ReportCreationFailure("init-security-desc", ::GetLastError());
    return SharedMemoryRegion();
  }
  if (!::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
    ReportCreationFailure("set-security-desc", ::GetLastError());
    return SharedMemoryRegion();
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
  // The section is unnamed and backed by the paging file rather than a file on disk.
  HANDLE section =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                           static_cast<DWORD>(rounded), nullptr);
  // Read at once, because later calls change the last error and the ERROR_ALREADY_EXISTS check
  // below still needs this value.
  const DWORD create_error = ::GetLastError();
  if (!section) {
    ReportCreationFailure("create-file-mapping", create_error);
    return SharedMemoryRegion();
  }

  // Keep only the rights holders need; the creator got everything.
  HANDLE restricted = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  // The original handle is closed whether or not duplication worked, and its error is read before
  // CloseHandle can change it.
  const BOOL duplicated = ::DuplicateHandle(
      process, section, process, &restricted, kWritableRights, FALSE, 0);
  const DWORD duplicate_error = ::GetLastError();
  ::CloseHandle(section);
  if (!duplicated) {
    ReportCreationFailure("duplicate-handle", duplicate_error);
    return SharedMemoryRegion();
  }
  CHECK(restricted != nullptr);
  win::ScopedWinHandle handle(restricted);
  // Checked only after the duplicate is wrapped, so returning here closes it.
  if (create_error == ERROR_ALREADY_EXISTS) {
    ReportCreationFailure("already-exists");
    return SharedMemoryRegion();
  }
  // The region records the requested size, not the rounded one, so MapAt's bounds check stops
  // short of the padding; each created region gets a new token.
  return SharedMemoryRegion(std::move(handle), mode, size,
                            RandomToken::Create());
}

std::variant<SharedMemoryRegion, SharedMemoryTakeError>
SharedMemoryRegion::Take(win::ScopedWinHandle handle, SharedMemoryMode mode,
                         uint64_t size, std::optional<RandomToken> guid) {
  // These early exits, like a failed query or an image section below, give an invalid region
  // rather than a SharedMemoryTakeError.
  if (!handle.IsValid() || size == 0 || size >= kSizeLimit)
    return SharedMemoryRegion();

  NtQuerySectionFunction query = GetNtQuerySection();
  if (!query) return SharedMemoryRegion();
  SectionBasicInformation info = {};
  // A negative status from NtQuerySection means failure.
  if (query(handle.Get(), 0, &info, sizeof(info), nullptr) < 0 ||
      (info.allocation_attributes & kSecImage) != 0) {
    return SharedMemoryRegion();
  }

  // Writability is probed by asking for a FILE_MAP_WRITE duplicate, which succeeds only if the
  // handle holds that right; the probe's handle is not kept.
  const bool writable =
      DuplicateWithin(handle.Get(), FILE_MAP_WRITE, 0).IsValid();
  if (mode == SharedMemoryMode::ReadOnly && writable)
    return SharedMemoryTakeError::WritableHandleForReadOnlyMode;
  if (mode != SharedMemoryMode::ReadOnly && !writable)
    return SharedMemoryTakeError::ReadOnlyHandleForWritableMode;
  return SharedMemoryRegion(std::move(handle), mode, size, guid);
}

SharedMemoryRegion SharedMemoryRegion::TakeOrTrap(
    win::ScopedWinHandle handle, SharedMemoryMode mode, uint64_t size,
    std::optional<RandomToken> guid) {
  auto result = Take(std::move(handle), mode, size, guid);
  // Only the two mode-mismatch errors stop the process; an invalid region returned by Take passes
  // this check.
  CHECK(std::holds_alternative<SharedMemoryRegion>(result));
  return std::move(std::get<SharedMemoryRegion>(result));
}

SharedMemoryRegion SharedMemoryRegion::Duplicate() const {
  if (!IsValid()) return SharedMemoryRegion();
  // Duplicating a Writable region stops the process; ReadOnly and Unrestricted regions are copied
  // with the same access, mode, size and token, the rights argument being ignored under
  // DUPLICATE_SAME_ACCESS.
  CHECK(mode_ != SharedMemoryMode::Writable);
  win::ScopedWinHandle copy =
      DuplicateWithin(handle_.Get(), 0, DUPLICATE_SAME_ACCESS);
  if (!copy.IsValid()) return SharedMemoryRegion();
  return SharedMemoryRegion(std::move(copy), mode_, size_, guid_);
}

bool SharedMemoryRegion::ConvertToReadOnly() {
  if (!IsValid()) return false;
  CHECK(mode_ == SharedMemoryMode::Writable);
  // The writable handle is moved into old first. On success a duplicate limited to read and query
  // replaces it. On failure the function returns false, leaving handle_ as the move left it.
  win::ScopedWinHandle old = std::move(handle_);
  win::ScopedWinHandle read_only =
      DuplicateWithin(old.Get(), kReadOnlyRights, 0);
  if (!read_only.IsValid()) return false;
  handle_ = std::move(read_only);
  mode_ = SharedMemoryMode::ReadOnly;
  return true;
}

bool SharedMemoryRegion::ConvertToUnrestricted() {
  if (!IsValid()) return false;
  CHECK(mode_ == SharedMemoryMode::Writable);
  // Only the mode changes: the handle already carries kWritableRights, and unlike a Writable
  // region an Unrestricted one may be duplicated.
  mode_ = SharedMemoryMode::Unrestricted;
  return true;
}

win::ScopedWinHandle SharedMemoryRegion::TakeHandle() {
  // Mode, size and token are left as they were.
  return std::move(handle_);
}

std::optional<std::span<uint8_t>> SharedMemoryRegion::MapAt(
    uint64_t offset, size_t size, SharedMemoryMapper* mapper) const {
  if (!IsValid() || size == 0) return std::nullopt;
  uint64_t end = 0;
  // end must neither overflow nor pass the region size: with size_ 65536, offset 65000 and size
  // 1000 give end 66000 and no value.
  if (__builtin_add_overflow(offset, uint64_t{size}, &end) || end > size_)
    return std::nullopt;
  // This reservation is given back below if mapping fails, and otherwise by
  // SharedMemoryView::Unmap for the same size.
  if (!AcquireSharedMemoryReservation(size)) return std::nullopt;
  if (!mapper) mapper = SharedMemoryMapper::GetDefaultInstance();

  const uint64_t granularity =
      win::WindowsVersionInfo::Instance().allocation_granularity();
  // The view must start on a granularity boundary: with granularity 65536, offset 70000 and size
  // 1000 map 5464 bytes from 65536, and the subspan returned starts 4464 bytes in. Every mode but
  // ReadOnly maps with write access.
  const uint64_t adjust = offset % granularity;
  std::optional<std::span<uint8_t>> mapped =
      mapper->Map(handle_.Get(), mode_ != SharedMemoryMode::ReadOnly,
                  offset - adjust, size + adjust);
  if (!mapped) {
    ReleaseSharedMemoryReservation(size);
    return std::nullopt;
  }
  CHECK(mapped->size() >= adjust);
  return mapped->subspan(adjust);
}

ReadOnlySharedRegion ReadOnlySharedRegion::Deserialize(
    SharedMemoryRegion region) {
  return ReadOnlySharedRegion(std::move(region));
}

ReadOnlySharedMemoryView ReadOnlySharedRegion::MapAt(
    uint64_t offset, size_t size, SharedMemoryMapper* mapper) const {
  std::optional<std::span<uint8_t>> span = region_.MapAt(offset, size, mapper);
  if (!span) return ReadOnlySharedMemoryView();
  // The caller's mapper, null or not, goes to the view, whose Unmap falls back to the default
  // mapper on null just as MapAt did.
  return ReadOnlySharedMemoryView(*span, size, region_.guid(), mapper);
}

WritableSharedRegion WritableSharedRegion::Create(uint64_t size) {
  // A failed creation yields an invalid region, which is wrapped all the same.
  SharedMemoryRegion region = SharedMemoryRegion::CreateWritable(size);
  return WritableSharedRegion(std::move(region));
}

WritableSharedRegion WritableSharedRegion::Deserialize(
    SharedMemoryRegion region) {
  return WritableSharedRegion(std::move(region));
}

UnrestrictedSharedRegion UnrestrictedSharedRegion::Create(uint64_t size) {
  SharedMemoryRegion region = SharedMemoryRegion::CreateUnrestricted(size);
  return UnrestrictedSharedRegion(std::move(region));
}

UnrestrictedSharedRegion UnrestrictedSharedRegion::Deserialize(
    SharedMemoryRegion region) {
  return UnrestrictedSharedRegion(std::move(region));
}

UnrestrictedSharedRegion UnrestrictedSharedRegion::Duplicate() const {
  // Goes through Deserialize so the copy is wrapped as Unrestricted again.
  return Deserialize(region_.Duplicate());
}

WritableSharedMemoryView UnrestrictedSharedRegion::MapAt(
    uint64_t offset, size_t size, SharedMemoryMapper* mapper) const {
  std::optional<std::span<uint8_t>> span = region_.MapAt(offset, size, mapper);
  if (!span) return WritableSharedMemoryView();
  // Unrestricted regions map with write access, so the window comes back as a writable view.
  return WritableSharedMemoryView(*span, size, region_.guid(), mapper);
}

}  // namespace base
