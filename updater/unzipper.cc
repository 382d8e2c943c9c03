/*
 * Runs zip extraction in this process and xz decoding in a launched unzipper worker. DecodeXz
 * makes a reference-counted XzConnection, posts its Run to a new may-block sequence and returns a
 * cancel closure that posts Finish(false) to that same sequence, so run, reply, disconnection and
 * cancel take turns there. Run launches the worker, opens the input, creates the output and sends
 * both files. Finish reports only once, because the moved-out callback guards it.
 */
#include "updater/unzipper.h"

#include <utility>
#include <variant>

#include "base/atomic_ref_count.h"
#include "base/files/file.h"
#include "base/files/file_operations.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/memory/ref_ptr.h"
#include "base/task/thread_pool.h"
#include "components/services/unzip/unzipper_ipcdef.h"
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"
#include "updater/constants.h"
#include "updater/worker_launcher.h"
#include "zip/zip.h"

namespace updater {
namespace {

// One xz request, from the launch of its worker to its one result. Lives
// on its own blocking sequence, kept alive by the tasks and the remote's
// callbacks that hold it; the first of the reply, a disconnection and a
// cancel finishes it, and whatever comes later finds nothing to do.
class XzConnection {
 public:
  XzConnection(UpdaterScope scope, base::FilePath output,
               update_client::Unzipper::UnzipCompleteCallback callback)
      : scope_(scope),
        output_(std::move(output)),
        callback_(std::move(callback)) {}

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  void Run(const base::FilePath& input_path) {
    if (!callback_) return;  // Cancelled before the task ran.
    // A failed launch yields a variant without a remote, which ends the request as failed.
    WorkerLaunchResult launched =
        LaunchWorker(scope_, kUnzipWorkerSwitch, "unzipper");
    auto* pending = std::get_if<conduit::PendingInterfaceRemote>(&launched);
    if (!pending) {
      Finish(false);
      return;
    }
    remote_.Bind(std::move(*pending));
    // The handler holds a reference, so the connection lives on until the worker is gone; a worker
    // that dies before replying ends the request as failed.
    remote_.set_disconnect_handler(base::BindOnce(
        [](base::RefPtr<XzConnection> self) { self->Finish(false); },
        base::RefPtr<XzConnection>(this)));

    // Opened on the blocking sequence: others may still delete the file but may not write to it.
    base::File input(input_path, base::File::FLAG_OPEN_EXISTING |
                                     base::File::FLAG_READ |
                                     base::File::FLAG_SHARE_DELETE |
                                     base::File::FLAG_EXCLUSIVE_WRITE |
                                     base::File::FLAG_SEQUENTIAL_SCAN);
    if (!input.IsValid()) {
      VLOG(1) << "Failed to open input file.";
      Finish(false);
      return;
    }
    // Creating a new file fails when the path already exists, which leaves output_created_ false,
    // so Finish will not delete a file that belongs to someone else.
    base::File output(
        output_, base::File::FLAG_CREATE_NEW | base::File::FLAG_READ |
                     base::File::FLAG_WRITE | base::File::FLAG_SHARE_DELETE |
                     base::File::FLAG_EXCLUSIVE_WRITE |
                     base::File::FLAG_SEQUENTIAL_SCAN);
    if (!output.IsValid()) {
      VLOG(1) << "Failed to open output file.";
      Finish(false);
      return;
    }
    // Set only after creation succeeds; from here on any failure deletes the file.
    output_created_ = true;
    // The reply callback also holds a reference; whichever of reply, disconnect or cancel comes
    // first decides the result.
    remote_->DecodeXz(std::move(input), std::move(output),
                      base::BindOnce([](base::RefPtr<XzConnection> self,
                                        bool result) { self->Finish(result); },
                                     base::RefPtr<XzConnection>(this)));
  }

  void Finish(bool result) {
    // Already finished: a later reply, disconnect or cancel is ignored.
    if (!callback_) return;
    // Only a file this request created is removed: an output path that
    // already existed belongs to someone else. It goes before the
    // completion runs, so the caller never sees a partial file.
    if (!result && output_created_) base::DeleteFileOrEmptyDir(output_);
    std::move(callback_).Run(result);
    remote_.Reset();
  }

 private:
  // Private so that only Release deletes the object.
  ~XzConnection() = default;

  mutable base::AtomicRefCount ref_count_;
  const UpdaterScope scope_;
  const base::FilePath output_;
  update_client::Unzipper::UnzipCompleteCallback callback_;
  unzip::ipcdef::UnzipperRemote remote_;
  // True only once this request has created output_.
  bool output_created_ = false;
};

}  // namespace

OutOfProcessUnzipper::OutOfProcessUnzipper(UpdaterScope scope)
    : scope_(scope) {}

OutOfProcessUnzipper::~OutOfProcessUnzipper() = default;

void OutOfProcessUnzipper::Unzip(const base::FilePath& zip_file,
                                 const base::FilePath& destination,
                                 UnzipCompleteCallback callback) {
  // Extraction runs synchronously here, so the callback gets its result before Unzip returns.
  std::move(callback).Run(zip::UnzipToDirectory(zip_file, destination));
}

base::OnceClosure OutOfProcessUnzipper::DecodeXz(
    const base::FilePath& xz_file, const base::FilePath& output,
    UnzipCompleteCallback callback) {
  auto connection =
      base::MakeRefCounted<XzConnection>(scope_, output, std::move(callback));
  // Each request gets its own sequence, so its tasks run in order there.
  base::RefPtr<base::SequencedTaskRunner> runner =
      base::CreatePoolSequencedTaskRunner(base::TaskTraits().WithMayBlock());
  runner->PostTask(
      FROM_HERE,
      base::BindOnce([](base::RefPtr<XzConnection> connection,
                        base::FilePath input) { connection->Run(input); },
                     connection, xz_file));
  // Cancel posts rather than calling Finish directly, so every Finish runs on the connection's
  // sequence; if the result came first, Finish finds no callback left.
  return base::BindOnce(
      [](base::RefPtr<base::SequencedTaskRunner> runner,
         base::RefPtr<XzConnection> connection) {
        runner->PostTask(FROM_HERE,
                         base::BindOnce(
                             [](base::RefPtr<XzConnection> connection) {
                               connection->Finish(false);
                             },
                             connection));
      },
      runner, connection);
}

OutOfProcessUnzipperFactory::OutOfProcessUnzipperFactory(UpdaterScope scope)
    : scope_(scope) {}

OutOfProcessUnzipperFactory::~OutOfProcessUnzipperFactory() = default;

// Each unzipper gets the factory's scope.
std::unique_ptr<update_client::Unzipper> OutOfProcessUnzipperFactory::Create()
    const {
  return std::make_unique<OutOfProcessUnzipper>(scope_);
}

}  // namespace updater
