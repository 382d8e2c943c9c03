#ifndef BASE_WIN_PE_IMAGE_H_
#define BASE_WIN_PE_IMAGE_H_

// `PeImage` reads the headers of an executable image that the loader (or a
// mapping as an image) has laid out in memory at `base`. It trusts that
// layout: it is for modules of this process and images the system agreed
// to map, never for raw file bytes.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base::win {

class PeImage {
 public:
  explicit PeImage(const void* base)
      : base_(static_cast<const uint8_t*>(base)) {}
  explicit PeImage(HMODULE module)
      : PeImage(static_cast<const void*>(module)) {}

  const IMAGE_NT_HEADERS* GetNtHeaders() const;
  // Null for the relative address 0.
  const void* RvaToAddress(uint32_t rva) const;

  // From the image's first CodeView ("RSDS") debug record; each output is
  // optional. False when the image carries none.
  bool GetDebugId(GUID* guid, uint32_t* age, std::string_view* pdb_file) const;

 private:
  const uint8_t* base_;
};

}  // namespace base::win

#endif  // BASE_WIN_PE_IMAGE_H_
