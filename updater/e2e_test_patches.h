#ifndef UPDATER_E2E_TEST_PATCHES_H_
#define UPDATER_E2E_TEST_PATCHES_H_

// Patches between two of the local test update server's packages, which the
// end-to-end tests write where the server reads its patch files.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "components/zucc/test/patch_writer.h"
#include "puffdiff/src/patch_test_util.h"
#include "puffdiff/src/test_util.h"

namespace updater::test {

// A zucc patch from `from` to `to`: copies over their common length, raw
// deltas where they differ, the rest as extra data.
inline std::vector<uint8_t> MakeZuccPatch(const std::vector<uint8_t>& from,
                                          const std::vector<uint8_t>& to) {
  const auto common =
      static_cast<zucc::ImageOffset>(std::min(from.size(), to.size()));
  return zucc::test::WritePatch(zucc::test::MakeRawPatch(
      zucc::ByteView(from.data(), from.size()),
      zucc::ByteView(to.data(), to.size()), {{0, 0, common}}));
}

// A puffdiff patch between the two packages taken as plain bytes.
inline std::vector<uint8_t> MakePuffPatch(const std::vector<uint8_t>& from,
                                          const std::vector<uint8_t>& to) {
  return puffdiff::test::MakePatch(
      puffdiff::test::LayoutBuilder().RawBytes(from).Build(),
      puffdiff::test::LayoutBuilder().RawBytes(to).Build());
}

}  // namespace updater::test

#endif  // UPDATER_E2E_TEST_PATCHES_H_
