#ifndef COMPONENTS_UPDATE_CLIENT_PIPELINE_H_
#define COMPONENTS_UPDATE_CLIENT_PIPELINE_H_

// Turns an app's record of the update response into a runnable chain of
// pipelines (download, patch, xz, install, run), each the fallback of the
// one before it. The component starts the chain and hears its outcome as
// one error triple, all zero on success; it may cancel the chain at any
// time. Everything runs on the component's sequence.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/values.h"
#include "components/update_client/action_handler.h"
#include "components/update_client/crx_installer.h"
#include "components/update_client/protocol_parser.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

class Configurator;
class CrxCache;

// Shared between a pipeline and its running operation. Used on one
// sequence; the count is atomic only so that owners may let go elsewhere.
class Cancellation {
 public:
  Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Sets the flag, then runs the stored closure.
  void Cancel();
  // Runs `callback` at once when already cancelled, else stores it in
  // place of the previous one (which is dropped unrun).
  void OnCancel(base::OnceClosure callback);
  // Drops the stored closure unrun.
  void Clear();
  bool IsCancelled() const { return cancelled_; }

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~Cancellation();

  mutable base::AtomicRefCount ref_count_;
  bool cancelled_ = false;
  base::OnceClosure cancel_;
};

// The file an operation produced, or its error.
using OperationResult = std::variant<base::FilePath, CategorizedError>;

// One step of a pipeline: given its input file and a completion, starts and
// returns a closure that asks it to stop. The completion is posted once.
using Operation = base::OnceCallback<base::OnceClosure(
    const base::FilePath& input,
    base::OnceCallback<void(const OperationResult&)> completion)>;

// Starts a chain: given the final callback, which receives the chain's
// outcome once, returns the chain's cancel closure.
using PipelineStartCallback = base::OnceCallback<base::OnceClosure(
    base::OnceCallback<void(const CategorizedError&)> final_callback)>;

// What MakePipeline answers: a chain to start, or an error triple (all
// zero when the server had no update).
using PipelineResult = std::variant<PipelineStartCallback, CategorizedError>;

// The component's callbacks that the operations report through.
using PipelineStateCallback = base::RepeatingCallback<void(int32_t state)>;
using PipelineEventCallback = base::RepeatingCallback<void(base::ValueDict)>;
using DownloadProgressCallback =
    base::RepeatingCallback<void(int64_t downloaded, int64_t total)>;
using InstallProgressCallback = base::RepeatingCallback<void(int32_t percent)>;
using InstallerResultCallback =
    base::RepeatingCallback<void(const InstallerResult& result)>;
// Free bytes of the volume holding a folder; -1 when unknown.
using AvailableSpaceCallback =
    base::RepeatingCallback<int64_t(const base::FilePath& folder)>;

// Builds the chain for `app` and posts `callback` with it (or with an
// error triple) to the current sequence.
void MakePipeline(
    base::RefPtr<Configurator> config,
    AvailableSpaceCallback get_available_space, bool is_foreground,
    const std::string& session_id, base::RefPtr<CrxCache> crx_cache,
    int32_t crx_format, const std::string& app_id,
    const std::vector<uint8_t>& pk_hash, const std::string& install_data_index,
    base::RefPtr<CrxInstaller> installer, PipelineStateCallback state_callback,
    PipelineEventCallback event_callback,
    DownloadProgressCallback download_progress_callback,
    InstallProgressCallback install_progress_callback,
    InstallerResultCallback installer_result_callback,
    base::RefPtr<ActionHandler> action_handler, const UpdateResponse::App& app,
    base::OnceCallback<void(PipelineResult)> callback);

// "eventtype" and "eventresult" (1 for category kNone), then "errorcat",
// "errorcode" and "extracode1", each only when not 0.
base::ValueDict MakeOperationEvent(const CategorizedError& error,
                                   int32_t event_type);
base::ValueDict MakeOperationResultEvent(const OperationResult& result,
                                         int32_t event_type);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PIPELINE_H_
