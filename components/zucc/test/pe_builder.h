#ifndef COMPONENTS_ZUCC_TEST_PE_BUILDER_H_
#define COMPONENTS_ZUCC_TEST_PE_BUILDER_H_

// Builds small PE32 and PE32+ images for tests that need a layout no
// compiler would produce: a header at e_lfanew 64, a ".text" section
// (file 0x400, RVA 0x1000, 0x200 bytes), a ".data" section (file 0x600,
// RVA 0x2000, 0x200 raw bytes of 0x1000 virtual) and a ".reloc" section
// (file 0x800, RVA 0x3000) holding one block per 4 KiB page.

#include <cstdint>
#include <vector>

namespace zucc::test {

struct PeSpec {
  bool x64 = false;
  uint64_t image_base = 0x400000;
  std::vector<uint8_t> code;  // at most 0x200 bytes
  std::vector<uint8_t> data;  // at most 0x200 bytes
  // RVAs of absolute addresses, in table order; an empty list gives an
  // image without a relocation directory.
  std::vector<uint32_t> relocs;
};

inline constexpr uint32_t kPeTextOffset = 0x400;
inline constexpr uint32_t kPeTextRva = 0x1000;
inline constexpr uint32_t kPeDataOffset = 0x600;
inline constexpr uint32_t kPeDataRva = 0x2000;
inline constexpr uint32_t kPeRelocOffset = 0x800;

// File offsets of header fields, for tests that break them.
inline constexpr uint32_t kPeCoffOffset = 68;
inline constexpr uint32_t kPeOptionalOffset = 88;
uint32_t PeSectionTableOffset(bool x64);

std::vector<uint8_t> BuildPe(const PeSpec& recipe);

template <typename T>
void PutAt(std::vector<uint8_t>& image, size_t offset, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace zucc::test

#endif  // COMPONENTS_ZUCC_TEST_PE_BUILDER_H_
