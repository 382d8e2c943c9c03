/*
 * Finds the NT headers through the DOS header's e_lfanew offset and reads the debug data
 * directory. It picks the first CodeView entry whose record begins with RSDS and copies the GUID,
 * age and PDB file name to whichever outputs are non-null.
 */
#include "base/win/pe_image.h"

#include <cstring>

namespace base::win {
namespace {

constexpr uint32_t kDebugDirectory = 6;  // IMAGE_DIRECTORY_ENTRY_DEBUG
constexpr uint16_t kMinOptionalHeaderWithDebug = 168;
constexpr size_t kCodeViewMinSize = 28;

}  // namespace

const IMAGE_NT_HEADERS* PeImage::GetNtHeaders() const {
  int32_t offset = 0;
  std::memcpy(&offset, base_ + offsetof(IMAGE_DOS_HEADER, e_lfanew),
              sizeof(offset));
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(base_ + offset);
}

const void* PeImage::RvaToAddress(uint32_t rva) const {
  return rva == 0 ? nullptr : base_ + rva;
}

bool PeImage::GetDebugId(GUID* guid, uint32_t* age,
                         std::string_view* pdb_file) const {
  const IMAGE_NT_HEADERS* headers = GetNtHeaders();
  if (headers->OptionalHeader.NumberOfRvaAndSizes <= kDebugDirectory ||
      headers->FileHeader.SizeOfOptionalHeader < kMinOptionalHeaderWithDebug) {
    return false;
  }
  const IMAGE_DATA_DIRECTORY& directory =
      headers->OptionalHeader.DataDirectory[kDebugDirectory];
  const auto* entries = static_cast<const IMAGE_DEBUG_DIRECTORY*>(
      RvaToAddress(directory.VirtualAddress));
  if (!entries) return false;
  // A 56-byte directory holds two 28-byte entries; trailing bytes that do not fill a whole entry
  // are ignored.
  const size_t count = directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY);
  for (size_t i = 0; i < count; ++i) {
    const IMAGE_DEBUG_DIRECTORY& entry = entries[i];
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW ||
        entry.SizeOfData < kCodeViewMinSize) {
      continue;
    }
    const auto* record =
        static_cast<const uint8_t*>(RvaToAddress(entry.AddressOfRawData));
    if (!record || std::memcmp(record, "RSDS", 4) != 0) continue;
    if (guid) std::memcpy(guid, record + 4, sizeof(GUID));
    if (age) std::memcpy(age, record + 20, sizeof(uint32_t));
    if (pdb_file) {
      const char* name = reinterpret_cast<const char*>(record + 24);
      // SizeOfData is at least 28 here, so the limit is at least 4. strnlen stops at the first NUL
      // or at the record's end; for example, SizeOfData 40 allows at most 16 characters.
      const size_t limit = entry.SizeOfData - 24;
      *pdb_file = std::string_view(name, strnlen(name, limit));
    }
    return true;
  }
  return false;
}

}  // namespace base::win
