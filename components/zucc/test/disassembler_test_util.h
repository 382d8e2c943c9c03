#ifndef COMPONENTS_ZUCC_TEST_DISASSEMBLER_TEST_UTIL_H_
#define COMPONENTS_ZUCC_TEST_DISASSEMBLER_TEST_UTIL_H_

// What the disassembler tests share: reading a type's references back, and
// the real images the build links for them.

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "components/zucc/disassembler.h"
#include "components/zucc/image_types.h"
#include "components/zucc/test/patch_writer.h"

namespace zucc::test {

// Every reference of `type` found in [lower, upper), the upper bound cut to
// the image.
inline std::vector<Reference> ReadReferences(Disassembler& disassembler,
                                             size_t type, ImageOffset lower = 0,
                                             ImageOffset upper = 0xFFFFFFF0) {
  upper = std::min<ImageOffset>(upper,
                                static_cast<ImageOffset>(disassembler.size()));
  auto reader = disassembler.MakeReferenceTypes()[type].MakeReader(
      disassembler, lower, upper);
  std::vector<Reference> refs;
  while (auto ref = reader->Next()) refs.push_back(*ref);
  return refs;
}

#ifdef ZUCC_TESTDATA_DIR
// An image from the build's test data folder; empty when the build had no
// compiler to make it.
inline Bytes ReadTestFile(const std::string& name) {
  std::ifstream in(std::string(ZUCC_TESTDATA_DIR) + "/" + name,
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
#endif

}  // namespace zucc::test

#endif  // COMPONENTS_ZUCC_TEST_DISASSEMBLER_TEST_UTIL_H_
