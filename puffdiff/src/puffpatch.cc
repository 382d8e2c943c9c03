/*
 * Applies a puffdiff patch. It checks the magic, reads the big-endian header size and parses the
 * header, then turns the header's source and destination extents into puffed views of the old and
 * new files. It reads the whole puffed old image into memory, Brotli-decodes the inner zucc patch
 * and applies it into a buffer sized by that patch, then writes the result through the destination
 * view. `ApplyPuffPatch` wraps three files in streams, loads the whole patch into memory and hands
 * off to `PuffPatch`. `src` and `dst` are moved into the views, so after that point only the views
 * can be closed.
 */
#include "puffdiff/src/puffpatch.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "components/zucc/byte_view.h"
#include "components/zucc/patch_reader.h"
#include "components/zucc/zucc_apply.h"
#include "puffdiff/src/brotli_util.h"
#include "puffdiff/src/common.h"
#include "puffdiff/src/file_stream.h"
#include "puffdiff/src/huffer.h"
#include "puffdiff/src/puffdiff.pb.h"
#include "puffdiff/src/puffdiff_stream.h"
#include "puffdiff/src/puffer.h"

namespace puffdiff {

namespace {

// Bounds each read from the source view and the size of the transfer buffer, so copying the old
// image needs at most 1 MiB beyond the image itself.
constexpr size_t kTransferBufferSize = 1024 * 1024;
// The only header type accepted; any other value gives kPuffdiffBadPatchType, even when the header
// parsed.
constexpr int kZuccPatchType = 1;

// One side's layout taken from the header: bit ranges of the deflates in the file, byte ranges of
// their puffs in the view, and the view's total size.
struct StreamExtents {
  std::vector<BitRange> deflates;
  std::vector<ByteRange> puffs;
  uint64_t puff_size = 0;
};

StreamExtents ToExtents(const metadata::StreamInfo& info) {
  StreamExtents extents;
  extents.deflates.reserve(info.deflates_size());
  for (const metadata::BitExtent& extent : info.deflates()) {
    extents.deflates.push_back({extent.offset(), extent.length()});
  }
  extents.puffs.reserve(info.puffs_size());
  for (const metadata::BitExtent& extent : info.puffs()) {
    // Puff extents are stored in bits but used as bytes; dividing by 8 drops any remainder, e.g.
    // an offset of 8200 bits becomes byte 1025.
    extents.puffs.push_back({extent.offset() / 8, extent.length() / 8});
  }
  extents.puff_size = info.puff_length();
  return extents;
}

// A buffer whose size comes from the patch: a size no memory can hold is a
// failure, not the end of the process. It is not cleared: every byte is
// written (by the view's reads, or by the zucc apply) before it is used, so
// a huge size that the file cannot back fails at the first read instead of
// after touching every page.
std::unique_ptr<uint8_t[]> Allocate(uint64_t size) {
  // `size + 1` must fit in `size_t`; refusing SIZE_MAX itself keeps the added byte from wrapping
  // to zero, and on narrower platforms refuses any larger 64-bit size.
  if (size >= SIZE_MAX) {
    return nullptr;
  }
  // One byte more, so that an empty image still has an address.
  return std::unique_ptr<uint8_t[]>(new (std::nothrow)
                                        uint8_t[static_cast<size_t>(size) + 1]);
}

// Folds zucc's statuses into puffdiff's; any status not listed becomes the general error.
PuffdiffStatus MapZuccStatus(zucc::ZuccStatus status) {
  switch (status) {
    case zucc::ZuccStatus::kSuccess:
      return kPuffdiffOk;
    case zucc::ZuccStatus::kInvalidParam:
      return kPuffdiffInvalidInput;
    case zucc::ZuccStatus::kFileReadError:
    case zucc::ZuccStatus::kPatchReadError:
      return kPuffdiffReadError;
    case zucc::ZuccStatus::kFileWriteError:
    case zucc::ZuccStatus::kPatchWriteError:
      return kPuffdiffWriteError;
    case zucc::ZuccStatus::kInvalidOldImage:
      return kPuffdiffBadOldImage;
    case zucc::ZuccStatus::kInvalidNewImage:
      return kPuffdiffBadNewImage;
    default:
      return kPuffdiffGeneralError;
  }
}

}  // namespace

PuffdiffStatus PuffPatch(std::unique_ptr<ByteStream> src,
                         std::unique_ptr<ByteStream> dst, const uint8_t* patch,
                         size_t patch_length, size_t max_cache_size) {
  uint32_t header_size = 0;
  // The 4 magic bytes and the 4-byte size must both be present, so a 7-byte patch fails here
  // before its magic is compared.
  if (!(patch_length >= (kMagicLength + sizeof(header_size)))) {
    VLOG(1) << "patch_length >= (kMagicLength + sizeof(header_size)) failed.";
    src->Close();
    dst->Close();
    return kPuffdiffCorruptPatch;
  }
  if (memcmp(patch, kPuffdiffMagic, kMagicLength) != 0) {
    src->Close();
    dst->Close();
    return kPuffdiffBadMagic;
  }
  // Bytes 4 to 7 hold the header size big-endian: 00 00 01 00 reads as 256.
  header_size = (uint32_t{patch[4]} << 24) | (uint32_t{patch[5]} << 16) |
                (uint32_t{patch[6]} << 8) | uint32_t{patch[7]};
  const uint8_t* header_start = patch + kMagicLength + sizeof(header_size);
  // Everything after the size field: the header, then the inner patch. The length check above
  // keeps this subtraction from wrapping.
  size_t header_span_size = patch_length - kMagicLength - sizeof(header_size);
  metadata::PatchHeader header;
  bool header_ok = false;
  // A header size equal to the whole span is allowed; it leaves an empty inner patch, which Brotli
  // decoding later rejects.
  if (!(header_size <= header_span_size)) {
    VLOG(1) << "header_size <= header_span.size() failed.";
  } else if (!header.ParseFromArray(header_start,
                                    static_cast<int>(header_size))) {
    VLOG(1) << "header.ParseFromArray(header_span.data(), header_size) "
               "failed.";
  } else {
    header_ok = true;
  }
  if (!header_ok) {
    src->Close();
    dst->Close();
    return kPuffdiffBadHeader;
  }

  // The views are built before the patch type is checked, so a header of the wrong type still
  // needs views that can be built. An empty header of type 0 has empty extents and reaches the
  // type check.
  StreamExtents src_extents = ToExtents(header.src());
  StreamExtents dst_extents = ToExtents(header.dst());
  auto puffer = std::make_shared<Puffer>();
  auto huffer = std::make_shared<Huffer>();

  std::unique_ptr<PuffdiffStream> src_view = PuffdiffStream::CreateForPuff(
      std::move(src), puffer, src_extents.puff_size, src_extents.deflates,
      src_extents.puffs, max_cache_size);
  // A missing old file fails here. `src` has already been moved into the call, so only `dst` is
  // left to close.
  if (!src_view) {
    dst->Close();
    return kPuffdiffReadError;
  }
  std::unique_ptr<PuffdiffStream> dst_view = PuffdiffStream::CreateForHuff(
      std::move(dst), huffer, dst_extents.puff_size, dst_extents.deflates,
      dst_extents.puffs);
  if (!dst_view) {
    src_view->Close();
    return kPuffdiffWriteError;
  }
  if (header.type() != kZuccPatchType) {
    return kPuffdiffBadPatchType;
  }

  // The puffed old image, read in pieces through the view.
  uint64_t old_size = src_extents.puff_size;
  // The whole puffed old image is held in memory because the zucc apply takes it as one contiguous
  // view.
  std::unique_ptr<uint8_t[]> old_image = Allocate(old_size);
  if (!old_image) {
    src_view->Close();
    dst_view->Close();
    return kPuffdiffReadError;
  }
  {
    // Sized to the smaller of 1 MiB and the image, so an empty image allocates nothing and the
    // loop below does not run.
    std::vector<uint8_t> transfer(
        static_cast<size_t>(std::min<uint64_t>(kTransferBufferSize, old_size)));
    uint64_t bytes_read = 0;
    while (bytes_read < old_size) {
      size_t piece = static_cast<size_t>(
          std::min<uint64_t>(kTransferBufferSize, old_size - bytes_read));
      // Extents that the old file cannot back fail here, for example deflate extents beyond the
      // end of a truncated file.
      if (!src_view->Read(transfer.data(), piece)) {
        src_view->Close();
        dst_view->Close();
        return kPuffdiffReadError;
      }
      memcpy(old_image.get() + bytes_read, transfer.data(), piece);
      bytes_read += piece;
    }
  }
  // Once the puffed image is in memory, the old file is no longer needed.
  src_view->Close();

  // The inner patch runs from the end of the header to the end of the patch.
  const uint8_t* inner_patch = header_start + header_size;
  size_t inner_patch_size = header_span_size - header_size;
  std::vector<uint8_t> zucc_patch;
  // Empty input, bytes that are not Brotli, and a Brotli stream followed by extra bytes all end
  // here as kPuffdiffCorruptPatch.
  if (!BrotliDecode(inner_patch, inner_patch_size, &zucc_patch)) {
    VLOG(1) << "BrotliDecode(patch_start, patch_size, &zucc_patch) failed.";
    dst_view->Close();
    return kPuffdiffCorruptPatch;
  }

  // A valid Brotli payload that is not a zucc patch fails here with kPuffdiffBadInnerPatch.
  std::optional<zucc::ZuccPatchReader> reader = zucc::ZuccPatchReader::Create(
      zucc::ByteView(zucc_patch.data(), zucc_patch.size()));
  if (!reader) {
    dst_view->Close();
    return kPuffdiffBadInnerPatch;
  }

  // The new image size comes from the zucc patch, not from the header's dst puff length.
  uint32_t new_size = reader->new_size();
  std::unique_ptr<uint8_t[]> new_image = Allocate(new_size);
  if (!new_image) {
    dst_view->Close();
    return kPuffdiffWriteError;
  }
  // An old image that does not match what the patch expects comes back as kInvalidOldImage, which
  // maps to kPuffdiffBadOldImage.
  zucc::ZuccStatus zucc_status = zucc::ApplyImagePatch(
      zucc::ByteView(old_image.get(), static_cast<size_t>(old_size)), *reader,
      zucc::MutableByteView(new_image.get(), new_size));
  PuffdiffStatus status = MapZuccStatus(zucc_status);
  // Output is written only after a successful apply. In every case `dst_view` is closed and the
  // mapped status is returned.
  if (status == kPuffdiffOk && !dst_view->Write(new_image.get(), new_size)) {
    status = kPuffdiffWriteError;
  }
  dst_view->Close();
  return status;
}

PuffdiffStatus ApplyPuffPatch(base::File input_file, base::File patch_file,
                              base::File output_file) {
  // Wrapping the files does not check them; an invalid patch file first shows up as a failed
  // GetSize, giving kPuffdiffStreamError.
  auto input_stream = std::make_unique<FileStream>(std::move(input_file));
  auto output_stream = std::make_unique<FileStream>(std::move(output_file));
  auto patch_stream = std::make_unique<FileStream>(std::move(patch_file));

  uint64_t patch_size = 0;
  if (!patch_stream->GetSize(&patch_size)) {
    input_stream->Close();
    output_stream->Close();
    patch_stream->Close();
    return kPuffdiffStreamError;
  }
  // The whole patch is read into memory because PuffPatch takes it as one buffer. `patch` stays
  // alive across the call, which only borrows it.
  std::unique_ptr<uint8_t[]> patch = Allocate(patch_size);
  if (!patch || !patch_stream->Read(patch.get(), patch_size)) {
    input_stream->Close();
    output_stream->Close();
    patch_stream->Close();
    LOG(ERROR) << "Unable to read patch stream";
    return kPuffdiffReadError;
  }
  return PuffPatch(std::move(input_stream), std::move(output_stream),
                   patch.get(), static_cast<size_t>(patch_size),
                   kPuffdiffMaxCacheSize);
}

}  // namespace puffdiff
