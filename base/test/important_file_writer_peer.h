#ifndef BASE_TEST_IMPORTANT_FILE_WRITER_PEER_H_
#define BASE_TEST_IMPORTANT_FILE_WRITER_PEER_H_

#include "base/files/important_file_writer.h"

namespace base {

class ImportantFileWriterPeer {
 public:
  // `writer`'s later writes replace the target through `replace_file`.
  static void SetReplaceFileCallback(ImportantFileWriter& writer,
                                     ReplaceFileCallback replace_file);
};

}  // namespace base

#endif  // BASE_TEST_IMPORTANT_FILE_WRITER_PEER_H_
