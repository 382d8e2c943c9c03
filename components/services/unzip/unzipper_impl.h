#ifndef COMPONENTS_SERVICES_UNZIP_UNZIPPER_IMPL_H_
#define COMPONENTS_SERVICES_UNZIP_UNZIPPER_IMPL_H_

// The service object of the unzip worker: extracts a zip archive through a
// storage directory that its client serves, guesses the encoding of entry
// names, sums what an archive would extract to, and decodes xz files.
// Files arrive open; the service never opens a path of its own. Requests
// are taken on the sequence that made the object; extraction and xz
// decoding run one after another on a pool sequence of the service's own,
// and their replies come back to the taking sequence.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"
#include "components/services/storage/directory.h"

namespace unzip {

struct UnzipOptions {
  // A code-page name, empty for UTF-8 names, or exactly "auto" to guess.
  std::string encoding;
  // For encrypted entries; empty for none.
  std::string password;
};

struct ExtractedInfo {
  bool size_is_valid = false;
  int64_t size = 0;
  bool is_encrypted = false;
  bool uses_aes_encryption = false;
};

// Asked once for each entry that is safe to extract; false skips it.
class UnzipFilter {
 public:
  virtual ~UnzipFilter() = default;
  virtual bool ShouldUnzipFile(const base::FilePath& path) = 0;
};

// Told how many bytes were extracted since its last report.
class UnzipListener {
 public:
  virtual ~UnzipListener() = default;
  virtual void OnProgress(uint64_t bytes) = 0;
};

// The encoding code of an unknown encoding.
inline constexpr int32_t kUnknownEncoding = 23;

// Guesses the encoding of the entry names of the archive open on
// `zip_file` from up to 100,000 bytes of them. `kUnknownEncoding` when the
// archive cannot be read or holds no names.
int32_t DetectEntryNameEncoding(HANDLE zip_file);

// The entry names that `DetectEntryNameEncoding` looks at: whole names in
// archive order, run together, for as long as they fit in `limit` bytes.
std::string SampleEntryNames(HANDLE zip_file, size_t limit = 100000);

// The name the zip reader takes for an encoding code, or empty (UTF-8)
// for a code whose names it should not convert.
std::string EncodingNameForZipReader(int32_t code);

// Decodes the xz stream of `input` into `output` from their current
// positions; true when a whole stream was decoded and written. Blocking.
bool DecodeXzFile(base::File& input, base::File& output);

class UnzipperImpl {
 public:
  UnzipperImpl();
  UnzipperImpl(const UnzipperImpl&) = delete;
  UnzipperImpl& operator=(const UnzipperImpl&) = delete;
  virtual ~UnzipperImpl();

  // True when every entry the filter let through was extracted into
  // `output_dir`. The first failed entry stops the extraction; what was
  // extracted before it stays, and the failed file is deleted.
  virtual void Unzip(base::File zip_file,
                     std::unique_ptr<storage::Directory> output_dir,
                     UnzipOptions options, std::unique_ptr<UnzipFilter> filter,
                     std::unique_ptr<UnzipListener> listener,
                     base::OnceCallback<void(bool)> reply);
  // Replies with an encoding code; runs on the calling sequence.
  virtual void DetectEncoding(base::File zip_file,
                              base::OnceCallback<void(int32_t)> reply);
  // Runs on the calling sequence.
  virtual void GetExtractedInfo(
      base::File zip_file,
      base::OnceCallback<void(const ExtractedInfo&)> reply);
  virtual void DecodeXz(base::File input, base::File output,
                        base::OnceCallback<void(bool)> reply);

 private:
  const base::RefPtr<base::SequencedTaskRunner> runner_;
};

}  // namespace unzip

#endif  // COMPONENTS_SERVICES_UNZIP_UNZIPPER_IMPL_H_
