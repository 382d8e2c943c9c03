/*
 * Implements the puff and zucc delta-patch operations with one reference-counted
 * DeltaPatchOperation. Start asks the CRX cache for the package under `previous_hash`, and Apply
 * opens the old package, the patch and the output file on a pool sequence and hands them to the
 * Patcher. VerifyAndCleanUp deletes the patch and checks the output's SHA-256, and Finish reports
 * back on the caller's sequence. Each posted step holds a reference, which keeps the operation
 * alive until the last step runs. StartDeltaPatch picks the Patcher call, success code, event type
 * and output open mode for each kind.
 */
#include "components/update_client/op_patch.h"

#include <utility>

#include "base/atomic_ref_count.h"
#include "base/files/file.h"
#include "base/files/file_operations.h"
#include "base/functional/bind.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "components/update_client/protocol_definition.h"
#include "components/update_client/task_traits.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

// Passed to `state_callback` when Start runs, before the cache lookup.
constexpr int32_t kStatePatching = 5;

using ApplyCallback = base::OnceCallback<void(
    base::File old_file, base::File patch_file, base::File output_file,
    Patcher::PatchCompleteCallback reply)>;

// All fields but `callback_` and `apply_` are fixed at construction; those two are each consumed
// once.
class DeltaPatchOperation {
 public:
  DeltaPatchOperation(
      base::RefPtr<CrxCache> crx_cache,
      base::RepeatingCallback<void(base::ValueDict)> event_callback,
      base::RepeatingCallback<void(int32_t)> state_callback,
      std::string previous_hash, uint32_t output_open_mode,
      std::string output_hash, int32_t success_code, base::FilePath input,
      int32_t event_type, bool foreground,
      base::OnceCallback<void(const OperationResult&)> callback)
      : crx_cache_(std::move(crx_cache)),
        event_callback_(std::move(event_callback)),
        state_callback_(std::move(state_callback)),
        previous_hash_(std::move(previous_hash)),
        output_open_mode_(output_open_mode),
        output_hash_(std::move(output_hash)),
        success_code_(success_code),
        input_(std::move(input)),
        event_type_(event_type),
        foreground_(foreground),
        callback_(std::move(callback)),
        home_(base::GetCurrentSequencedTaskRunner()) {}

  DeltaPatchOperation(const DeltaPatchOperation&) = delete;
  DeltaPatchOperation& operator=(const DeltaPatchOperation&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // Meant to be called once, since `apply_` is consumed in Apply and `callback_` in Finish; the
  // lookup callback's reference keeps the operation alive until it runs.
  void Start(ApplyCallback apply) {
    apply_ = std::move(apply);
    state_callback_.Run(kStatePatching);
    crx_cache_->GetByHash(
        previous_hash_,
        base::BindOnce(
            [](base::RefPtr<DeltaPatchOperation> self,
               const CacheResult& result) { self->CacheLookupDone(result); },
            base::RefPtr<DeltaPatchOperation>(this)));
  }

 private:
  ~DeltaPatchOperation() = default;

  // A cache miss deletes the patch on the pool, then finishes with category kUnpack, the cache's
  // error as code and 0 as extra code. A hit applies the patch on a new pool sequence.
  void CacheLookupDone(const CacheResult& result) {
    // Held so the posted reply keeps the object alive after this call returns.
    base::RefPtr<DeltaPatchOperation> self(this);
    if (const auto* code = std::get_if<UnpackerError>(&result)) {
      base::PostPoolTaskAndReply(
          FROM_HERE, kBlockingTaskTraits,
          base::BindOnce(
              [](base::FilePath patch) { DeleteFileThenEmptyParent(patch); },
              input_),
          base::BindOnce(
              [](base::RefPtr<DeltaPatchOperation> self, UnpackerError code) {
                self->Finish(CategorizedError{ErrorCategory::kUnpack,
                                              static_cast<int32_t>(code), 0});
              },
              self, *code));
      return;
    }
    // Background priority unless the update was started in the foreground.
    base::RefPtr<base::SequencedTaskRunner> runner =
        base::CreatePoolSequencedTaskRunner(
            foreground_ ? kBlockingTaskTraits : kBackgroundTaskTraits);
    runner->PostTask(
        FROM_HERE,
        base::BindOnce([](base::RefPtr<DeltaPatchOperation> self,
                          base::FilePath old_crx) { self->Apply(old_crx); },
                       self, std::get<base::FilePath>(result)));
  }

  // On a pool sequence of its own.
  void Apply(const base::FilePath& old_crx) {
    // The output is written next to the patch under the fixed name delta_patch_out.
    const base::FilePath output =
        input_.DirName().AppendComponent(L"delta_patch_out");
    base::File output_file(output, output_open_mode_);
    constexpr uint32_t kReadShared =
        base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ;
    base::File patch_file(input_, kReadShared);
    base::File old_file(old_crx, kReadShared);
    // The reply carries a new reference and the output path on to VerifyAndCleanUp.
    std::move(apply_).Run(
        std::move(old_file), std::move(patch_file), std::move(output_file),
        base::BindOnce(
            [](base::RefPtr<DeltaPatchOperation> self, base::FilePath output,
               int32_t result) { self->VerifyAndCleanUp(output, result); },
            base::RefPtr<DeltaPatchOperation>(this), output));
  }

  // The patch is deleted first, whatever the result. For example, a zucc reply of 0 with a
  // matching hash passes the output path on. A puff reply of 0 is not puff's success code 1, so it
  // becomes kDeltaOperationFailure with 0 as the extra code.
  void VerifyAndCleanUp(const base::FilePath& output, int32_t result_code) {
    RetryFileOperation(base::BindRepeating(&base::DeleteFileOrEmptyDir), input_,
                       5, base::TimeDelta::FromSeconds(1));
    OperationResult result = output;
    if (result_code != success_code_) {
      result = CategorizedError{
          ErrorCategory::kUnpack,
          static_cast<int32_t>(UnpackerError::kDeltaOperationFailure),
          result_code};
    } else if (!VerifyFileSha256(output, output_hash_)) {
      result = CategorizedError{
          ErrorCategory::kUnpack,
          static_cast<int32_t>(UnpackerError::kPatchedHashMismatch), 0};
    }
    // Only a failed output is deleted; on success the file is left for the next operation.
    if (std::holds_alternative<CategorizedError>(result)) {
      DeleteFileThenEmptyParent(output);
    }
    // Finish runs on `home_`, so the event and result reach the caller on its own sequence.
    home_->PostTask(
        FROM_HERE,
        base::BindOnce([](base::RefPtr<DeltaPatchOperation> self,
                          OperationResult result) { self->Finish(result); },
                       base::RefPtr<DeltaPatchOperation>(this), result));
  }

  // Sends one event built from the result under `event_type_`, then consumes `callback_`.
  void Finish(const OperationResult& result) {
    event_callback_.Run(MakeOperationResultEvent(result, event_type_));
    std::move(callback_).Run(result);
  }

  mutable base::AtomicRefCount ref_count_;
  const base::RefPtr<CrxCache> crx_cache_;
  const base::RepeatingCallback<void(base::ValueDict)> event_callback_;
  const base::RepeatingCallback<void(int32_t)> state_callback_;
  const std::string previous_hash_;
  const uint32_t output_open_mode_;
  const std::string output_hash_;
  const int32_t success_code_;
  const base::FilePath input_;
  const int32_t event_type_;
  const bool foreground_;
  base::OnceCallback<void(const OperationResult&)> callback_;
  const base::RefPtr<base::SequencedTaskRunner> home_;
  // Set in Start and consumed in Apply.
  ApplyCallback apply_;
};

}  // namespace

namespace {

// The two kinds differ only in the apply call, its success code, the event
// type and how the output file is opened.
base::OnceClosure StartDeltaPatch(
    bool puff, base::RefPtr<CrxCache> crx_cache, base::RefPtr<Patcher> patcher,
    base::RepeatingCallback<void(base::ValueDict)> event_callback,
    base::RepeatingCallback<void(int32_t)> state_callback,
    const std::string& previous_hash, const std::string& output_hash,
    bool foreground, const base::FilePath& input,
    base::OnceCallback<void(const OperationResult&)> callback) {
  // puff creates or replaces its output for writing; zucc requires a new file, opens it for read
  // and write, and sets the delete-sharing and delete-on-close flags.
  const uint32_t output_open_mode =
      puff ? base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_WRITE |
                 base::File::FLAG_EXCLUSIVE_WRITE
           : base::File::FLAG_CREATE_NEW | base::File::FLAG_READ |
                 base::File::FLAG_WRITE | base::File::FLAG_EXCLUSIVE_WRITE |
                 base::File::FLAG_SHARE_DELETE |
                 base::File::FLAG_CAN_DELETE_ON_CLOSE;
  // The Patcher's reply code that counts as success is 1 for puff and 0 for zucc; the event type
  // follows the kind as well.
  auto operation = base::MakeRefCounted<DeltaPatchOperation>(
      std::move(crx_cache), std::move(event_callback),
      std::move(state_callback), previous_hash, output_open_mode, output_hash,
      /*success_code=*/puff ? 1 : 0, input,
      /*event_type=*/puff ? kEventPuff : kEventZucc, foreground,
      std::move(callback));
  // The apply closure binds `puff` and the Patcher, so the operation itself never sees which kind
  // it runs.
  operation->Start(base::BindOnce(
      [](bool puff, base::RefPtr<Patcher> patcher, base::File old_file,
         base::File patch_file, base::File output_file,
         Patcher::PatchCompleteCallback reply) {
        if (puff) {
          patcher->ApplyPuffdiff(std::move(old_file), std::move(patch_file),
                                 std::move(output_file), std::move(reply));
        } else {
          patcher->ApplyZucc(std::move(old_file), std::move(patch_file),
                             std::move(output_file), std::move(reply));
        }
      },
      puff, std::move(patcher)));
  // The returned closure does nothing, so there is nothing to cancel.
  return base::BindOnce([] {});
}

}  // namespace

base::OnceClosure PuffOperation(
    base::RefPtr<CrxCache> crx_cache, base::RefPtr<Patcher> patcher,
    base::RepeatingCallback<void(base::ValueDict)> event_callback,
    base::RepeatingCallback<void(int32_t)> state_callback,
    const std::string& previous_hash, const std::string& output_hash,
    bool foreground, const base::FilePath& input,
    base::OnceCallback<void(const OperationResult&)> callback) {
  return StartDeltaPatch(true, std::move(crx_cache), std::move(patcher),
                         std::move(event_callback), std::move(state_callback),
                         previous_hash, output_hash, foreground, input,
                         std::move(callback));
}

base::OnceClosure ZuccOperation(
    base::RefPtr<CrxCache> crx_cache, base::RefPtr<Patcher> patcher,
    base::RepeatingCallback<void(base::ValueDict)> event_callback,
    base::RepeatingCallback<void(int32_t)> state_callback,
    const std::string& previous_hash, const std::string& output_hash,
    bool foreground, const base::FilePath& input,
    base::OnceCallback<void(const OperationResult&)> callback) {
  return StartDeltaPatch(false, std::move(crx_cache), std::move(patcher),
                         std::move(event_callback), std::move(state_callback),
                         previous_hash, output_hash, foreground, input,
                         std::move(callback));
}

}  // namespace update_client
