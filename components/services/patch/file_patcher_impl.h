#ifndef COMPONENTS_SERVICES_PATCH_FILE_PATCHER_IMPL_H_
#define COMPONENTS_SERVICES_PATCH_FILE_PATCHER_IMPL_H_

// The service object of the patch worker: applies one puffdiff or zucc
// patch to open files and answers the applier's status unchanged. It
// opens no path of its own. The worker derives from it to learn when its
// client is gone; the applier runs on the calling sequence and blocks it
// for the whole patch.

#include <cstdint>

#include "base/files/file.h"
#include "base/functional/callback.h"

namespace patch {

class FilePatcherImpl {
 public:
  // A puffdiff status (1 is success) or a zucc status (0 is success).
  using PatchCallback = base::OnceCallback<void(int32_t)>;

  FilePatcherImpl();
  FilePatcherImpl(const FilePatcherImpl&) = delete;
  FilePatcherImpl& operator=(const FilePatcherImpl&) = delete;
  virtual ~FilePatcherImpl();

  // Takes the three files; the reply runs once, before this returns. A
  // failed apply may leave a partial output, which its status marks.
  virtual void PuffPatch(base::File input_file, base::File patch_file,
                         base::File output_file, PatchCallback reply);
  // Takes the three files; the reply runs once, before this returns. A
  // failed apply keeps no output once the caller's own handles close (the
  // output must be open with delete access for that).
  virtual void ZuccApply(base::File input_file, base::File patch_file,
                         base::File output_file, PatchCallback reply);
};

}  // namespace patch

#endif  // COMPONENTS_SERVICES_PATCH_FILE_PATCHER_IMPL_H_
