#include "updater/patcher.h"

#include <utility>

#include "components/zucc/zucc_integration.h"
#include "puffdiff/src/puffpatch.h"

namespace updater {

OutOfProcessPatcher::OutOfProcessPatcher(UpdaterScope scope) : scope_(scope) {}

OutOfProcessPatcher::~OutOfProcessPatcher() = default;

void OutOfProcessPatcher::ApplyPuffdiff(base::File old_file,
                                        base::File patch_file,
                                        base::File output_file,
                                        PatchCompleteCallback callback) const {
  const int32_t status = puffdiff::ApplyPuffPatch(
      std::move(old_file), std::move(patch_file), std::move(output_file));
  std::move(callback).Run(static_cast<int32_t>(status));
}

void OutOfProcessPatcher::ApplyZucc(base::File old_file, base::File patch_file,
                                    base::File output_file,
                                    PatchCompleteCallback callback) const {
  const zucc::ZuccStatus status =
      zucc::ApplyZuccFiles(std::move(old_file), std::move(patch_file),
                           std::move(output_file), /*always_keep=*/false);
  std::move(callback).Run(static_cast<int32_t>(status));
}

OutOfProcessPatcherFactory::OutOfProcessPatcherFactory(UpdaterScope scope)
    : scope_(scope) {}

OutOfProcessPatcherFactory::~OutOfProcessPatcherFactory() = default;

base::RefPtr<update_client::Patcher> OutOfProcessPatcherFactory::Create()
    const {
  return base::MakeRefCounted<OutOfProcessPatcher>(scope_);
}

}  // namespace updater
