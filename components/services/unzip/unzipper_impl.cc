/*
 * Extracts zip archives, guesses the encoding of entry names, sums the sizes an archive would
 * extract to, and decodes xz files. Extraction writes every entry through a storage::Directory
 * whose calls must answer before they return, so each file and folder is created by the directory
 * rather than by a path opened here. Unzip may first guess the name encoding on the calling
 * sequence, then posts RunUnzipJob to the object's pool sequence and hands its bool to the reply;
 * DecodeXz posts DecodeXzFile the same way. DetectEncoding and GetExtractedInfo read the archive
 * on the calling sequence and reply before returning. The posted job owns the directory, filter
 * and listener until it finishes.
 */
#include "components/services/unzip/unzipper_impl.h"

#include <lzma.h>

#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/thread_pool.h"
#include "compat/ced/compact_enc_det.h"
#include "zip/zip.h"
#include "zip/zip_internal.h"
#include "zip/zip_reader.h"

namespace unzip {
namespace {

using zip::internal::LoggedPath;

// Runs one directory call whose reply must come before it returns, with
// `fallback` standing for a reply that never came.
template <typename T, typename Call>
T CallDirectory(T fallback, Call call) {
  // The result starts as the fallback and is replaced only if `call` runs the reply before it
  // returns, because the bound lambda writes through a pointer to this local; the directory must
  // therefore answer inline.
  T result = std::move(fallback);
  call(base::BindOnce([](T* out, T value) { *out = std::move(value); },
                      &result));
  return result;
}

base::File::Error CreateDirectoryIn(storage::Directory& directory,
                                    const base::FilePath& path) {
  // FILE_ERROR_IO is what the caller sees when the directory never answers.
  return CallDirectory<base::File::Error>(
      base::File::FILE_ERROR_IO,
      [&](auto reply) { directory.CreateDirectory(path, std::move(reply)); });
}

// Writes one entry into a file that the directory creates; an existing
// file refuses the entry.
class DirectoryOutputWriter : public zip::HandleOutputWriter {
 public:
  // The writer starts with an invalid handle, so nothing is opened until the zip reader asks for
  // this entry through Prepare.
  DirectoryOutputWriter(storage::Directory* directory, base::FilePath path)
      : zip::HandleOutputWriter(base::File()),
        directory_(directory),
        path_(std::move(path)) {}

  bool Prepare() override {
    // Starts as an error so that a directory that never calls back counts as a failure.
    base::File::Error error = base::File::FILE_ERROR_IO;
    base::File file;
    // kCreateNew makes an already existing file fail here; Prepare then returns false and, with
    // continue_on_error off, the whole job fails.
    directory_->OpenFile(path_, storage::FileOpenMode::kCreateNew,
                         storage::FileReadAccess::kRead,
                         storage::FileWriteAccess::kWrite,
                         base::BindOnce(
                             [](base::File::Error* error, base::File* file,
                                base::File::Error result, base::File opened) {
                               *error = result;
                               *file = std::move(opened);
                             },
                             &error, &file));
    if (error != base::File::FILE_OK) {
      LOG(ERROR) << "Cannot create file to extract " << LoggedPath{path_}
                 << ": " << base::File::ErrorToText(error);
      return false;
    }
    // The opened file goes into the base writer's file_ before the base class prepares it.
    file_ = std::move(file);
    return zip::HandleOutputWriter::Prepare();
  }

  void Abort() override {
    zip::HandleOutputWriter::Abort();
    // The handle is closed before the delete request. A directory that does not answer counts as
    // not deleted, and that is only logged.
    file_.Close();
    const bool deleted = CallDirectory<bool>(false, [&](auto reply) {
      directory_->DeleteFile(path_, std::move(reply));
    });
    if (!deleted) {
      LOG(ERROR) << "Cannot delete extracted file " << LoggedPath{path_};
    }
  }

 private:
  // Not owned; it points at the directory held by RunUnzipJob for the whole extraction.
  storage::Directory* const directory_;
  const base::FilePath path_;
};

std::unique_ptr<zip::ZipOutputWriter> MakeDirectoryOutputWriter(
    storage::Directory* directory, const base::FilePath& path) {
  const base::FilePath parent = path.DirName();
  // A bare name equals its own BaseName and sits at the top of the directory. For "sub/b.txt" the
  // parent "sub" is created first, and if that fails no writer is made for the entry.
  if (path != path.BaseName() &&
      CreateDirectoryIn(*directory, parent) != base::File::FILE_OK) {
    return nullptr;
  }
  return std::make_unique<DirectoryOutputWriter>(directory, path);
}

// Runs on the pool sequence and owns every argument. The filter and listener are bound by raw
// pointer into the option callbacks; that works because their unique_ptrs stay in this frame until
// UnzipFromHandle returns.
bool RunUnzipJob(base::File zip_file,
                 std::unique_ptr<storage::Directory> directory,
                 std::string encoding, std::string password,
                 std::unique_ptr<UnzipFilter> filter,
                 std::unique_ptr<UnzipListener> listener) {
  zip::ZipExtractOptions options;
  options.encoding = std::move(encoding);
  options.password = std::move(password);
  // The first failing entry ends the whole extraction with false instead of being skipped.
  options.continue_on_error = false;
  if (filter) {
    options.filter = base::BindRepeating(
        [](UnzipFilter* filter, const base::FilePath& path) {
          return filter->ShouldUnzipFile(path);
        },
        filter.get());
  }
  if (listener) {
    options.progress =
        base::BindRepeating([](UnzipListener* listener,
                               uint64_t bytes) { listener->OnProgress(bytes); },
                            listener.get());
  }
  storage::Directory* const dir = directory.get();
  // Files go through MakeDirectoryOutputWriter and folder entries through CreateDirectoryIn, both
  // bound to the same raw directory.
  const bool ok = zip::UnzipFromHandle(
      zip_file.GetPlatformFile(),
      base::BindRepeating(&MakeDirectoryOutputWriter, dir),
      base::BindRepeating(
          [](storage::Directory* dir, const base::FilePath& path) {
            return CreateDirectoryIn(*dir, path) == base::File::FILE_OK;
          },
          dir),
      std::move(options));
  // The archive is closed on the pool sequence before the bool travels back to the reply.
  zip_file.Close();
  return ok;
}

}  // namespace

// Walks the entries with a fresh reader on the handle. An unreadable archive gives an empty
// sample, which DetectEntryNameEncoding treats as having no names.
std::string SampleEntryNames(HANDLE zip_file, size_t limit) {
  zip::ZipArchiveReader reader;
  if (!reader.OpenFromHandle(zip_file)) {
    LOG(ERROR) << "Cannot decode ZIP archive from file handle " << zip_file;
    return {};
  }
  std::string sample;
  sample.reserve(limit);
  while (const zip::ZipEntry* entry = reader.Next()) {
    // The first name that does not fit ends the walk, so that the sample
    // is always a run of whole names from the start.
    if (entry->raw_path.size() > limit - sample.size()) break;
    // sample.size() never exceeds limit, so the subtraction above cannot wrap. For example, with
    // limit 12 and names of 4, 8 and 2 bytes: 4 <= 12 and 8 <= 8 are taken, and 2 > 0 ends the
    // walk.
    sample.append(entry->raw_path);
  }
  return sample;
}

int32_t DetectEntryNameEncoding(HANDLE zip_file) {
  const std::string sample = SampleEntryNames(zip_file);
  if (sample.empty()) {
    LOG(ERROR) << "Cannot extract filenames from ZIP archive";
    return kUnknownEncoding;
  }
  int consumed = 0;
  bool reliable = false;
  // The sample goes to the detector as a corpus query with no URL or header hints; `consumed` and
  // `reliable` only feed the log line below.
  const ced::Encoding encoding = ced::CompactEncDet::DetectEncoding(
      sample.data(), static_cast<int>(sample.size()), nullptr, nullptr, nullptr,
      ced::UNKNOWN_ENCODING, ced::UNKNOWN_LANGUAGE,
      ced::CompactEncDet::QUERY_CORPUS,
      /*ignore_7bit_mail_encodings=*/true, &consumed, &reliable);
  VLOG(1) << "Detected encoding: " << ced::MimeEncodingName(encoding) << " ("
          << static_cast<int>(encoding) << "), reliable: " << reliable
          << ", consumed bytes: " << consumed;
  // UNKNOWN_ENCODING is still returned as a code; EncodingNameForZipReader's default case maps it
  // to the empty name.
  if (encoding == ced::UNKNOWN_ENCODING) {
    LOG(ERROR) << "Cannot detect encoding of filenames in ZIP archive";
  }
  return encoding;
}

std::string EncodingNameForZipReader(int32_t code) {
  // Only the Shift_JIS variants, CP932 and CP866 get a reader name, and the four Shift_JIS
  // variants all fold into one. Every other code yields empty, so the reader takes the names as
  // UTF-8.
  switch (code) {
    case ced::JAPANESE_SHIFT_JIS:
    case ced::KDDI_SHIFT_JIS:
    case ced::DOCOMO_SHIFT_JIS:
    case ced::SOFTBANK_SHIFT_JIS:
      return "Shift_JIS";
    case ced::JAPANESE_CP932:
      return "CP932";
    case ced::RUSSIAN_CP866:
      return "IBM866";
    default:
      return {};
  }
}

bool DecodeXzFile(base::File& input, base::File& output) {
  constexpr size_t kInputSize = 64 * 1024;
  constexpr size_t kOutputSize = 256 * 1024;
  // The decoder has no memory limit. LZMA_CONCATENATED lets streams that follow each other decode
  // as one, and stream end is reported only once LZMA_FINISH is passed with the input used up.
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, std::numeric_limits<uint64_t>::max(),
                          LZMA_CONCATENATED) != LZMA_OK) {
    return false;
  }
  std::vector<uint8_t> in(kInputSize);
  std::vector<uint8_t> out(kOutputSize);
  size_t filled = 0;
  bool end_of_input = false;
  bool finished = false;
  for (;;) {
    // The 64 KiB window is topped up only while input remains and there is room. A read of 0 marks
    // the end, after which lzma_code gets LZMA_FINISH together with the leftover bytes.
    if (!end_of_input && filled < in.size()) {
      const int read =
          input.ReadAtCurrentPos(reinterpret_cast<char*>(in.data() + filled),
                                 static_cast<int>(in.size() - filled));
      if (read < 0) break;
      if (read == 0) end_of_input = true;
      filled += static_cast<size_t>(read);
    }
    // Each round restarts at the front of the window with every buffered byte and an empty 256 KiB
    // output buffer. Whatever liblzma did not consume must be kept for the next round, which the
    // memmove below does.
    stream.next_in = in.data();
    stream.avail_in = filled;
    stream.next_out = out.data();
    stream.avail_out = out.size();
    const lzma_ret ret =
        lzma_code(&stream, end_of_input ? LZMA_FINISH : LZMA_RUN);
    // Both counts come from what liblzma left unused. For example, with 65536 bytes filled and
    // avail_in 1000 after the call, 64536 were consumed and the last 1000 move to the front.
    const size_t consumed = filled - stream.avail_in;
    const size_t produced = out.size() - stream.avail_out;
    // A cut or damaged stream ends here: LZMA_BUF_ERROR once the input is
    // over and nothing more can be made of it.
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) break;
    // Output is written before the end check so that the last chunk produced along with
    // LZMA_STREAM_END is not lost.
    if (produced > 0 && !output.WriteAtCurrentPosAndCheck(
                            std::span<const uint8_t>(out.data(), produced))) {
      break;
    }
    std::memmove(in.data(), in.data() + consumed, filled - consumed);
    filled -= consumed;
    if (ret == LZMA_STREAM_END) {
      finished = true;
      break;
    }
    // Ends a round that neither took nor gave bytes once input is over; finished stays false.
    if (consumed == 0 && produced == 0 && end_of_input) break;
  }
  // Reached on every way out of the loop, so the decoder is always freed.
  lzma_end(&stream);
  // Only LZMA_STREAM_END makes this true. Read, decode and write failures all end false, and any
  // bytes already written stay in output.
  return finished;
}

// One sequenced runner per object, so the extraction and xz jobs it posts run one at a time, in
// order, and may block.
UnzipperImpl::UnzipperImpl()
    : runner_(base::CreatePoolSequencedTaskRunner(
          base::TaskTraits().WithMayBlock())) {}

UnzipperImpl::~UnzipperImpl() = default;

void UnzipperImpl::Unzip(base::File zip_file,
                         std::unique_ptr<storage::Directory> output_dir,
                         UnzipOptions options,
                         std::unique_ptr<UnzipFilter> filter,
                         std::unique_ptr<UnzipListener> listener,
                         base::OnceCallback<void(bool)> reply) {
  // Both are required: the job dereferences the directory, and the reply is always posted back.
  CHECK(reply);
  CHECK(output_dir);
  std::string encoding = std::move(options.encoding);
  // Only the exact lower-case word asks for a guess; anything else is a
  // code-page name for the reader.
  if (encoding == "auto") {
    // Detection runs here on the calling sequence, before zip_file is moved into the job. A code
    // with no reader name becomes empty, and the names are then read as UTF-8.
    encoding = EncodingNameForZipReader(
        DetectEntryNameEncoding(zip_file.GetPlatformFile()));
  }
  // The job's bool is handed to `reply` back on this sequence.
  base::PostTaskAndReplyWithResult(
      runner_.get(), FROM_HERE,
      base::BindOnce(&RunUnzipJob, std::move(zip_file), std::move(output_dir),
                     std::move(encoding), std::move(options.password),
                     std::move(filter), std::move(listener)),
      std::move(reply));
}

void UnzipperImpl::DetectEncoding(base::File zip_file,
                                  base::OnceCallback<void(int32_t)> reply) {
  // Replies before returning.
  std::move(reply).Run(DetectEntryNameEncoding(zip_file.GetPlatformFile()));
}

void UnzipperImpl::GetExtractedInfo(
    base::File zip_file, base::OnceCallback<void(const ExtractedInfo&)> reply) {
  ExtractedInfo info;
  zip::ZipArchiveReader reader;
  if (!reader.OpenFromHandle(zip_file.GetPlatformFile())) {
    LOG(ERROR) << "Cannot decode ZIP archive from file handle "
               << zip_file.GetPlatformFile();
    std::move(reply).Run(info);
    return;
  }
  // Set once the archive opens. A negative size, or one that would push the total past the int64
  // maximum, clears it and stops the sum, leaving the partial total in size. Entries of 10 and 20
  // bytes give 30.
  info.size_is_valid = true;
  while (const zip::ZipEntry* entry = reader.Next()) {
    if (entry->uncompressed_size < 0 ||
        entry->uncompressed_size >
            std::numeric_limits<int64_t>::max() - info.size) {
      LOG(ERROR) << "ZIP bad size info from file handle "
                 << zip_file.GetPlatformFile();
      info.size_is_valid = false;
      break;
    }
    info.size += entry->uncompressed_size;
    // Both flags are sticky: one matching entry sets them for the whole archive.
    if (entry->is_encrypted) {
      info.is_encrypted = true;
      if (entry->uses_aes_encryption) info.uses_aes_encryption = true;
    }
  }
  std::move(reply).Run(info);
}

void UnzipperImpl::DecodeXz(base::File input, base::File output,
                            base::OnceCallback<void(bool)> reply) {
  // Both files move into the job and are closed on the pool sequence before the result is posted
  // back.
  base::PostTaskAndReplyWithResult(runner_.get(), FROM_HERE,
                                   base::BindOnce(
                                       [](base::File input, base::File output) {
                                         const bool ok =
                                             DecodeXzFile(input, output);
                                         input.Close();
                                         output.Close();
                                         return ok;
                                       },
                                       std::move(input), std::move(output)),
                                   std::move(reply));
}

}  // namespace unzip
