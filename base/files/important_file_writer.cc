#include "base/files/important_file_writer.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/metrics/histogram_functions.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {
namespace {

constexpr size_t kMaxWriteChunk = 8 * 1024 * 1024;
constexpr int kReplaceRetries = 5;
constexpr int64_t kReplaceRetryDelayMs = 100;
constexpr int kNotReplacedRetryCount = 10;

enum ReplaceResult {
  kReplacedFirstTime = 0,
  kReplacedAfterRetries = 1,
  kNotReplaced = 2,
};

std::string SuffixedName(std::string_view name, std::string_view suffix) {
  std::string full(name);
  if (!suffix.empty()) {
    full += '.';
    full += suffix;
  }
  return full;
}

// Records under the suffixed name and under the ".All" aggregate.
void RecordExactLinear(std::string_view name, std::string_view suffix,
                       int sample, int exclusive_maximum) {
  RecordExactLinearSample(SuffixedName(name, suffix).c_str(), sample,
                          exclusive_maximum);
  RecordExactLinearSample(SuffixedName(name, "All").c_str(), sample,
                          exclusive_maximum);
}

void RecordTimes(std::string_view name, std::string_view suffix,
                 TimeDelta sample) {
  RecordTimesSample(SuffixedName(name, suffix).c_str(), sample);
  RecordTimesSample(SuffixedName(name, "All").c_str(), sample);
}

bool DefaultReplaceFile(const FilePath& from, const FilePath& to,
                        File::Error* error) {
  return ReplaceFileW(from, to, error);
}

}  // namespace

void DeleteTmpFileWithRetry(File file, const FilePath& temporary_path,
                            int attempt) {
  if (file.IsValid()) {
    if (file.MarkDeleteOnClose(true)) {
      file.Close();
      return;
    }
    file.Close();
  }
  if (DeleteFileOrEmptyDir(temporary_path)) return;
  // Retrying later needs the calling sequence's task runner; without one
  // the temporary file stays behind after this attempt.
  (void)attempt;
}

bool WriteTextAtomically(const FilePath& path, std::string_view data,
                         std::string_view histogram_suffix,
                         const ReplaceFileCallback& replace_file) {
  const TimeTicks start = TimeTicksNow();

  FilePath temporary_path;
  File temporary =
      CreateAndOpenTemporaryFileInDir(path.DirName(), &temporary_path);
  if (!temporary.IsValid()) return false;

  for (size_t offset = 0; offset < data.size(); offset += kMaxWriteChunk) {
    const size_t size = std::min(kMaxWriteChunk, data.size() - offset);
    const std::optional<size_t> written =
        temporary.WriteAtCurrentPosFromSpan(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(data.data()) + offset, size));
    if (written != size) {
      DeleteTmpFileWithRetry(std::move(temporary), temporary_path, 0);
      return false;
    }
  }
  if (!temporary.Flush()) {
    DeleteTmpFileWithRetry(std::move(temporary), temporary_path, 0);
    return false;
  }

  int retries = 0;
  bool replaced = false;
  DWORD last_error = ERROR_SUCCESS;
  {
    // Hold the thread up while the old file is being swapped out, so that
    // a low-priority writer cannot leave the swap half-done for long.
    ScopedRaiseThreadType raise(ThreadType::kPresentation);
    temporary.Close();
    replaced = replace_file.Run(temporary_path, path, nullptr);
    while (!replaced && retries < kReplaceRetries) {
      ++retries;
      SleepForDuration(TimeDelta::FromMilliseconds(kReplaceRetryDelayMs));
      replaced = replace_file.Run(temporary_path, path, nullptr);
    }
    last_error = ::GetLastError();
  }

  RecordExactLinear("ImportantFile.FileReplaceResult", histogram_suffix,
                    !replaced      ? kNotReplaced
                    : retries == 0 ? kReplacedFirstTime
                                   : kReplacedAfterRetries,
                    3);
  if (retries > 0) {
    RecordExactLinear("ImportantFile.FileReplaceRetryCount2", histogram_suffix,
                      retries, 6);
  }
  RecordExactLinearSample("ImportantFile.FileReplaceRetryCount",
                          replaced ? retries : kNotReplacedRetryCount, 10);

  if (!replaced) {
    ::SetLastError(last_error);
    DeleteTmpFileWithRetry(File(), temporary_path, 0);
    ::SetLastError(last_error);
  }
  RecordTimes("ImportantFile.WriteDuration", histogram_suffix,
              TimeTicksNow() - start);
  return replaced;
}

bool AtomicWriteFile(const FilePath& path, std::string_view data,
                     std::string_view histogram_suffix) {
  return WriteTextAtomically(path, data, histogram_suffix,
                             BindRepeating(&DefaultReplaceFile));
}

}  // namespace base
