#ifndef COMPONENTS_UPDATE_CLIENT_OP_INSTALL_H_
#define COMPONENTS_UPDATE_CLIENT_OP_INSTALL_H_

// The "crx3" operation verifies and unzips its package, puts it into the
// CRX cache only once it verified (a package that fails is deleted, never
// cached), and has the app's installer install from the unzipped files;
// the installer is reached only through a package that verified.
// `input_hash_checked` says the operation before checked that the input has
// `expected_hash`, which the cache then takes instead of reading the file. It
// passes its input on. The "run" operation runs an action file that the
// installer installed; it never fails its pipeline. Neither can be cancelled.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/values.h"
#include "components/update_client/action_handler.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_installer.h"
#include "components/update_client/pipeline.h"
#include "components/update_client/unzipper.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

base::OnceClosure InstallOperation(
    base::RefPtr<CrxCache> crx_cache, std::unique_ptr<Unzipper> unzipper,
    int32_t crx_format, const std::string& app_id,
    const std::string& product_id, const std::string& expected_hash,
    const std::vector<uint8_t>& pk_hash, base::RefPtr<CrxInstaller> installer,
    std::unique_ptr<InstallerParams> install_params, bool foreground,
    bool input_hash_checked,
    base::RepeatingCallback<void(base::ValueDict)> event_callback,
    base::RepeatingCallback<void(int32_t)> state_callback,
    base::RepeatingCallback<void(int32_t)> install_progress_callback,
    InstallerResultCallback installer_result_callback,
    const base::FilePath& input,
    base::OnceCallback<void(const OperationResult&)> callback);

base::OnceClosure RunAction(
    base::RefPtr<ActionHandler> action_handler,
    base::RefPtr<CrxInstaller> installer, const std::string& path,
    const std::string& session_id,
    base::RepeatingCallback<void(base::ValueDict)> event_callback,
    base::RepeatingCallback<void(int32_t)> state_callback,
    const base::FilePath& input,
    base::OnceCallback<void(const OperationResult&)> callback);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_OP_INSTALL_H_
