#ifndef COMPONENTS_UPDATE_CLIENT_OP_PATCH_H_
#define COMPONENTS_UPDATE_CLIENT_OP_PATCH_H_

// The "puff" and "zucc" operations: apply the patch that is their input to
// the CRX cached under `previous_hash` and pass on "delta_patch_out" in the
// patch's folder, but only when its SHA-256 is `output_hash`. The patch is
// always deleted; the output survives only a verified success. Neither can
// be cancelled.

#include <cstdint>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/values.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/patcher.h"
#include "components/update_client/pipeline.h"

namespace update_client {

base::OnceClosure PuffOperation(
    base::RefPtr<CrxCache> crx_cache, base::RefPtr<Patcher> patcher,
    base::RepeatingCallback<void(base::ValueDict)> event_callback,
    base::RepeatingCallback<void(int32_t)> state_callback,
    const std::string& previous_hash, const std::string& output_hash,
    bool foreground, const base::FilePath& input,
    base::OnceCallback<void(const OperationResult&)> callback);

base::OnceClosure ZuccOperation(
    base::RefPtr<CrxCache> crx_cache, base::RefPtr<Patcher> patcher,
    base::RepeatingCallback<void(base::ValueDict)> event_callback,
    base::RepeatingCallback<void(int32_t)> state_callback,
    const std::string& previous_hash, const std::string& output_hash,
    bool foreground, const base::FilePath& input,
    base::OnceCallback<void(const OperationResult&)> callback);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_OP_PATCH_H_
