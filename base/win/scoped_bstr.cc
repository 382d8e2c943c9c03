/*
 * Implements OwnedBstr over the SysAllocString family. A failed allocation ends the process as out
 * of memory. The held string is freed on replacement, move-assignment or destruction, while
 * TakePointer and moves hand it on unfreed.
 */
#include "base/win/scoped_bstr.h"

#include <cstdint>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/process/memory.h"

namespace base::win {

OwnedBstr::OwnedBstr(std::wstring_view text) {
  // BSTR lengths are UINT, so without this check a size of 2^32 would wrap to 0.
  CHECK_LE(text.size(), size_t{UINT32_MAX});
  bstr_ = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!bstr_)
    TerminateForOutOfMemory(text.size() * sizeof(wchar_t) + sizeof(wchar_t));
}

OwnedBstr::OwnedBstr(OwnedBstr&& other) noexcept
    : bstr_(std::exchange(other.bstr_, nullptr)) {}

OwnedBstr& OwnedBstr::operator=(OwnedBstr&& other) noexcept {
  if (this != &other) Reset(std::exchange(other.bstr_, nullptr));
  return *this;
}

OwnedBstr::~OwnedBstr() { ::SysFreeString(bstr_); }

BSTR OwnedBstr::AllocateBytes(size_t bytes) {
  CHECK_LE(bytes, size_t{UINT32_MAX});
  BSTR bstr = ::SysAllocStringByteLen(nullptr, static_cast<UINT>(bytes));
  if (!bstr) TerminateForOutOfMemory(bytes + sizeof(wchar_t));
  Reset(bstr);
  return bstr_;
}

void OwnedBstr::Reset(BSTR bstr) {
  if (bstr == bstr_) return;
  ::SysFreeString(bstr_);
  bstr_ = bstr;
}

BSTR OwnedBstr::TakePointer() { return std::exchange(bstr_, nullptr); }

BSTR* OwnedBstr::Receive() {
  CHECK(!bstr_) << "an out-parameter would leak the held string";
  return &bstr_;
}

}  // namespace base::win
