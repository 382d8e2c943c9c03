/*
 * Turns one app of an update response into a chain of install pipelines and runs it. MakePipeline
 * posts a PipelineResult: either an error for a "noupdate" or failed record, or a closure that
 * starts the first pipeline when given a final callback and returns a cancel closure. Each
 * pipeline runs its operations in order, feeding each operation's output path to the next. When an
 * operation fails, the pipeline hands its final callback to its fallback, so the first pipeline
 * that succeeds ends the chain. A Cancellation per pipeline holds the cancel closure of whatever
 * is running, and every operation event is tagged with the pipeline's id.
 */
#include "components/update_client/pipeline.h"

#include <deque>
#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/op_download.h"
#include "components/update_client/op_install.h"
#include "components/update_client/op_patch.h"
#include "components/update_client/op_xz.h"
#include "components/update_client/patcher.h"
#include "components/update_client/protocol_definition.h"
#include "components/update_client/unzipper.h"

namespace update_client {

Cancellation::Cancellation() = default;
Cancellation::~Cancellation() = default;

// The flag is set first, so later OnCancel calls run their closure at once; moving the closure out
// makes a second Cancel run nothing.
void Cancellation::Cancel() {
  cancelled_ = true;
  if (base::OnceClosure cancel = std::move(cancel_)) std::move(cancel).Run();
}

// Only one closure is kept: a later call replaces the earlier one without running it. After
// Cancel, the closure runs right away instead, and a null one is ignored.
void Cancellation::OnCancel(base::OnceClosure callback) {
  if (cancelled_) {
    if (callback) std::move(callback).Run();
    return;
  }
  cancel_ = std::move(callback);
}

// Drops the closure without running it; the cancelled flag is kept.
void Cancellation::Clear() { cancel_.Reset(); }

namespace {

// Reported when a pipeline or an app record has nothing to run.
CategorizedError InputMissing() {
  return CategorizedError{
      ErrorCategory::kUpdateCheck,
      static_cast<int32_t>(ProtocolError::OPERATION_INPUT_MISSING), 0};
}

// A chain of pipelines, each the fallback of the one before it.
class Pipeline {
 public:
  using FinalCallback = base::OnceCallback<void(const CategorizedError&)>;

  // `fallback` is null for the last pipeline; each pipeline keeps its fallback alive, so the first
  // one owns the whole chain.
  Pipeline(std::deque<Operation> operations, base::RefPtr<Pipeline> fallback)
      : operations_(std::move(operations)),
        fallback_(std::move(fallback)),
        cancellation_(base::MakeRefCounted<Cancellation>()) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // The returned closure holds only the Cancellation, so it can still be run after the pipeline is
  // gone. The first operation receives an empty path as its input.
  base::OnceClosure Start(FinalCallback final_callback) {
    CHECK(!started_) << "a pipeline starts once";
    started_ = true;
    final_callback_ = std::move(final_callback);
    RunNext(base::FilePath());
    return base::BindOnce(
        [](base::RefPtr<Cancellation> cancellation) { cancellation->Cancel(); },
        cancellation_);
  }

 private:
  ~Pipeline() = default;

  // `input` is the previous operation's output path. Each bound callback holds a reference to the
  // pipeline, which keeps the pipeline alive while an operation runs.
  void RunNext(const base::FilePath& input) {
    if (operations_.empty()) {
      // A pipeline without operations installs nothing: it fails, so that
      // the next one is tried.
      base::GetCurrentSequencedTaskRunner()->PostTask(
          FROM_HERE, base::BindOnce(
                         [](base::RefPtr<Pipeline> self) {
                           // Runs from the posted task, never inside Start or RunNext.
                           self->OnOperationDone(InputMissing());
                         },
                         base::RefPtr<Pipeline>(this)));
      return;
    }
    // Each operation is a once-callback, so it is moved out of the queue and removed before it
    // runs.
    Operation operation = std::move(operations_.front());
    operations_.pop_front();
    // The closure the operation returns is its cancel step; if Cancel already ran, that closure
    // runs at once.
    cancellation_->OnCancel(std::move(operation).Run(
        input,
        base::BindOnce(
            [](base::RefPtr<Pipeline> self, const OperationResult& result) {
              self->OnOperationDone(result);
            },
            base::RefPtr<Pipeline>(this))));
  }

  void OnOperationDone(const OperationResult& result) {
    // The finished operation's cancel closure is no longer needed.
    cancellation_->Clear();
    if (const auto* error = std::get_if<CategorizedError>(&result)) {
      // A cancelled pipeline reports its error instead of trying the fallback. The fallback takes
      // over the final callback, and its cancel closure is registered here, so a later Cancel
      // through Start's closure reaches it.
      if (fallback_ && !cancellation_->IsCancelled()) {
        cancellation_->OnCancel(fallback_->Start(std::move(final_callback_)));
        return;
      }
      std::move(final_callback_).Run(*error);
      return;
    }
    // Completion wins over cancellation: when the last operation succeeds, success is reported
    // even if Cancel ran in the meantime.
    if (operations_.empty()) {
      std::move(final_callback_).Run(CategorizedError());
      return;
    }
    // A Cancel between two operations stops the pipeline without starting the next operation or
    // trying a fallback.
    if (cancellation_->IsCancelled()) {
      std::move(final_callback_)
          .Run(CategorizedError{
              ErrorCategory::kService,
              static_cast<int32_t>(ServiceError::OPERATION_CANCELLED), 0});
      return;
    }
    // A result that is not an error is a path, which becomes the next operation's input.
    RunNext(std::get<base::FilePath>(result));
  }

  mutable base::AtomicRefCount ref_count_;
  std::deque<Operation> operations_;
  const base::RefPtr<Pipeline> fallback_;
  const base::RefPtr<Cancellation> cancellation_;
  FinalCallback final_callback_;
  // Guards the CHECK in Start.
  bool started_ = false;
};

// Looks the pipeline's CRX up in the cache, or answers "not found" when the
// pipeline has no "crx3" operation.
using CacheCheck =
    base::RepeatingCallback<void(base::OnceCallback<void(const CacheResult&)>)>;

// Builds an operation that fails at once: the event for `event_type` is reported synchronously,
// the error is posted, and there is nothing to cancel.
Operation FailingOperation(PipelineEventCallback event_callback,
                           CategorizedError error, int32_t event_type) {
  return base::BindOnce(
      [](PipelineEventCallback event_callback, CategorizedError error,
         int32_t event_type, const base::FilePath&,
         base::OnceCallback<void(const OperationResult&)> callback)
          -> base::OnceClosure {
        event_callback.Run(MakeOperationEvent(error, event_type));
        base::GetCurrentSequencedTaskRunner()->PostTask(
            FROM_HERE, base::BindOnce(std::move(callback), error));
        return base::DoNothing();
      },
      std::move(event_callback), error, event_type);
}

// Runs `operation` only when the pipeline's CRX is not cached; a cached CRX
// is passed on instead.
Operation Skippable(CacheCheck cache_check, Operation operation) {
  // Each run gets its own Cancellation, so a cancel that arrives before the cache answers is kept
  // and applied right after the operation starts. When the cache has the file, its path becomes
  // this step's output and `operation` is never run.
  return base::BindOnce(
      [](CacheCheck cache_check, Operation operation,
         const base::FilePath& input,
         base::OnceCallback<void(const OperationResult&)> callback)
          -> base::OnceClosure {
        auto cancellation = base::MakeRefCounted<Cancellation>();
        cache_check.Run(base::BindOnce(
            [](Operation operation, base::FilePath input,
               base::OnceCallback<void(const OperationResult&)> callback,
               base::RefPtr<Cancellation> cancellation,
               const CacheResult& cached) {
              if (const auto* path = std::get_if<base::FilePath>(&cached)) {
                std::move(callback).Run(*path);
                return;
              }
              cancellation->OnCancel(
                  std::move(operation).Run(input, std::move(callback)));
            },
            std::move(operation), input, std::move(callback), cancellation));
        return base::BindOnce(
            [](base::RefPtr<Cancellation> cancellation) {
              cancellation->Cancel();
            },
            cancellation);
      },
      std::move(cache_check), std::move(operation));
}

// Values shared by every operation of every pipeline of one app; MakePipeline fills in
// install_data from the response's data entries.
struct PipelineValues {
  base::RefPtr<Configurator> config;
  AvailableSpaceCallback get_available_space;
  bool is_foreground = false;
  std::string session_id;
  base::RefPtr<CrxCache> crx_cache;
  int32_t crx_format = 0;
  std::string app_id;
  std::vector<uint8_t> pk_hash;
  std::string install_data;
  base::RefPtr<CrxInstaller> installer;
  PipelineStateCallback state_callback;
  DownloadProgressCallback download_progress_callback;
  InstallProgressCallback install_progress_callback;
  InstallerResultCallback installer_result_callback;
  base::RefPtr<ActionHandler> action_handler;
};

// The operations of one pipeline of the response, or a single failing one.
std::deque<Operation> MakeOperations(const PipelineValues& v,
                                     const UpdateResponse::Pipeline& pipeline,
                                     PipelineEventCallback event_callback) {
  // Without a crx3 operation nothing can be found in the cache, so every skippable step runs; the
  // "not found" answer is posted to stay asynchronous.
  CacheCheck cache_check = base::BindRepeating(
      [](base::OnceCallback<void(const CacheResult&)> callback) {
        base::GetCurrentSequencedTaskRunner()->PostTask(
            FROM_HERE,
            base::BindOnce(std::move(callback),
                           CacheResult(UnpackerError::kCacheEntryNotFound)));
      });
  for (const UpdateResponse::Operation& op : pipeline.operations) {
    // Only the first crx3 operation's input hash is used. When the CRX it installs is already
    // cached, each download, patch and xz step of this pipeline is skipped and passes the cached
    // path on. For download, xz, crx3 with the CRX cached, the download and xz steps both yield
    // the cached file.
    if (op.type == "crx3") {
      cache_check = base::BindRepeating(
          [](base::RefPtr<CrxCache> cache, std::string hash,
             base::OnceCallback<void(const CacheResult&)> callback) {
            cache->GetByHash(hash, std::move(callback));
          },
          v.crx_cache, op.sha256_in);
      break;
    }
  }

  std::deque<Operation> operations;
  // Any invalid operation throws away the operations built so far: the pipeline becomes one
  // failing operation that reports the given event type.
  auto fail = [&](int32_t event_type, ProtocolError code) {
    std::deque<Operation> failing;
    failing.push_back(
        FailingOperation(event_callback,
                         CategorizedError{ErrorCategory::kUpdateCheck,
                                          static_cast<int32_t>(code), 0},
                         event_type));
    return failing;
  };
  // The hash the latest operation checked its output against: downloads
  // and patches check theirs, an xz decoding does not.
  std::string checked_output;
  for (const UpdateResponse::Operation& op : pipeline.operations) {
    if (op.type == "download") {
      // A download needs at least one URL, a positive size and an output hash.
      if (op.urls.empty() || op.size <= 0 || op.sha256_out.empty()) {
        return fail(14, ProtocolError::OPERATION_INPUT_MISSING);
      }
      checked_output = op.sha256_out;
      operations.push_back(Skippable(
          cache_check,
          base::BindOnce(&DownloadOperation, v.config, v.app_id,
                         v.get_available_space, v.is_foreground, op.urls,
                         op.size, op.sha256_out, event_callback,
                         v.state_callback, v.download_progress_callback)));
    } else if (op.type == "puff" || op.type == "zucc") {
      // Both patch kinds need the previous file's hash and the expected output hash; one patcher
      // is made per operation.
      const bool puff = op.type == "puff";
      if (op.sha256_previous.empty() || op.sha256_out.empty()) {
        return fail(puff ? kEventPuff : kEventZucc,
                    ProtocolError::OPERATION_INPUT_MISSING);
      }
      checked_output = op.sha256_out;
      base::RefPtr<PatcherFactory> patchers = v.config->GetPatcherFactory();
      operations.push_back(Skippable(
          cache_check,
          base::BindOnce(puff ? &PuffOperation : &ZuccOperation, v.crx_cache,
                         patchers->Create(), event_callback, v.state_callback,
                         op.sha256_previous, op.sha256_out, v.is_foreground)));
    } else if (op.type == "xz") {
      // The xz output is not hash-checked, so a crx3 step after it cannot rely on a checked input.
      checked_output.clear();
      operations.push_back(Skippable(
          cache_check,
          base::BindOnce(&XzOperation, v.config->GetUnzipperFactory()->Create(),
                         event_callback, v.state_callback, v.is_foreground)));
    } else if (op.type == "crx3") {
      // The input hash is also the cache key.
      if (op.sha256_in.empty()) {
        return fail(63, ProtocolError::OPERATION_INPUT_MISSING);
      }
      std::unique_ptr<InstallerParams> params;
      // Installer params are made only when the operation names a path; they carry its arguments
      // and the app's install data.
      if (!op.path.empty()) {
        params = std::make_unique<InstallerParams>(
            InstallerParams{op.path, op.arguments, v.install_data});
      }
      // The bool argument is true only when the latest download or patch, with no xz after it,
      // checked an output hash equal to this input hash. A download with sha256_out "h" followed
      // by crx3 with sha256_in "h" gives true; download, xz, crx3 gives false because xz cleared
      // the hash.
      operations.push_back(base::BindOnce(
          &InstallOperation, v.crx_cache,
          v.config->GetUnzipperFactory()->Create(), v.crx_format, v.app_id,
          v.config->GetProdId(), op.sha256_in, v.pk_hash, v.installer,
          std::move(params), v.is_foreground, checked_output == op.sha256_in,
          event_callback, v.state_callback, v.install_progress_callback,
          v.installer_result_callback));
    } else if (op.type == "run") {
      // A run operation needs a path.
      if (op.path.empty()) {
        return fail(42, ProtocolError::OPERATION_INPUT_MISSING);
      }
      operations.push_back(base::BindOnce(&RunAction, v.action_handler,
                                          v.installer, op.path, v.session_id,
                                          event_callback, v.state_callback));
    } else {
      VLOG(2) << "Unrecognized operation '" << op.type
              << "', skipping pipeline.";
      // A single unknown type fails the whole pipeline, so the fallback is tried.
      return fail(kEventUnknownOperation, ProtocolError::UNKNOWN_OPERATION);
    }
  }
  return operations;
}

}  // namespace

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
    base::OnceCallback<void(PipelineResult)> callback) {
  PipelineResult result;
  // "noupdate" counts as success with nothing to run; any status other than "ok" is an
  // update-check error with code 0.
  if (app.status == "noupdate") {
    result = CategorizedError();
  } else if (app.status != "ok") {
    result = CategorizedError{ErrorCategory::kUpdateCheck, 0, 0};
  } else {
    PipelineValues values{config,
                          get_available_space,
                          is_foreground,
                          session_id,
                          crx_cache,
                          crx_format,
                          app_id,
                          pk_hash,
                          std::string(),
                          installer,
                          state_callback,
                          download_progress_callback,
                          install_progress_callback,
                          installer_result_callback,
                          action_handler};
    // The first data entry whose index matches supplies the install data; with an empty index none
    // is looked up.
    if (!install_data_index.empty()) {
      for (const UpdateResponse::Data& data : app.data) {
        if (data.index == install_data_index) {
          values.install_data = data.text;
          break;
        }
      }
    }
    base::RefPtr<Pipeline> chain;
    // Built from the last pipeline to the first, so each gets the one after it as its fallback.
    // For pipelines P1, P2, P3: P3 is made without a fallback, then P2 over P3, then P1 over P2,
    // and `chain` ends as P1.
    for (auto it = app.pipelines.rbegin(); it != app.pipelines.rend(); ++it) {
      // Each pipeline wraps the event callback so that every event it reports carries its
      // pipeline_id.
      PipelineEventCallback pipeline_events = base::BindRepeating(
          [](PipelineEventCallback events, std::string pipeline_id,
             base::ValueDict event) {
            event.SetStringView("pipeline_id", pipeline_id);
            events.Run(std::move(event));
          },
          event_callback, it->pipeline_id);
      chain = base::MakeRefCounted<Pipeline>(
          MakeOperations(values, *it, pipeline_events), chain);
    }
    // The closure keeps the chain alive until it is run.
    result = base::BindOnce(
        [](base::RefPtr<Pipeline> chain,
           base::OnceCallback<void(const CategorizedError&)> final_callback)
            -> base::OnceClosure {
          if (!chain) {
            // An "ok" record without pipelines has nothing to install.
            base::GetCurrentSequencedTaskRunner()->PostTask(
                FROM_HERE,
                base::BindOnce(std::move(final_callback), InputMissing()));
            return base::DoNothing();
          }
          return chain->Start(std::move(final_callback));
        },
        chain);
  }
  // The result is always posted, never delivered inside MakePipeline.
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), std::move(result)));
}

base::ValueDict MakeOperationEvent(const CategorizedError& error,
                                   int32_t event_type) {
  base::ValueDict event;
  event.SetInt("eventtype", event_type);
  // Success is judged by the category alone; errorcat is added only for a real category, and
  // errorcode and extracode1 only when nonzero. For an error with a category, code 2 and extra 0,
  // the event has an error eventresult, errorcat, errorcode 2 and no extracode1.
  event.SetInt("eventresult", error.category == ErrorCategory::kNone
                                  ? kEventResultSuccess
                                  : kEventResultError);
  if (error.category != ErrorCategory::kNone) {
    event.SetInt("errorcat", static_cast<int32_t>(error.category));
  }
  if (error.code != 0) event.SetInt("errorcode", error.code);
  if (error.extra != 0) event.SetInt("extracode1", error.extra);
  return event;
}

base::ValueDict MakeOperationResultEvent(const OperationResult& result,
                                         int32_t event_type) {
  // A path result reads as success.
  const CategorizedError* error = std::get_if<CategorizedError>(&result);
  return MakeOperationEvent(error ? *error : CategorizedError(), event_type);
}

}  // namespace update_client
