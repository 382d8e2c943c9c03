#include "conduit/core/test/handle_count.h"

#include <cstdint>
#include <vector>

namespace conduit::core::test {
namespace {

constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

struct HandleEntry {
  void* object;
  uintptr_t process_id;
  uintptr_t handle_value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};
struct HandleList {
  uintptr_t count;
  uintptr_t reserved;
  HandleEntry handles[1];
};

using QuerySystemInformation = LONG(NTAPI*)(ULONG, void*, ULONG, ULONG*);

}  // namespace

DWORD CountOwnHandles() {
  DWORD count = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count > 0)
    return count;
  static const auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"),
                                               "NtQuerySystemInformation")));
  if (!query) return 0;
  std::vector<uint8_t> buffer(1 << 20);
  ULONG needed = 0;
  LONG status;
  while ((status = query(kSystemExtendedHandleInformation, buffer.data(),
                         static_cast<ULONG>(buffer.size()), &needed)) ==
         kStatusInfoLengthMismatch) {
    buffer.resize(buffer.size() * 2);
  }
  if (status < 0) return 0;
  const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
  const uintptr_t self = ::GetCurrentProcessId();
  count = 0;
  for (uintptr_t i = 0; i < list->count; ++i)
    if (list->handles[i].process_id == self) ++count;
  return count;
}

}  // namespace conduit::core::test
