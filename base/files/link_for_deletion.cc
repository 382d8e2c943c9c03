// Alone in its file so that a test program can tell links its own way at
// link time (see file_operations.h).

#include "base/files/file_operations.h"
#include "base/files/file_util.h"

namespace base {

bool IsLinkForDeletion(const FilePath& path) { return IsLink(path); }

}  // namespace base
