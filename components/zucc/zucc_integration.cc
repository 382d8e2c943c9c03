/*
 * Maps the patch, old and new files and runs ApplyImagePatch inside a MappedRegionGuard, which
 * turns a paging fault on any registered mapping into kDiskFull or kIoError. Each mapping is added
 * to the guard as soon as it exists. Every owner lives in ApplyState, outside the guarded lambda,
 * so a call the guard abandons still releases them. The new mapping is sized from the parsed
 * header. It is kept once ApplyImagePatch succeeds, or up front when `always_keep` is set.
 */
#include "components/zucc/zucc_integration.h"

#include <optional>
#include <string>
#include <utility>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "components/zucc/mapped_file.h"
#include "components/zucc/mapped_region_guard.h"
#include "components/zucc/patch_reader.h"

namespace zucc {

namespace {

// Names for messages only: the files arrive open, and these never reach
// the file system.
const wchar_t kOldName[] = L"old_name";
const wchar_t kNewName[] = L"new_name";
const wchar_t kPatchName[] = L"patch_name";

// The NTSTATUS a failed page-in carries for a full disk; any other status becomes kIoError.
constexpr NTSTATUS kStatusDiskFull = static_cast<NTSTATUS>(0xC000007F);

// A single hook for the whole process, built on first use and replaced by
// SetBeforeApplyHookForTesting.
BeforeApplyHookForTesting& BeforeApplyHook() {
  static BeforeApplyHookForTesting hook;
  return hook;
}

void LogFileError(const wchar_t* name, const std::string& error) {
  LOG(ERROR) << "Error with file " << base::FilePath(name).AsUtf8() << ": "
             << error;
}

// Everything that owns a resource lives here, outside the guarded call, so
// that a paging error that abandons the call still releases it.
struct ApplyState {
  // The same release order applies on every path, including after the guard abandons the call.
  ~ApplyState() { Release(); }

  // Reverse order of making.
  void Release() {
    new_mapping.reset();
    old_mapping.reset();
    reader.reset();
    patch_mapping.reset();
  }

  std::optional<MappedInputFile> patch_mapping;
  std::optional<ZuccPatchReader> reader;
  std::optional<MappedInputFile> old_mapping;
  std::optional<MappedOutputFile> new_mapping;
};

ZuccStatus ApplyGuarded(ApplyState& state, MappedRegionGuard& guard,
                        base::File& old_file, base::File& patch_file,
                        base::File& new_file, bool always_keep) {
  // The mapping now owns the file. On an early return the later mappings stay empty, and their
  // base::File arguments close when ApplyZuccFiles returns.
  state.patch_mapping.emplace(std::move(patch_file));
  if (state.patch_mapping->HasError()) {
    LogFileError(kPatchName, state.patch_mapping->error());
    return ZuccStatus::kFileReadError;
  }
  ByteView patch = state.patch_mapping->region();
  // Added at once, so a fault while the header is parsed is caught as well.
  guard.Add(patch.data(), patch.size());

  state.reader = ZuccPatchReader::Create(patch);
  if (!state.reader) {
    LOG(ERROR) << "Error reading patch header.";
    return ZuccStatus::kPatchReadError;
  }

  state.old_mapping.emplace(std::move(old_file));
  if (state.old_mapping->HasError()) {
    LogFileError(kOldName, state.old_mapping->error());
    return ZuccStatus::kFileReadError;
  }
  ByteView old_image = state.old_mapping->region();
  guard.Add(old_image.data(), old_image.size());

  // Sized from the header before any byte is written, so the file's length is the patch's new
  // size.
  state.new_mapping.emplace(std::move(new_file), state.reader->new_size());
  if (state.new_mapping->HasError()) {
    LogFileError(kNewName, state.new_mapping->error());
    return ZuccStatus::kFileWriteError;
  }
  MutableByteView new_image = state.new_mapping->region();
  guard.Add(new_image.data(), new_image.size());

  // Keeping up front leaves partial output on disk if the apply later fails or faults.
  if (always_keep) state.new_mapping->Keep();

  // Runs after every mapping is registered and inside the guard, so a fault it raises at a mapped
  // address is handled like a real page-in failure.
  if (BeforeApplyHook()) BeforeApplyHook()(old_image, new_image);
  const ZuccStatus status =
      ApplyImagePatch(old_image, *state.reader, new_image);
  if (status != ZuccStatus::kSuccess) {
    LOG(ERROR) << "Fatal error encountered while applying patch.";
    return status;
  }
  // Keep can still fail; the apply then ends as a write error.
  return state.new_mapping->Keep() ? ZuccStatus::kSuccess
                                   : ZuccStatus::kFileWriteError;
}

}  // namespace

ZuccStatus ApplyZuccFiles(base::File old_file, base::File patch_file,
                          base::File new_file, bool always_keep) {
  MappedRegionGuard guard;
  // Stays kFatal only if the lambda never assigns it.
  ZuccStatus status = ZuccStatus::kFatal;
  {
    ApplyState state;
    // False when a fault in a registered range abandoned the lambda midway, before `status` was
    // set.
    const bool finished = guard.Run([&] {
      status = ApplyGuarded(state, guard, old_file, patch_file, new_file,
                            always_keep);
    });
    if (!finished) {
      // `state` goes first, so a still-marked output is gone by the time
      // the line is written.
      state.Release();
      LOG(ERROR) << "EXCEPTION_IN_PAGE_ERROR while "
                 << (guard.is_write() ? "writing to" : "reading from")
                 << " mapped files; NTSTATUS = "
                 << static_cast<int32_t>(guard.status());
      status = guard.status() == kStatusDiskFull ? ZuccStatus::kDiskFull
                                                 : ZuccStatus::kIoError;
    }
  }
  return status;
}

void SetBeforeApplyHookForTesting(BeforeApplyHookForTesting hook) {
  BeforeApplyHook() = std::move(hook);
}

}  // namespace zucc
