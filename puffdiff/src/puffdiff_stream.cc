/*
 * Presents a stream that holds deflate streams at known bit extents as its puffed view: each
 * deflate is replaced by its puff, and the raw bytes around them stay. The factories validate the
 * extents, and the constructor closes both extent lists with a sentinel pair covering the tail.
 * Reading walks alternating gaps and puffs, copying gap bytes from the lower stream with shared
 * bits masked and shifted. Each deflate is puffed whole into the caller's buffer, the single puff
 * buffer or an LRU cache entry. Writing walks the same way forward, huffing each complete puff and
 * holding a shared partial byte in last_byte_ until the next gap or deflate completes it.
 */
#include "puffdiff/src/puffdiff_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "puffdiff/src/bit_reader.h"
#include "puffdiff/src/bit_writer.h"
#include "puffdiff/src/common.h"
#include "puffdiff/src/puff_reader.h"
#include "puffdiff/src/puff_writer.h"

namespace puffdiff {

namespace {

// A cached buffer this much larger than its puff is given back.
constexpr size_t kMaxCacheSlack = 20480;

// Rounds a bit count up to whole bytes: 13 bits gives 1 + 1 = 2, and 16 bits gives exactly 2.
uint64_t CeilDiv8(uint64_t bits) {
  return bits / 8 + ((bits & 7) != 0 ? 1 : 0);
}

// True when no offset + length overflows uint64_t, so that every later end computation is free of
// wrapping.
template <typename T>
bool CheckExtents(const std::vector<T>& extents) {
  for (const T& extent : extents) {
    if (extent.length > UINT64_MAX - extent.offset) {
      return false;
    }
  }
  return true;
}

// Compares neighbours only: each extent must end at or before the next one starts, which also
// rejects unsorted lists. Zero-length extents at one offset pass.
template <typename T>
bool CheckNoOverlap(const std::vector<T>& extents) {
  auto is_overlap = [](const T& a, const T& b) {
    return a.offset + a.length > b.offset;
  };
  return extents.end() ==
         std::adjacent_find(extents.begin(), extents.end(), is_overlap);
}

// Validation shared by both factories. The puff_size test looks only at the last puff, which
// suffices because the sortedness checked below must also hold for the call to succeed.
bool CheckArgs(const std::vector<BitRange>& deflates,
               const std::vector<ByteRange>& puffs, uint64_t puff_size) {
  PUFFDIFF_TEST_AND_RETURN_FALSE(puffs.size() == deflates.size());
  // Ends must not wrap around before they are compared.
  PUFFDIFF_TEST_AND_RETURN_FALSE(CheckExtents(deflates) && CheckExtents(puffs));
  if (!puffs.empty()) {
    PUFFDIFF_TEST_AND_RETURN_FALSE(puff_size >=
                                   puffs.back().offset + puffs.back().length);
  }
  PUFFDIFF_TEST_AND_RETURN_FALSE(CheckNoOverlap(deflates));
  PUFFDIFF_TEST_AND_RETURN_FALSE(CheckNoOverlap(puffs));
  return true;
}

}  // namespace

PuffdiffStream::Buffer::Buffer() = default;
PuffdiffStream::Buffer::~Buffer() = default;

// Allocates anew only when size exceeds capacity, copying the old size_ bytes. A smaller size
// moves size_ only, so capacity never drops here and a reused cache buffer keeps its room.
bool PuffdiffStream::Buffer::Resize(size_t size) {
  if (size > capacity_) {
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
    if (!data) {
      return false;
    }
    if (size_ > 0) {
      memcpy(data.get(), data_.get(), size_);
    }
    data_ = std::move(data);
    capacity_ = size;
  }
  size_ = size;
  return true;
}

// Reallocates to exactly size_ bytes, keeping the contents, so capacity(), which the cache counts,
// falls to the size in use.
bool PuffdiffStream::Buffer::ShrinkToFit() {
  if (capacity_ == size_) {
    return true;
  }
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size_]);
  if (!data) {
    return false;
  }
  memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = size_;
  return true;
}

// Every deflate, rounded up to whole bytes, must lie inside the stream, because each is read back
// in full. On any failure the stream is closed before null is returned, including when the puff
// buffer could not be allocated or the first Seek fails.
std::unique_ptr<PuffdiffStream> PuffdiffStream::CreateForPuff(
    std::unique_ptr<ByteStream> stream, std::shared_ptr<Puffer> puffer,
    uint64_t puff_size, const std::vector<BitRange>& deflates,
    const std::vector<ByteRange>& puffs, size_t max_cache_size) {
  bool ok = CheckArgs(deflates, puffs, puff_size) && stream->Seek(0);
  if (ok && !deflates.empty()) {
    // Every deflate must lie in the stream, so no deflate buffer is ever
    // larger than the file.
    uint64_t stream_size = 0;
    ok = stream->GetSize(&stream_size) &&
         CeilDiv8(deflates.back().offset + deflates.back().length) <=
             stream_size;
  }
  if (!ok) {
    stream->Close();
    return nullptr;
  }
  std::unique_ptr<PuffdiffStream> view(
      new PuffdiffStream(std::move(stream), std::move(puffer), nullptr,
                         puff_size, deflates, puffs, max_cache_size));
  if (!view->puff_buffer_ || !view->Seek(0)) {
    view->Close();
    return nullptr;
  }
  return view;
}

// No stream-size check is made, since the stream is written. The cache size is 0, so puff_buffer_
// stays the single buffer built by the constructor.
std::unique_ptr<PuffdiffStream> PuffdiffStream::CreateForHuff(
    std::unique_ptr<ByteStream> stream, std::shared_ptr<Huffer> huffer,
    uint64_t puff_size, const std::vector<BitRange>& deflates,
    const std::vector<ByteRange>& puffs) {
  if (!CheckArgs(deflates, puffs, puff_size) || !stream->Seek(0)) {
    stream->Close();
    return nullptr;
  }
  std::unique_ptr<PuffdiffStream> view(
      new PuffdiffStream(std::move(stream), nullptr, std::move(huffer),
                         puff_size, deflates, puffs, 0));
  if (!view->puff_buffer_ || !view->Seek(0)) {
    view->Close();
    return nullptr;
  }
  return view;
}

// Builds upper_bounds_ for Seek and appends the sentinel pair. Example: puffs {4, 10} and {20, 5}
// in a 30-byte view give upper_bounds_ {14, 25, 31}.
PuffdiffStream::PuffdiffStream(std::unique_ptr<ByteStream> stream,
                               std::shared_ptr<Puffer> puffer,
                               std::shared_ptr<Huffer> huffer,
                               uint64_t puff_size,
                               const std::vector<BitRange>& deflates,
                               const std::vector<ByteRange>& puffs,
                               size_t max_cache_size)
    : stream_(std::move(stream)),
      puffer_(std::move(puffer)),
      huffer_(std::move(huffer)),
      puff_stream_size_(puff_size),
      deflates_(deflates),
      puffs_(puffs),
      is_for_puff_(puffer_ != nullptr),
      deflate_buffer_(std::make_unique<Buffer>()),
      max_cache_size_(max_cache_size) {
  upper_bounds_.reserve(puffs.size() + 1);
  uint64_t max_puff_length = 0;
  for (const ByteRange& puff : puffs) {
    upper_bounds_.push_back(puff.offset + puff.length);
    max_puff_length = std::max(max_puff_length, puff.length);
  }
  // The +1 lets Seek(puff_stream_size_) still find an element and land on the sentinel.
  upper_bounds_.push_back(puff_stream_size_ + 1);

  // The lower stream's size is taken as the byte holding the last deflate's end (floor division)
  // plus the view bytes after the last puff. This works because the rest of a shared last byte
  // shows as one view byte after the puff. Without puffs the view is the stream, byte for byte.
  uint64_t deflate_stream_size = puff_stream_size_;
  if (!puffs.empty()) {
    deflate_stream_size =
        (deflates.back().offset + deflates.back().length) / 8 +
        puff_stream_size_ - (puffs.back().offset + puffs.back().length);
  }
  // Zero-length sentinels let the tail be read or written as an ordinary gap ending at them.
  deflates_.push_back({deflate_stream_size * 8, 0});
  puffs_.push_back({puff_stream_size_, 0});

  auto puff_buffer = std::make_shared<Buffer>();
  // The +1 holds the extra byte that Write collects after a puff, and the SIZE_MAX test keeps it
  // from wrapping. If allocation fails, puff_buffer_ stays null and both factories refuse the
  // view.
  if (max_puff_length < SIZE_MAX && puff_buffer->Resize(max_puff_length + 1)) {
    puff_buffer_ = std::move(puff_buffer);
  }
  // A cache smaller than the largest puff is turned off, so Read then puffs into the caller's
  // buffer or the single puff buffer.
  if (max_cache_size_ < max_puff_length) {
    max_cache_size_ = 0;
  }
  cur_deflate_ = deflates_.begin();
  cur_puff_ = puffs_.begin();
}

PuffdiffStream::~PuffdiffStream() = default;

bool PuffdiffStream::GetSize(uint64_t* size) const {
  *size = puff_stream_size_;
  return true;
}

// Inside a puff, puff_pos_ is the puff's start and skip_bytes_ counts the puff bytes already
// passed.
bool PuffdiffStream::GetOffset(uint64_t* offset) const {
  *offset = puff_pos_ + skip_bytes_;
  return true;
}

// Finds the puff at or after offset and sets the three positions so Read or Write resumes there.
// With upper_bounds_ {14, 25, 31}, offset 10 is inside the first puff (puff_pos_ 4, skip_bytes_
// 6), offset 14 is in the gap before the second, and offset 30 lands on the sentinel.
bool PuffdiffStream::Seek(uint64_t offset) {
  PUFFDIFF_TEST_AND_RETURN_FALSE(!closed_);
  if (!is_for_puff_) {
    // A writing view is written front to back.
    PUFFDIFF_TEST_AND_RETURN_FALSE(offset == 0);
  }
  PUFFDIFF_TEST_AND_RETURN_FALSE(offset <= puff_stream_size_);

  auto next_puff_iter =
      std::upper_bound(upper_bounds_.begin(), upper_bounds_.end(), offset);
  PUFFDIFF_TEST_AND_RETURN_FALSE(next_puff_iter != upper_bounds_.end());
  size_t index = static_cast<size_t>(next_puff_iter - upper_bounds_.begin());
  cur_puff_ = puffs_.begin() + index;
  cur_deflate_ = deflates_.begin() + index;

  // In a gap, the lower stream is entered gap bytes before the byte where the deflate starts.
  // Example: a deflate at bit 15 after one gap byte gives (2 - 1) * 8 = 8. If the previous deflate
  // ends at bit 13, this is raised to 13, because bits 8 to 12 belong to that deflate.
  if (offset < cur_puff_->offset) {
    puff_pos_ = offset;
    uint64_t gap = cur_puff_->offset - offset;
    // The raw bytes before a deflate can only be as many as its puff has
    // before it; anything else is an inconsistent description.
    uint64_t deflate_start_byte = CeilDiv8(cur_deflate_->offset);
    PUFFDIFF_TEST_AND_RETURN_FALSE(gap <= deflate_start_byte);
    deflate_bit_pos_ = (deflate_start_byte - gap) * 8;
    if (index > 0) {
      auto prev = cur_deflate_ - 1;
      uint64_t prev_end = prev->offset + prev->length;
      if (deflate_bit_pos_ < prev_end) {
        deflate_bit_pos_ = prev_end;
      }
    }
  } else {
    // Inside a puff, reading restarts at the deflate's first bit, and skip_bytes_ passes over the
    // puff bytes before offset.
    puff_pos_ = cur_puff_->offset;
    deflate_bit_pos_ = cur_deflate_->offset;
  }
  skip_bytes_ = offset - puff_pos_;

  // The writing view restarts the lower stream from its beginning and computes the extra byte for
  // the first deflate.
  if (!is_for_puff_) {
    last_byte_ = 0;
    PUFFDIFF_TEST_AND_RETURN_FALSE(stream_->Seek(0));
    PUFFDIFF_TEST_AND_RETURN_FALSE(SetExtraByte());
  }
  return true;
}

// The view is marked closed first, so later Seek, Read and Write fail whatever the lower stream's
// Close returns.
bool PuffdiffStream::Close() {
  closed_ = true;
  return stream_->Close();
}

// Alternates between gaps copied from the lower stream and puffs made by puffing the whole
// deflate. A read may stop anywhere inside either; the next one resumes from puff_pos_,
// skip_bytes_ and deflate_bit_pos_.
bool PuffdiffStream::Read(void* buffer, size_t length) {
  PUFFDIFF_TEST_AND_RETURN_FALSE(!closed_);
  PUFFDIFF_TEST_AND_RETURN_FALSE(is_for_puff_);
  if (cur_puff_ == puffs_.end()) {
    PUFFDIFF_TEST_AND_RETURN_FALSE(length == 0);
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint64_t bytes_read = 0;
  while (bytes_read < length) {
    if (puff_pos_ < cur_puff_->offset) {
      // Raw bytes between deflates.
      uint64_t start_byte = deflate_bit_pos_ / 8;
      uint64_t end_byte = CeilDiv8(cur_deflate_->offset);
      uint64_t bytes_to_read =
          end_byte > start_byte
              ? std::min<uint64_t>(length - bytes_read, end_byte - start_byte)
              : 0;
      // A gap in the view with no stream bytes behind it means the extents disagree.
      PUFFDIFF_TEST_AND_RETURN_FALSE(bytes_to_read >= 1);
      PUFFDIFF_TEST_AND_RETURN_FALSE(stream_->Seek(start_byte));
      PUFFDIFF_TEST_AND_RETURN_FALSE(
          stream_->Read(bytes + bytes_read, bytes_to_read));
      // A byte shared with a deflate shows only the bits outside it.
      if (cur_deflate_->offset < (start_byte + bytes_to_read) * 8) {
        // Example: a deflate starting at bit 3 leaves the mask (1 << 3) - 1, keeping bits 0 to 2.
        bytes[bytes_read + bytes_to_read - 1] &=
            (1 << (cur_deflate_->offset & 7)) - 1;
      }
      // Shifting after masking drops the previous deflate's bits. For a byte shared on both sides,
      // with ends at bits 13 and 15, this gives (byte & 0x7F) >> 5, the two gap bits.
      if (deflate_bit_pos_ & 7) {
        bytes[bytes_read] >>= deflate_bit_pos_ & 7;
      }
      // When the last byte read is shared, the position stops at the deflate's first bit rather
      // than at the byte's end, so the puff branch starts on the right bit.
      deflate_bit_pos_ =
          std::min((start_byte + bytes_to_read) * 8, cur_deflate_->offset);
      bytes_read += bytes_to_read;
      puff_pos_ += bytes_to_read;
      // Fails when the stream holds more gap bytes than the view has before this puff.
      PUFFDIFF_TEST_AND_RETURN_FALSE(puff_pos_ <= cur_puff_->offset);
      continue;
    }

    // A puff.
    uint64_t start_byte = cur_deflate_->offset / 8;
    uint64_t end_bit = cur_deflate_->offset + cur_deflate_->length;
    uint64_t bytes_to_read = CeilDiv8(end_bit) - start_byte;
    bool puff_in_place = false;
    bool hit = false;
    // With the cache on, the puff lives in a cache buffer that becomes puff_buffer_. Without it, a
    // read that starts at the puff and wants all of it is puffed straight into the caller's
    // buffer, skipping the copy.
    if (max_cache_size_ > 0) {
      size_t puff_id = static_cast<size_t>(cur_puff_ - puffs_.begin());
      PUFFDIFF_TEST_AND_RETURN_FALSE(
          GetPuffCache(puff_id, cur_puff_->length, &hit));
    } else {
      puff_in_place =
          skip_bytes_ == 0 && length - bytes_read >= cur_puff_->length;
    }
    if (hit) {
      // The puff is already in puff_buffer_, so only the lower stream's position moves past the
      // deflate.
      PUFFDIFF_TEST_AND_RETURN_FALSE(stream_->Seek(start_byte + bytes_to_read));
    } else {
      uint8_t* target =
          puff_in_place ? bytes + bytes_read : puff_buffer_->data();
      PUFFDIFF_TEST_AND_RETURN_FALSE(deflate_buffer_->Resize(bytes_to_read));
      PUFFDIFF_TEST_AND_RETURN_FALSE(stream_->Seek(start_byte));
      PUFFDIFF_TEST_AND_RETURN_FALSE(
          stream_->Read(deflate_buffer_->data(), bytes_to_read));
      BufferBitReader bit_reader(deflate_buffer_->data(), bytes_to_read);
      BufferPuffWriter puff_writer(target, cur_puff_->length);
      // The low offset & 7 bits of the first byte belong to whatever precedes the deflate and are
      // skipped.
      size_t extra_bits_len = cur_deflate_->offset & 7;
      PUFFDIFF_TEST_AND_RETURN_FALSE(bit_reader.CacheBits(extra_bits_len));
      bit_reader.ConsumeBits(extra_bits_len);
      PUFFDIFF_TEST_AND_RETURN_FALSE(
          puffer_->PuffDeflate(&bit_reader, &puff_writer));
      // The deflate must use exactly its byte span and give exactly the listed puff length, so a
      // mislisted extent fails here rather than yielding wrong bytes.
      PUFFDIFF_TEST_AND_RETURN_FALSE(bytes_to_read == bit_reader.Offset());
      PUFFDIFF_TEST_AND_RETURN_FALSE(cur_puff_->length == puff_writer.Size());
    }

    // In place, skip_bytes_ is 0 and copy_len covers the whole puff that is already in place.
    uint64_t copy_len = std::min<uint64_t>(length - bytes_read,
                                           cur_puff_->length - skip_bytes_);
    if (!puff_in_place) {
      memcpy(bytes + bytes_read, puff_buffer_->data() + skip_bytes_, copy_len);
    }
    skip_bytes_ += copy_len;
    bytes_read += copy_len;

    // At a puff's end the positions move on to the next gap. deflate_bit_pos_ becomes the
    // deflate's end bit, which may be mid-byte.
    if (puff_pos_ + skip_bytes_ == cur_puff_->offset + cur_puff_->length) {
      puff_pos_ += skip_bytes_;
      skip_bytes_ = 0;
      deflate_bit_pos_ = end_bit;
      ++cur_puff_;
      ++cur_deflate_;
      if (cur_puff_ == puffs_.end()) {
        PUFFDIFF_TEST_AND_RETURN_FALSE(bytes_read == length);
      }
    }
  }
  PUFFDIFF_TEST_AND_RETURN_FALSE(bytes_read == length);
  return true;
}

// Keeps caches_ in most-recently-used order, moving a hit to the front. On a miss, entries are
// evicted from the back until the puff fits or none remain. The last evicted buffer is reused, and
// it is shrunk when it would exceed the puff by more than kMaxCacheSlack. cur_cache_size_ counts
// capacities, not puff lengths.
bool PuffdiffStream::GetPuffCache(size_t puff_id, uint64_t puff_size,
                                  bool* hit) {
  auto it = std::find_if(
      caches_.begin(), caches_.end(),
      [puff_id](const auto& entry) { return entry.first == puff_id; });
  std::shared_ptr<Buffer> buffer;
  *hit = it != caches_.end();
  if (*hit) {
    buffer = std::move(it->second);
    caches_.erase(it);
  } else {
    while (!caches_.empty() && cur_cache_size_ + puff_size > max_cache_size_) {
      buffer = std::move(caches_.back().second);
      cur_cache_size_ -= buffer->capacity();
      caches_.pop_back();
    }
    if (!buffer) {
      buffer = std::make_shared<Buffer>();
    }
    PUFFDIFF_TEST_AND_RETURN_FALSE(buffer->Resize(puff_size));
    if (buffer->capacity() - puff_size > kMaxCacheSlack) {
      PUFFDIFF_TEST_AND_RETURN_FALSE(buffer->ShrinkToFit());
    }
    cur_cache_size_ += buffer->capacity();
  }
  // puff_buffer_ shares the cached buffer, so Read fills or reads the cached copy directly.
  puff_buffer_ = buffer;
  caches_.emplace_front(puff_id, std::move(buffer));
  return true;
}

// Sets 1 when the current deflate ends mid-byte and the next one, the sentinel included, starts at
// or after the following byte boundary; the rest of that byte is then a view byte of its own right
// after the puff. Example: an end at bit 13 with the next deflate at bit 15 gives 16 > 15, so 0,
// and the byte is completed through last_byte_ instead.
bool PuffdiffStream::SetExtraByte() {
  PUFFDIFF_TEST_AND_RETURN_FALSE(cur_deflate_ != deflates_.end());
  extra_byte_ = 0;
  uint64_t end_bit = cur_deflate_->offset + cur_deflate_->length;
  auto next = cur_deflate_ + 1;
  if (next != deflates_.end() && (end_bit & 7) != 0 &&
      next->offset >= CeilDiv8(end_bit) * 8) {
    extra_byte_ = 1;
  }
  return true;
}

// Consumes the view in order. Gap bytes go straight to the lower stream, and each puff, with its
// extra byte, is gathered in puff_buffer_ under skip_bytes_. Only a complete puff is huffed and
// written.
bool PuffdiffStream::Write(const void* buffer, size_t length) {
  PUFFDIFF_TEST_AND_RETURN_FALSE(!closed_);
  PUFFDIFF_TEST_AND_RETURN_FALSE(!is_for_puff_);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint64_t bytes_wrote = 0;
  while (bytes_wrote < length) {
    // Everything past the view's end has been written already.
    PUFFDIFF_TEST_AND_RETURN_FALSE(cur_puff_ != puffs_.end());
    uint64_t deflate_start_byte = cur_deflate_->offset / 8;
    if (deflate_bit_pos_ < deflate_start_byte * 8) {
      // Raw bytes before the byte where the deflate begins.
      PUFFDIFF_TEST_AND_RETURN_FALSE((deflate_bit_pos_ & 7) == 0);
      uint64_t copy_len = std::min<uint64_t>(
          length - bytes_wrote, deflate_start_byte - deflate_bit_pos_ / 8);
      PUFFDIFF_TEST_AND_RETURN_FALSE(
          stream_->Write(bytes + bytes_wrote, copy_len));
      bytes_wrote += copy_len;
      puff_pos_ += copy_len;
      deflate_bit_pos_ += copy_len * 8;
      continue;
    }

    if (deflate_bit_pos_ < cur_deflate_->offset) {
      // The deflate begins inside a byte whose low bits come first.
      last_byte_ |= bytes[bytes_wrote++] << (deflate_bit_pos_ & 7);
      skip_bytes_ = 0;
      deflate_bit_pos_ = cur_deflate_->offset;
      puff_pos_++;
      // Only a single view byte can precede the puff in this case.
      PUFFDIFF_TEST_AND_RETURN_FALSE(puff_pos_ == cur_puff_->offset);
    }

    uint64_t copy_len = std::min<uint64_t>(
        length - bytes_wrote, cur_puff_->length + extra_byte_ - skip_bytes_);
    // puff_buffer_ holds the largest puff plus one byte, so writes cannot run past it when the
    // extents disagree.
    PUFFDIFF_TEST_AND_RETURN_FALSE(puff_buffer_->size() >=
                                   skip_bytes_ + copy_len);
    memcpy(puff_buffer_->data() + skip_bytes_, bytes + bytes_wrote, copy_len);
    skip_bytes_ += copy_len;
    bytes_wrote += copy_len;
    if (skip_bytes_ != cur_puff_->length + extra_byte_) {
      continue;
    }

    // The puff is complete: huff it.
    uint64_t end_bit = cur_deflate_->offset + cur_deflate_->length;
    uint64_t bytes_to_write = CeilDiv8(end_bit) - deflate_start_byte;
    // No puff element stands for more than 16 deflate bits per puff byte,
    // so a longer deflate cannot be this puff's; refusing it also keeps the
    // buffer bounded by the puff.
    PUFFDIFF_TEST_AND_RETURN_FALSE(bytes_to_write <= 2 * cur_puff_->length + 2);
    PUFFDIFF_TEST_AND_RETURN_FALSE(deflate_buffer_->Resize(bytes_to_write));
    BufferPuffReader puff_reader(puff_buffer_->data(), cur_puff_->length);
    BufferBitWriter bit_writer(deflate_buffer_->data(), bytes_to_write);
    // The held bits go first, filling the deflate's first byte below its first bit.
    PUFFDIFF_TEST_AND_RETURN_FALSE(
        bit_writer.WriteBits(cur_deflate_->offset & 7, last_byte_));
    last_byte_ = 0;
    PUFFDIFF_TEST_AND_RETURN_FALSE(
        huffer_->HuffDeflate(&puff_reader, &bit_writer));
    // The huffed deflate must fill its byte span exactly and use up the whole puff.
    PUFFDIFF_TEST_AND_RETURN_FALSE(bit_writer.Size() == bytes_to_write);
    PUFFDIFF_TEST_AND_RETURN_FALSE(puff_reader.BytesLeft() == 0);

    deflate_bit_pos_ = end_bit;
    // Example: with end_bit 13, the last byte's bits 0 to 4 come from the deflate. The extra byte
    // shifted left by 5 fills bits 5 to 7, and writing resumes at bit 16.
    if (extra_byte_ == 1) {
      deflate_buffer_->data()[bytes_to_write - 1] |=
          puff_buffer_->data()[cur_puff_->length] << (end_bit & 7);
      deflate_bit_pos_ = CeilDiv8(end_bit) * 8;
    } else if ((end_bit & 7) != 0) {
      // The rest of the last byte comes with the next gap or deflate.
      last_byte_ = deflate_buffer_->data()[bytes_to_write - 1];
      bytes_to_write--;
    }
    PUFFDIFF_TEST_AND_RETURN_FALSE(
        stream_->Write(deflate_buffer_->data(), bytes_to_write));

    // skip_bytes_ includes the extra byte, so puff_pos_ moves past it too.
    puff_pos_ += skip_bytes_;
    skip_bytes_ = 0;
    ++cur_puff_;
    ++cur_deflate_;
    if (cur_puff_ == puffs_.end()) {
      PUFFDIFF_TEST_AND_RETURN_FALSE(bytes_wrote == length);
    } else {
      // Recomputed for each deflate in turn, since it depends on where the next one starts.
      PUFFDIFF_TEST_AND_RETURN_FALSE(SetExtraByte());
    }
  }
  PUFFDIFF_TEST_AND_RETURN_FALSE(bytes_wrote == length);
  return true;
}

}  // namespace puffdiff
