/*
 * Verifies a CRX package and unzips it into a new temporary folder. If the package header carried
 * compressed verified contents and the unzipped tree has no file of its own, it gunzips them on a
 * pool task and writes them under `_metadata`. Control passes from Verify to Unpack, then through
 * the unzipper's asynchronous answer to EndUnzipping. From there it may go through
 * UncompressVerifiedContents and StoreVerifiedContentsInExtensionDir, and every path shown ends in
 * EndUnpacking. Verification fills `public_key_` and `compressed_verified_contents_`, which the
 * later steps read. Each asynchronous step binds a RefPtr so the object outlives it.
 */
#include "components/update_client/component_unpacker.h"

#include <span>
#include <utility>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/utf_string_conversions.h"
#include "components/crx_file/crx_verifier.h"
#include "components/update_client/task_traits.h"
#include "components/update_client/utils.h"
#include "zip/gzip.h"

namespace update_client {
namespace {

// Serves both as the test for whether the package shipped its own verified contents and as the
// place the header's copy is written.
base::FilePath VerifiedContentsPath(const base::FilePath& root) {
  return root.AppendComponent(L"_metadata")
      .AppendComponent(L"verified_contents.json");
}

}  // namespace

Unpacker::Unpacker(const std::string& app_id, const std::string& product_id,
                   const base::FilePath& crx_path,
                   std::unique_ptr<Unzipper> unzipper, bool foreground,
                   Callback callback)
    : app_id_(app_id),
      product_id_(base::Utf8ToWide(product_id)),
      crx_path_(crx_path),
      unzipper_(std::move(unzipper)),
      foreground_(foreground),
      callback_(std::move(callback)) {}

Unpacker::~Unpacker() = default;

void Unpacker::Verify(const std::vector<uint8_t>& pk_hash, int32_t crx_format) {
  VLOG(1) << "Verifying component: " << crx_path_;
  // An empty package path fails at once with no extended error, before the verifier is called.
  if (crx_path_.empty()) {
    EndUnpacking(UnpackerError::kInvalidParams, 0);
    return;
  }
  std::vector<std::vector<uint8_t>> required_key_hashes;
  // An empty `pk_hash` adds no required key, so any validly signed package passes this step.
  if (!pk_hash.empty()) required_key_hashes.push_back(pk_hash);
  // The verifier writes the package's public key and any header-carried verified contents into the
  // two members passed as outputs.
  const crx_file::Crx3VerifierResult result = crx_file::VerifyCrxPackage(
      crx_path_, static_cast<crx_file::Crx3VerifierFormat>(crx_format),
      required_key_hashes, {}, &public_key_, nullptr,
      &compressed_verified_contents_);
  // Both OK results are accepted. Any other verifier result is passed on as the extended error, as
  // its integer value.
  if (result != crx_file::Crx3VerifierResult::kOk &&
      result != crx_file::Crx3VerifierResult::kOkCrOD) {
    EndUnpacking(UnpackerError::kInvalidFile, static_cast<int32_t>(result));
    return;
  }
  VLOG(2) << "Verification successful: " << crx_path_;
  Unpack();
}

void Unpacker::Unpack() {
  unzip_start_time_ = base::TimeTicksNow();
  base::FilePath dir;
  // The last error is read before the log line so that the value reported is that of the failed
  // directory creation.
  if (!CreateTempDirWithPrefix(product_id_ + L"_quiren_Unpacker_BeginUnzipping",
                               dir)) {
    const int32_t error = static_cast<int32_t>(::GetLastError());
    VLOG(1) << "Unable to create temporary directory for unpacking.";
    EndUnpacking(UnpackerError::kUnzipPathError, error);
    return;
  }
  // `unpack_path_` is set only once the folder exists, so EndUnpacking deletes only a folder this
  // object made.
  unpack_path_ = dir;
  VLOG(1) << "Unpacking in: " << unpack_path_;
  // The bound RefPtr keeps this Unpacker alive until the unzipper answers, however long that
  // takes.
  unzipper_->Unzip(crx_path_, unpack_path_,
                   base::BindOnce([](base::RefPtr<Unpacker> self,
                                     bool ok) { self->EndUnzipping(ok); },
                                  base::RefPtr<Unpacker>(this)));
}

void Unpacker::EndUnzipping(bool ok) {
  if (!ok) {
    VLOG(1) << "Unzipping failed.";
    EndUnpacking(UnpackerError::kUnzipFailed, 0);
    return;
  }
  // The elapsed time is measured from `unzip_start_time_` set in Unpack. It is recorded under a
  // per-app name and a total name, with a range of 1 ms to 3 minutes in 50 buckets.
  const base::TimeDelta elapsed = base::TimeTicksNow() - unzip_start_time_;
  for (const std::string& name : {"UpdateClient.UnzipTime." + app_id_,
                                  std::string("UpdateClient.UnzipTime")}) {
    base::RecordCustomTimesSample(name, elapsed,
                                  base::TimeDelta::FromMilliseconds(1),
                                  base::TimeDelta::FromMinutes(3), 50);
  }
  VLOG(2) << "Unzipped successfully";
  // The package's own `_metadata/verified_contents.json` wins over the header's copy, and no
  // header copy means there is nothing to write.
  if (compressed_verified_contents_.empty() ||
      base::PathExists(VerifiedContentsPath(unpack_path_))) {
    EndUnpacking(UnpackerError::kNone, 0);
    return;
  }
  UncompressVerifiedContents();
}

void Unpacker::UncompressVerifiedContents() {
  base::RefPtr<Unpacker> self(this);
  // The lambda gets its own copy of the compressed text, so the pool task never reads members off
  // this sequence. The reply runs back on the posting sequence.
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, foreground_ ? kBlockingTaskTraits : kBackgroundTaskTraits,
      base::BindOnce(
          [](std::string compressed) -> std::optional<std::string> {
            std::string text;
            if (!zip::DecompressGzip(
                    std::span<const uint8_t>(
                        reinterpret_cast<const uint8_t*>(compressed.data()),
                        compressed.size()),
                    &text)) {
              return std::nullopt;
            }
            return text;
          },
          compressed_verified_contents_),
      base::BindOnce(
          [](base::RefPtr<Unpacker> self, std::optional<std::string> text) {
            // A header copy that fails to gunzip is logged but does not fail the unpack.
            if (!text) {
              VLOG(1) << "Decompressing verified contents from header failed";
              self->EndUnpacking(UnpackerError::kNone, 0);
              return;
            }
            self->StoreVerifiedContentsInExtensionDir(*text);
          },
          self));
}

void Unpacker::StoreVerifiedContentsInExtensionDir(
    const std::string& contents) {
  const base::FilePath metadata = unpack_path_.AppendComponent(L"_metadata");
  const base::FilePath file = VerifiedContentsPath(unpack_path_);
  // Failures to create the folder or write the file are only logged. The unpack still ends as a
  // success.
  if (!base::CreateDirectoryWithParents(metadata)) {
    VLOG(1) << "Could not create metadata directory " << metadata;
  } else if (!base::WriteFile(file, contents)) {
    VLOG(1) << "Could not write verified contents into file " << file;
  }
  EndUnpacking(UnpackerError::kNone, 0);
}

void Unpacker::EndUnpacking(UnpackerError error, int32_t extended_error) {
  // On failure the temporary folder is deleted recursively, with up to 5 tries 1 second apart. On
  // success it is kept for the caller.
  if (error != UnpackerError::kNone && !unpack_path_.empty()) {
    RetryFileOperation(base::BindRepeating(&base::DeletePathRecursively),
                       unpack_path_, 5, base::TimeDelta::FromSeconds(1));
  }
  Result result;
  result.error = error;
  result.extended_error = extended_error;
  // Path and key are filled only on success, so a failed result carries just the two error codes.
  if (error == UnpackerError::kNone) {
    result.unpack_path = unpack_path_;
    result.public_key = public_key_;
    VLOG(2) << "Unpacked successfully";
  }
  // The callback is posted rather than run, so the caller is never re-entered from inside Verify
  // or another step of this object.
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback_), result));
}

}  // namespace update_client
