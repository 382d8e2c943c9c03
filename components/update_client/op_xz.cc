/*
 * Runs the xz decompression operation: the Unzipper decodes the input into decoded_xz in the
 * input's folder. The input is then deleted whatever the outcome, and one xz event goes out with
 * either the output path or a kUnpack kXzFailed error. The completion callback owns the Unzipper
 * and has it deleted on the caller's sequence, where the result is also delivered.
 */
#include "components/update_client/op_xz.h"

#include <utility>

#include "base/files/file_operations.h"
#include "base/functional/bind.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "components/update_client/protocol_definition.h"
#include "components/update_client/task_traits.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

constexpr int32_t kStateDecompressing = 4;

// Sends the event at once but posts the result, so the pipeline goes on in a later task on the
// current sequence.
void FinishXz(base::RepeatingCallback<void(base::ValueDict)> event_callback,
              base::OnceCallback<void(const OperationResult&)> callback,
              OperationResult result) {
  event_callback.Run(MakeOperationResultEvent(result, kEventXz));
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), std::move(result)));
}

}  // namespace

base::OnceClosure XzOperation(
    std::unique_ptr<Unzipper> unzipper,
    base::RepeatingCallback<void(base::ValueDict)> event_callback,
    base::RepeatingCallback<void(int32_t)> state_callback, bool /*foreground*/,
    const base::FilePath& input,
    base::OnceCallback<void(const OperationResult&)> callback) {
  // Reported synchronously, before decoding starts.
  state_callback.Run(kStateDecompressing);
  const base::FilePath output = input.DirName().AppendComponent(L"decoded_xz");
  // Taken before `unzipper` is moved into the callback; moving the unique_ptr leaves the object in
  // place, so the pointer stays valid for the DecodeXz call.
  Unzipper* decoder = unzipper.get();
  base::RefPtr<base::SequencedTaskRunner> home =
      base::GetCurrentSequencedTaskRunner();
  // The closure DecodeXz returns is handed back as this operation's closure.
  return decoder->DecodeXz(
      input, output,
      base::BindOnce(
          [](std::unique_ptr<Unzipper> unzipper,
             base::RefPtr<base::SequencedTaskRunner> home, base::FilePath input,
             base::FilePath output,
             base::RepeatingCallback<void(base::ValueDict)> event_callback,
             base::OnceCallback<void(const OperationResult&)> callback,
             bool success) {
            // On the decoder's sequence.
            RetryFileOperation(base::BindRepeating(&base::DeleteFileOrEmptyDir),
                               input, 5, base::TimeDelta::FromSeconds(1));
            // The decoder may still be on the stack; it goes on `home`.
            home->DeleteSoon(FROM_HERE, std::move(unzipper));
            // Posted after DeleteSoon, so the Unzipper is queued for deletion on `home` ahead of
            // the result.
            home->PostTask(
                FROM_HERE,
                base::BindOnce(
                    [](bool success, base::FilePath output,
                       base::RepeatingCallback<void(base::ValueDict)>
                           event_callback,
                       base::OnceCallback<void(const OperationResult&)>
                           callback) {
                      // On failure, any partial output is deleted on the pool before the error is
                      // reported, so a failed run never passes the output path on.
                      if (success) {
                        FinishXz(event_callback, std::move(callback), output);
                        return;
                      }
                      base::PostPoolTaskAndReply(
                          FROM_HERE, kBlockingTaskTraits,
                          base::BindOnce(
                              [](base::FilePath output) {
                                DeleteFileThenEmptyParent(output);
                              },
                              output),
                          base::BindOnce(&FinishXz, event_callback,
                                         std::move(callback),
                                         OperationResult(CategorizedError{
                                             ErrorCategory::kUnpack,
                                             static_cast<int32_t>(
                                                 UnpackerError::kXzFailed),
                                             0})));
                    },
                    success, output, event_callback, std::move(callback)));
          },
          std::move(unzipper), home, input, output, event_callback,
          std::move(callback)));
}

}  // namespace update_client
