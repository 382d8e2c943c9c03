/*
 * Sets the writer's private replace-file callback directly, moving the given callback into it.
 */
#include "base/test/important_file_writer_peer.h"

#include <utility>

namespace base {

void ImportantFileWriterPeer::SetReplaceFileCallback(
    ImportantFileWriter& writer, ReplaceFileCallback replace_file) {
  writer.replace_file_callback_ = std::move(replace_file);
}

}  // namespace base
