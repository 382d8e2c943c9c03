#ifndef COMPONENTS_ZUCC_ZUCC_INTEGRATION_H_
#define COMPONENTS_ZUCC_ZUCC_INTEGRATION_H_

// Applying a zucc patch to open files: the patch and the old file are
// mapped read-only and the new image is written straight into a mapping of
// the new file, which stays marked for deletion until it has been verified.
// Paging errors on the mappings become statuses.

#include <functional>

#include "base/files/file.h"
#include "components/zucc/byte_view.h"
#include "components/zucc/zucc_apply.h"

namespace zucc {

// Takes over the three files and closes them before it returns. Unless
// `always_keep` is set, a failure leaves no new file once the caller's own
// handles to it are closed.
ZuccStatus ApplyZuccFiles(base::File old_file, base::File patch_file,
                          base::File new_file, bool always_keep);

// Test support: called with the mapped images right before the patch is
// applied, inside the paging-error guard. Null removes it.
using BeforeApplyHookForTesting =
    std::function<void(ByteView old_image, MutableByteView new_image)>;
void SetBeforeApplyHookForTesting(BeforeApplyHookForTesting hook);

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_ZUCC_INTEGRATION_H_
