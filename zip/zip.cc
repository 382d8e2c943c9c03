/*
 * Drives whole-archive extraction. UnzipWithFactories walks a ZipArchiveReader entry by entry: it
 * refuses unsafe entries, consults the filter, then sends directories to the DirectoryCreator and
 * files to a writer from the WriterFactory. UnzipToDirectory opens the archive file and binds
 * MakePathOutputWriter and CreateEntryDirectory to the destination, so both act below it.
 * UnzipFromHandle forwards to the same loop.
 */
#include "zip/zip.h"

#include <utility>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "zip/zip_internal.h"

namespace zip {
namespace {

using internal::LoggedPath;

}  // namespace

bool UnzipWithFactories(HANDLE zip_handle, const WriterFactory& writer_factory,
                        const DirectoryCreator& directory_creator,
                        const ZipExtractOptions& options) {
  ZipArchiveReader reader;
  reader.SetEncoding(options.encoding);
  reader.SetPassword(options.password);
  if (!reader.OpenFromHandle(zip_handle)) {
    LOG(ERROR) << "Cannot open ZIP from file handle " << zip_handle;
    return false;
  }
  const ProgressCallback* progress =
      options.progress.is_null() ? nullptr : &options.progress;
  while (const ZipEntry* entry = reader.Next()) {
    // Checked before the filter, so no filter can let an unsafe entry through; with
    // continue_on_error it is only skipped.
    if (entry->is_unsafe) {
      LOG(ERROR) << "Found unsafe entry " << LoggedPath{entry->path}
                 << " in ZIP";
      if (options.continue_on_error) continue;
      return false;
    }
    if (!options.filter.is_null() && !options.filter.Run(entry->path)) {
      VLOG(1) << "Skipped ZIP entry " << LoggedPath{entry->path};
      continue;
    }
    if (entry->is_directory) {
      if (!directory_creator.Run(entry->path)) {
        LOG(ERROR) << "Cannot create directory " << LoggedPath{entry->path};
        if (!options.continue_on_error) return false;
      }
      continue;
    }
    std::unique_ptr<ZipOutputWriter> writer = writer_factory.Run(entry->path);
    // A null writer counts as a failed entry, just like a failed extraction; both stop the loop
    // unless continue_on_error is set.
    if (!writer || !reader.ExtractCurrentEntry(*writer, progress)) {
      LOG(ERROR) << "Cannot extract file " << LoggedPath{entry->path}
                 << " from ZIP";
      if (!options.continue_on_error) return false;
    }
  }
  // The loop ends when Next gives null, and the result is then the reader's own state. With
  // continue_on_error, failed entries therefore do not make it false.
  return reader.IsOk();
}

bool UnzipFromHandle(HANDLE zip_handle, WriterFactory writer_factory,
                     DirectoryCreator directory_creator,
                     ZipExtractOptions options) {
  return UnzipWithFactories(zip_handle, writer_factory, directory_creator,
                            options);
}

std::unique_ptr<ZipOutputWriter> MakePathOutputWriter(
    const base::FilePath& destination, const base::FilePath& entry_path) {
  return std::make_unique<PathOutputWriter>(destination.Append(entry_path));
}

bool CreateEntryDirectory(const base::FilePath& destination,
                          const base::FilePath& entry_path) {
  const base::FilePath path = destination.Append(entry_path);
  // Missing parents are created too, so a directory entry need not follow its parent's entry.
  if (base::CreateDirectoryWithParents(path)) return true;
  PLOG(ERROR) << "Cannot create directory " << LoggedPath{path};
  return false;
}

bool UnzipToDirectory(const base::FilePath& zip_path,
                      const base::FilePath& destination,
                      const ZipExtractOptions& options) {
  base::File file(zip_path,
                  base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  if (!file.IsValid()) {
    PLOG(ERROR) << "Cannot open " << LoggedPath{zip_path} << ": "
                << base::File::ErrorToText(file.error_details());
    return false;
  }
  // The file stays open through extraction and closes when `file` leaves scope on return.
  return UnzipWithFactories(
      file.GetPlatformFile(),
      base::BindRepeating(&MakePathOutputWriter, destination),
      base::BindRepeating(&CreateEntryDirectory, destination), options);
}

}  // namespace zip
