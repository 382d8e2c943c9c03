#ifndef COMPONENTS_UPDATE_CLIENT_OP_XZ_H_
#define COMPONENTS_UPDATE_CLIENT_OP_XZ_H_

// The "xz" operation: decodes its input into "decoded_xz" next to it,
// deletes the input in every case and the output on failure.

#include <memory>

#include "base/functional/callback.h"
#include "base/values.h"
#include "components/update_client/pipeline.h"
#include "components/update_client/unzipper.h"

namespace update_client {

base::OnceClosure XzOperation(
    std::unique_ptr<Unzipper> unzipper,
    base::RepeatingCallback<void(base::ValueDict)> event_callback,
    base::RepeatingCallback<void(int32_t)> state_callback, bool foreground,
    const base::FilePath& input,
    base::OnceCallback<void(const OperationResult&)> callback);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_OP_XZ_H_
