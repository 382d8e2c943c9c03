#include "updater/unzipper.h"

#include <lzma.h>

#include <atomic>
#include <utility>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/files/file.h"
#include "base/files/file_operations.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/memory/ref_ptr.h"
#include "base/task/thread_pool.h"
#include "zip/zip.h"

namespace updater {
namespace {

// Decodes the whole xz stream of `input` into `output`.
bool DecodeXzFile(base::File& input, base::File& output) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
    return false;
  }
  std::vector<uint8_t> in(64 * 1024);
  std::vector<uint8_t> out(64 * 1024);
  lzma_action action = LZMA_RUN;
  stream.next_out = out.data();
  stream.avail_out = out.size();
  bool ok = false;
  for (;;) {
    if (stream.avail_in == 0 && action == LZMA_RUN) {
      const int read = input.ReadAtCurrentPos(
          reinterpret_cast<char*>(in.data()), static_cast<int>(in.size()));
      if (read < 0) break;
      stream.next_in = in.data();
      stream.avail_in = static_cast<size_t>(read);
      if (read == 0) action = LZMA_FINISH;
    }
    const lzma_ret ret = lzma_code(&stream, action);
    if (stream.avail_out == 0 || ret == LZMA_STREAM_END) {
      const size_t produced = out.size() - stream.avail_out;
      if (produced > 0 &&
          output.WriteAtCurrentPos(reinterpret_cast<const char*>(out.data()),
                                   static_cast<int>(produced)) !=
              static_cast<int>(produced)) {
        break;
      }
      stream.next_out = out.data();
      stream.avail_out = out.size();
    }
    if (ret == LZMA_STREAM_END) {
      ok = true;
      break;
    }
    if (ret != LZMA_OK) break;
  }
  lzma_end(&stream);
  return ok;
}

// One xz request; finished once, by the decoder or by a cancel.
class XzJob {
 public:
  XzJob(base::FilePath output,
        update_client::Unzipper::UnzipCompleteCallback callback)
      : output_(std::move(output)), callback_(std::move(callback)) {}

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  void Run(const base::FilePath& input_path) {
    if (!callback_) return;
    base::File input(input_path, base::File::FLAG_OPEN_EXISTING |
                                     base::File::FLAG_READ |
                                     base::File::FLAG_SHARE_DELETE |
                                     base::File::FLAG_EXCLUSIVE_WRITE |
                                     base::File::FLAG_SEQUENTIAL_SCAN);
    if (!input.IsValid()) {
      VLOG(1) << "Failed to open input file.";
      Finish(false, /*output_opened=*/false);
      return;
    }
    base::File output(output_, base::File::FLAG_CREATE_NEW |
                                   base::File::FLAG_READ |
                                   base::File::FLAG_WRITE |
                                   base::File::FLAG_SHARE_DELETE |
                                   base::File::FLAG_EXCLUSIVE_WRITE |
                                   base::File::FLAG_SEQUENTIAL_SCAN);
    if (!output.IsValid()) {
      VLOG(1) << "Failed to open output file.";
      Finish(false, /*output_opened=*/false);
      return;
    }
    const bool ok = DecodeXzFile(input, output);
    output.Close();
    Finish(ok, /*output_opened=*/true);
  }

  // Only a file this job created is deleted on failure.
  void Finish(bool ok, bool output_opened) {
    if (!callback_) return;
    if (!ok && output_opened) base::DeleteFileOrEmptyDir(output_);
    std::move(callback_).Run(ok);
  }

 private:
  ~XzJob() = default;

  mutable base::AtomicRefCount ref_count_;
  const base::FilePath output_;
  update_client::Unzipper::UnzipCompleteCallback callback_;
};

}  // namespace

OutOfProcessUnzipper::OutOfProcessUnzipper(UpdaterScope scope)
    : scope_(scope) {}

OutOfProcessUnzipper::~OutOfProcessUnzipper() = default;

void OutOfProcessUnzipper::Unzip(const base::FilePath& zip_file,
                                 const base::FilePath& destination,
                                 UnzipCompleteCallback callback) {
  std::move(callback).Run(zip::UnzipToDirectory(zip_file, destination));
}

base::OnceClosure OutOfProcessUnzipper::DecodeXz(
    const base::FilePath& xz_file, const base::FilePath& output,
    UnzipCompleteCallback callback) {
  auto job = base::MakeRefCounted<XzJob>(output, std::move(callback));
  base::RefPtr<base::SequencedTaskRunner> runner =
      base::CreatePoolSequencedTaskRunner(base::TaskTraits().WithMayBlock());
  runner->PostTask(FROM_HERE, base::BindOnce(
                                  [](base::RefPtr<XzJob> job,
                                     base::FilePath input) { job->Run(input); },
                                  job, xz_file));
  return base::BindOnce(
      [](base::RefPtr<base::SequencedTaskRunner> runner,
         base::RefPtr<XzJob> job) {
        runner->PostTask(FROM_HERE,
                         base::BindOnce(
                             [](base::RefPtr<XzJob> job) {
                               job->Finish(false, /*output_opened=*/false);
                             },
                             job));
      },
      runner, job);
}

OutOfProcessUnzipperFactory::OutOfProcessUnzipperFactory(UpdaterScope scope)
    : scope_(scope) {}

OutOfProcessUnzipperFactory::~OutOfProcessUnzipperFactory() = default;

std::unique_ptr<update_client::Unzipper> OutOfProcessUnzipperFactory::Create()
    const {
  return std::make_unique<OutOfProcessUnzipper>(scope_);
}

}  // namespace updater
