/*
 * Runs the install step of an update pipeline as a chain of callbacks that pass one heap-owned
 * InstallJob along. Unpack verifies and unzips the input on a pool sequence. Keep then puts a
 * verified package into the CRX cache, while Discard deletes or evicts one that failed. Install
 * hands the unzipped files to the CrxInstaller on the pool, and InstallComplete reports the
 * outcome, with results posted back to `home`, the sequence InstallOperation ran on. RunAction
 * separately runs an installed action file through an ActionHandler, emits one event and passes
 * its input on unchanged.
 */
#include "components/update_client/op_install.h"

#include <utility>

#include "base/files/file_operations.h"
#include "base/functional/bind.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "components/update_client/component_unpacker.h"
#include "components/update_client/protocol_definition.h"
#include "components/update_client/task_traits.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

// Handed to `state_callback` as soon as InstallOperation is called, before any work is posted;
// RunAction reports kStateRunningAction the same way.
constexpr int32_t kStateUpdating = 6;
constexpr int32_t kStateRunningAction = 10;

using EventCallback = base::RepeatingCallback<void(base::ValueDict)>;
using ResultCallback = InstallerResultCallback;

// What the steps of the operation carry along.
struct InstallJob {
  base::RefPtr<CrxCache> crx_cache;
  std::string expected_hash;
  // The step before checked that the input has `expected_hash`.
  bool input_hash_checked = false;
  // Moved out in Unpack and given to the Unpacker, so it is null in every later step.
  std::unique_ptr<Unzipper> unzipper;
  int32_t crx_format = 0;
  std::string app_id;
  std::string product_id;
  std::vector<uint8_t> pk_hash;
  base::RefPtr<CrxInstaller> installer;
  // Moved out in Install just before the installer runs, so it can be handed over only once.
  std::unique_ptr<InstallerParams> install_params;
  bool foreground = false;
  EventCallback event_callback;
  base::RepeatingCallback<void(int32_t)> install_progress_callback;
  ResultCallback installer_result_callback;
  base::FilePath input;
  // Run from InstallComplete, after the installer result has been posted, with either `input` or
  // the error.
  base::OnceCallback<void(const OperationResult&)> callback;
  // The sequence InstallOperation was called on; installer progress, the installer result and the
  // pipeline result are all posted back here.
  base::RefPtr<base::SequencedTaskRunner> home;
};

// Reports one crx3 event, then posts the installer result and the pipeline result to `home` in
// that order, so the installer result callback runs first on that sequence.
void InstallComplete(std::unique_ptr<InstallJob> job,
                     const InstallerResult& result) {
  const CategorizedError& error = result.result;
  const bool failed = error.category != ErrorCategory::kNone;
  // A success event carries a default CategorizedError, so a result with category kNone but a
  // nonzero code is reported as plain success.
  job->event_callback.Run(
      MakeOperationEvent(failed ? error : CategorizedError(), kEventCrx3));
  job->home->PostTask(FROM_HERE,
                      base::BindOnce(job->installer_result_callback, result));
  // Starts as the input path so the next operation sees the same package, and is replaced by the
  // error when the install failed.
  OperationResult outcome = job->input;
  if (failed) outcome = error;
  job->home->PostTask(FROM_HERE,
                      base::BindOnce(std::move(job->callback), outcome));
}

// Progress after the installer's completion is dropped: `live` is reset on
// the operation's sequence when the installer completes.
struct ProgressGate {
  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }
  mutable base::AtomicRefCount ref_count_;
  // Read and cleared only in tasks posted to `home`, so the tasks are ordered and no atomic access
  // is needed.
  bool live = true;
};

// Either turns an unpack error straight into an install result without calling the installer, or
// runs the installer on the pool with the unzipped directory and public key. After the installer
// completes, the unzipped directory is deleted on the pool and InstallComplete runs back on
// `home`.
void Install(std::unique_ptr<InstallJob> job,
             const Unpacker::Result& unpacked) {
  // For example, an unpacker error of kInvalidFile becomes category kUnpack with that error's
  // integer value as the code and the unpacker's extended error kept as the extra code.
  if (unpacked.error != UnpackerError::kNone) {
    const InstallerResult result(CategorizedError{
        ErrorCategory::kUnpack, static_cast<int32_t>(unpacked.error),
        unpacked.extended_error});
    InstallComplete(std::move(job), result);
    return;
  }
  // -1 goes out before the installer starts, ahead of any percentage it reports.
  job->install_progress_callback.Run(-1);
  auto gate = base::MakeRefCounted<ProgressGate>();
  // Copied out now because `job` is moved into `done` below and can't be read after that.
  base::RefPtr<base::SequencedTaskRunner> home = job->home;
  base::RefPtr<CrxInstaller> installer = job->installer;
  std::unique_ptr<InstallerParams> params = std::move(job->install_params);
  // Each report is reposted to `home` and dropped there once the gate is closed, so a report that
  // races with completion can't reach the caller after the result.
  auto progress = base::BindRepeating(
      [](base::RefPtr<base::SequencedTaskRunner> home,
         base::RefPtr<ProgressGate> gate,
         base::RepeatingCallback<void(int32_t)> progress, int percent) {
        home->PostTask(FROM_HERE,
                       base::BindOnce(
                           [](base::RefPtr<ProgressGate> gate,
                              base::RepeatingCallback<void(int32_t)> progress,
                              int percent) {
                             if (gate->live) progress.Run(percent);
                           },
                           gate, progress, percent));
      },
      home, gate, job->install_progress_callback);
  // Owns the job until the installer finishes, then hops to `home` to close the gate first;
  // progress tasks posted before that still run in order, later ones are dropped.
  auto done = base::BindOnce(
      [](std::unique_ptr<InstallJob> job, base::RefPtr<ProgressGate> gate,
         base::FilePath unpack_path, const InstallerResult& result) {
        base::RefPtr<base::SequencedTaskRunner> home = job->home;
        home->PostTask(
            FROM_HERE,
            base::BindOnce(
                [](std::unique_ptr<InstallJob> job,
                   base::RefPtr<ProgressGate> gate, base::FilePath unpack_path,
                   InstallerResult result) {
                  gate->live = false;
                  base::PostPoolTaskAndReply(
                      FROM_HERE, kBlockingTaskTraits,
                      base::BindOnce(
                          [](base::FilePath path) {
                            // The unpacked tree goes through RetryFileOperation with 5 and one
                            // second as its limits; the reply runs InstallComplete whatever the
                            // deletion did.
                            RetryFileOperation(
                                base::BindRepeating(
                                    &base::DeletePathRecursively),
                                path, 5, base::TimeDelta::FromSeconds(1));
                          },
                          unpack_path),
                      base::BindOnce(&InstallComplete, std::move(job), result));
                },
                std::move(job), gate, unpack_path, result));
      },
      std::move(job), gate, unpacked.unpack_path);
  // The installer is called on the blocking pool, not on `home`; the bound reference keeps it
  // alive for the call.
  base::PostPoolTask(
      FROM_HERE, kBlockingTaskTraits,
      base::BindOnce(
          [](base::RefPtr<CrxInstaller> installer, base::FilePath unpack_path,
             std::string public_key, std::unique_ptr<InstallerParams> params,
             CrxInstaller::ProgressCallback progress,
             CrxInstaller::Callback done) {
            installer->Install(unpack_path, public_key, std::move(params),
                               progress, std::move(done));
          },
          installer, unpacked.unpack_path, unpacked.public_key,
          std::move(params), progress, std::move(done)));
}

// Deletes the package that nothing else holds, then goes on to Install.
void DeleteInputThenInstall(std::unique_ptr<InstallJob> job,
                            const Unpacker::Result& result) {
  // Copied before `job` is moved into the reply in the same call.
  base::FilePath input = job->input;
  base::PostPoolTaskAndReply(
      FROM_HERE, kBlockingTaskTraits,
      base::BindOnce(
          [](base::FilePath input) {
            RetryFileOperation(base::BindRepeating(&base::DeleteFileOrEmptyDir),
                               input, 5, base::TimeDelta::FromSeconds(1));
          },
          input),
      base::BindOnce(&Install, std::move(job), result));
}

// A package that failed to verify or unzip is never kept: a fresh one is
// deleted; one the cache handed out is dropped from it when it no longer
// verifies (a cache written before packages were verified first may hold
// one), so that it is neither listed to the server nor a patch's base.
void Discard(std::unique_ptr<InstallJob> job, const Unpacker::Result& result) {
  base::RefPtr<CrxCache> cache = job->crx_cache;
  const std::string hash = job->expected_hash;
  cache->GetByHash(
      hash, base::BindOnce(
                [](std::unique_ptr<InstallJob> job, Unpacker::Result result,
                   const CacheResult& cached) {
                  // A lookup error, or a cached path other than the input, means the input did not
                  // come from the cache, so it is deleted; every path here ends in Install with
                  // the unpack error.
                  const auto* path = std::get_if<base::FilePath>(&cached);
                  if (!path || *path != job->input) {
                    DeleteInputThenInstall(std::move(job), result);
                    return;
                  }
                  // A cached package that failed with any error other than kInvalidFile stays in
                  // the cache.
                  if (result.error != UnpackerError::kInvalidFile) {
                    Install(std::move(job), result);
                    return;
                  }
                  base::RefPtr<CrxCache> cache = job->crx_cache;
                  const std::string app_id = job->app_id;
                  // RemoveAll drops every package of the app, not just this one, and Install
                  // reports the error once it finishes.
                  cache->RemoveAll(
                      app_id, base::BindOnce(&Install, std::move(job), result));
                },
                std::move(job), result));
}

// Only a package that verified goes into the cache (putting it drops the
// app's earlier package); one the cache refuses is deleted.
void Keep(std::unique_ptr<InstallJob> job, const Unpacker::Result& result) {
  base::RefPtr<CrxCache> cache = job->crx_cache;
  const base::FilePath input = job->input;
  const std::string app_id = job->app_id;
  const std::string hash = job->expected_hash;
  // Read before `job` moves into `kept`; when true, PutChecked lets the cache take `hash` without
  // reading the file again.
  const bool hash_checked = job->input_hash_checked;
  auto kept = base::BindOnce(
      [](std::unique_ptr<InstallJob> job, Unpacker::Result result,
         const CacheResult& put) {
        // A path back means the cache took the package; otherwise the input is deleted. The
        // install goes ahead either way, since the unzipped files already exist.
        if (std::holds_alternative<base::FilePath>(put)) {
          Install(std::move(job), result);
        } else {
          DeleteInputThenInstall(std::move(job), result);
        }
      },
      std::move(job), result);
  if (hash_checked) {
    cache->PutChecked(input, app_id, hash, std::move(kept));
  } else {
    cache->Put(input, app_id, hash, std::move(kept));
  }
}

// Verifies and unzips the input where it lies; the cache sees it only
// afterwards.
void Unpack(std::unique_ptr<InstallJob> job) {
  base::RefPtr<base::SequencedTaskRunner> home = job->home;
  auto unpacked = base::BindOnce(
      [](std::unique_ptr<InstallJob> job, const Unpacker::Result& result) {
        if (result.error == UnpackerError::kNone) {
          Keep(std::move(job), result);
        } else {
          Discard(std::move(job), result);
        }
      });

  // Every value the pool task needs is copied out now, because `job` itself is moved into `reply`
  // and travels only with the result.
  std::unique_ptr<Unzipper> unzipper = std::move(job->unzipper);
  const base::FilePath crx = job->input;
  const std::string app_id = job->app_id;
  const std::string product_id = job->product_id;
  const std::vector<uint8_t> pk_hash = job->pk_hash;
  const int32_t crx_format = job->crx_format;
  const bool foreground = job->foreground;
  base::OnceCallback<void(const Unpacker::Result&)> reply =
      base::BindOnce(std::move(unpacked), std::move(job));
  // A new pool sequence carries the Unpacker, and its result is posted back to `home`, so Keep or
  // Discard run on the sequence the job was created on.
  base::CreatePoolSequencedTaskRunner(kBlockingTaskTraits)
      ->PostTask(
          FROM_HERE,
          base::BindOnce(
              [](std::string app_id, std::string product_id, base::FilePath crx,
                 std::unique_ptr<Unzipper> unzipper, bool foreground,
                 std::vector<uint8_t> pk_hash, int32_t crx_format,
                 base::RefPtr<base::SequencedTaskRunner> home,
                 base::OnceCallback<void(const Unpacker::Result&)> reply) {
                auto unpacker = base::MakeRefCounted<Unpacker>(
                    app_id, product_id, crx, std::move(unzipper), foreground,
                    base::BindOnce(
                        [](base::RefPtr<base::SequencedTaskRunner> home,
                           base::OnceCallback<void(const Unpacker::Result&)>
                               reply,
                           const Unpacker::Result& result) {
                          home->PostTask(
                              FROM_HERE,
                              base::BindOnce(std::move(reply), result));
                        },
                        home, std::move(reply)));
                // Checks the package against `pk_hash` and `crx_format`; the outcome reaches
                // `reply` through the callback given to the Unpacker.
                unpacker->Verify(pk_hash, crx_format);
              },
              app_id, product_id, crx, std::move(unzipper), foreground, pk_hash,
              crx_format, home, std::move(reply)));
}

}  // namespace

// Packs every argument into one InstallJob, records the current sequence as `home` and starts
// Unpack; everything after that is asynchronous, and the returned closure does nothing.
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
    ResultCallback installer_result_callback, const base::FilePath& input,
    base::OnceCallback<void(const OperationResult&)> callback) {
  state_callback.Run(kStateUpdating);
  auto job = std::make_unique<InstallJob>();
  job->crx_cache = std::move(crx_cache);
  job->expected_hash = expected_hash;
  job->input_hash_checked = input_hash_checked;
  job->unzipper = std::move(unzipper);
  job->crx_format = crx_format;
  job->app_id = app_id;
  job->product_id = product_id;
  job->pk_hash = pk_hash;
  job->installer = std::move(installer);
  job->install_params = std::move(install_params);
  job->foreground = foreground;
  job->event_callback = std::move(event_callback);
  job->install_progress_callback = std::move(install_progress_callback);
  job->installer_result_callback = std::move(installer_result_callback);
  job->input = input;
  job->callback = std::move(callback);
  job->home = base::GetCurrentSequencedTaskRunner();
  Unpack(std::move(job));
  return base::BindOnce([] {});
}

// Looks up `path` among the installer's installed files and runs that file through the handler;
// the pipeline result is the unchanged input in every case.
base::OnceClosure RunAction(
    base::RefPtr<ActionHandler> action_handler,
    base::RefPtr<CrxInstaller> installer, const std::string& path,
    const std::string& session_id, EventCallback event_callback,
    base::RepeatingCallback<void(int32_t)> state_callback,
    const base::FilePath& input,
    base::OnceCallback<void(const OperationResult&)> callback) {
  state_callback.Run(kStateRunningAction);
  base::RefPtr<base::SequencedTaskRunner> home =
      base::GetCurrentSequencedTaskRunner();
  // Whatever the action does, the pipeline goes on with the same input.
  base::OnceClosure pass_on =
      base::BindOnce(std::move(callback), OperationResult(input));
  base::FilePath action;
  // With no handler, no installer or no installed file at `path`, the input is passed on and no
  // event is sent.
  if (!action_handler || !installer ||
      !installer->GetInstalledFile(path, &action)) {
    // Posted rather than run directly, so the caller gets the result only after RunAction returns.
    home->PostTask(FROM_HERE, std::move(pass_on));
    return base::BindOnce([] {});
  }
  action_handler->Handle(
      action, session_id,
      base::BindOnce(
          [](EventCallback event_callback, base::OnceClosure pass_on,
             bool succeeded, int error_code, int extra_code1) {
            base::ValueDict event;
            event.SetInt("eventtype", kEventAction);
            event.SetInt("eventresult",
                         succeeded ? kEventResultSuccess : kEventResultError);
            // Zero codes are left out. For example, a failed action with error_code 0 and
            // extra_code1 3 sends eventresult kEventResultError, and extracode1 3 is its only
            // code.
            if (error_code) event.SetInt("errorcode", error_code);
            if (extra_code1) event.SetInt("extracode1", extra_code1);
            event_callback.Run(std::move(event));
            std::move(pass_on).Run();
          },
          event_callback, std::move(pass_on)));
  return base::BindOnce([] {});
}

}  // namespace update_client
