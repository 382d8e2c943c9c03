#include "components/services/patch/file_patcher_impl.h"

#include <utility>

#include "components/zucc/zucc_integration.h"
#include "puffdiff/src/puffpatch.h"

namespace patch {

FilePatcherImpl::FilePatcherImpl() = default;

FilePatcherImpl::~FilePatcherImpl() = default;

void FilePatcherImpl::PuffPatch(base::File input_file, base::File patch_file,
                                base::File output_file, PatchCallback reply) {
  const puffdiff::PuffdiffStatus status = puffdiff::ApplyPuffPatch(
      std::move(input_file), std::move(patch_file), std::move(output_file));
  std::move(reply).Run(static_cast<int32_t>(status));
}

void FilePatcherImpl::ZuccApply(base::File input_file, base::File patch_file,
                                base::File output_file, PatchCallback reply) {
  // The applier marks the output for deletion only once it maps it; a
  // patch or old file it cannot read fails earlier and would leave an
  // empty output behind. Marked here, only a verified output is kept (an
  // output opened without delete access cannot be marked, and stays).
  output_file.MarkDeleteOnClose(true);
  const zucc::ZuccStatus status =
      zucc::ApplyZuccFiles(std::move(input_file), std::move(patch_file),
                           std::move(output_file), /*always_keep=*/false);
  std::move(reply).Run(static_cast<int32_t>(status));
}

}  // namespace patch
