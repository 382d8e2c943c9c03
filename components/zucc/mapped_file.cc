/*
 * Maps open files whole for applying a patch; each constructor records an error text instead of
 * failing. An output file gets a delete-on-close mark on a duplicate handle first, so it vanishes
 * unless `Keep` later clears that mark.
 */
#include "components/zucc/mapped_file.h"

#include <utility>

namespace zucc {

namespace {

constexpr char kInvalidFile[] = "Invalid file.";
constexpr char kCannotMap[] = "Can't map file to memory.";

}  // namespace

MappedInputFile::MappedInputFile(base::File file) {
  if (!file.IsValid()) {
    error_ = kInvalidFile;
    return;
  }
  if (!mapping_.Initialize(std::move(file),
                           base::MemoryMappedFile::Access::ReadOnly)) {
    error_ = kCannotMap;
  }
}

MappedOutputFile::MappedOutputFile(base::File file, uint64_t length) {
  if (!file.IsValid()) {
    error_ = kInvalidFile;
    return;
  }
  // The mark is set on a second handle because the original is moved into the mapping below.
  duplicate_ = file.Duplicate();
  if (duplicate_.IsValid() && duplicate_.MarkDeleteOnClose(true)) {
    delete_on_close_ = true;
  } else {
    // The mapping is still attempted, and the error text alone makes HasError true.
    error_ = "Failed to mark file for delete-on-close.";
  }
  // A region of length 0 would stand for the whole file, whatever it holds.
  if (length == 0 || !mapping_.InitializeWithRegion(
                         std::move(file), {0, length},
                         base::MemoryMappedFile::Access::ReadWriteExtend)) {
    error_ = kCannotMap;
  }
}

MappedOutputFile::~MappedOutputFile() = default;

bool MappedOutputFile::Keep() {
  if (delete_on_close_) {
    // On failure delete_on_close_ stays true, so a later call tries again.
    if (!duplicate_.MarkDeleteOnClose(false)) {
      error_ = "Failed to prevent deletion of file.";
      return false;
    }
    delete_on_close_ = false;
  }
  return true;
}

}  // namespace zucc
