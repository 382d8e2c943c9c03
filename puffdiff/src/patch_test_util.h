#ifndef PUFFDIFF_SRC_PATCH_TEST_UTIL_H_
#define PUFFDIFF_SRC_PATCH_TEST_UTIL_H_

// The test-only puffdiff patch writer: a zucc patch between two puffed
// views (from the zucc test writer), Brotli-compressed, behind the magic
// and the header.

#include <string>
#include <vector>

#include "puffdiff/src/test_util.h"

namespace puffdiff::test {

Bytes BrotliEncode(const Bytes& data);

// Magic, big-endian header size, `header` (a serialised header message),
// then `inner`.
Bytes WritePuffdiffPatch(const std::string& header, const Bytes& inner);

// The puffed view of a layout's file.
Bytes PuffedView(const Layout& layout);

// A patch from `old_layout` to `new_layout`: a zucc patch that copies the
// common prefix of the two puffed views and carries the rest.
Bytes MakePatch(const Layout& old_layout, const Layout& new_layout);

// Files of two deflate streams (one at odd bit offsets), and an edited
// version of it.
Layout OldLayout(size_t text_size = 60000);
Layout NewLayout(size_t text_size = 60000);

// Small patches that all apply to `PatchFixtureOldFile()`.
Bytes PatchFixtureOldFile();
std::vector<Bytes> PatchFixtures();

}  // namespace puffdiff::test

#endif  // PUFFDIFF_SRC_PATCH_TEST_UTIL_H_
