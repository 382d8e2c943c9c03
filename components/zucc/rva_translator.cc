/*
 * Maps file offsets to RVAs and back from a list of spans. Initialize checks, sorts and merges the
 * spans, then keeps two copies, sorted by offset and by RVA, for binary search. An RVA a span
 * covers past its offset_size gets a fake offset, fake_offset_begin_ + rva. Fake offsets lie after
 * every real offset, so they can be converted back. The lookup classes cache the last span found
 * and fall back to the translator's search.
 */
#include "components/zucc/rva_translator.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace zucc {

RvaTranslator::Status RvaTranslator::Initialize(std::vector<RvaSpan> spans) {
  for (RvaSpan& span : spans) {
    if (span.offset_begin >= kImageOffsetBound ||
        span.offset_size > kImageOffsetBound - span.offset_begin ||
        span.rva_begin >= kRvaBound ||
        span.rva_size > kRvaBound - span.rva_begin) {
      return kOverflow;
    }
    // Bytes beyond the RVA range are not addressable.
    span.offset_size = std::min(span.offset_size, span.rva_size);
  }
  std::erase_if(spans, [](const RvaSpan& s) { return s.rva_size == 0; });
  std::sort(spans.begin(), spans.end(), [](const RvaSpan& a, const RvaSpan& b) {
    return std::tie(a.rva_begin, a.rva_size) <
           std::tie(b.rva_begin, b.rva_size);
  });
  // Removes adjacent equal spans, which the sort has placed side by side.
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());

  if (!spans.empty()) {
    size_t slow = 0;
    for (size_t fast = 1; fast < spans.size(); ++fast) {
      RvaSpan& s = spans[slow];
      const RvaSpan& f = spans[fast];
      // With a gap between the RVA ranges, f is kept as its own span.
      if (s.rva_end() < f.rva_begin) {
        spans[++slow] = f;
        continue;
      }
      const bool touching = s.rva_end() == f.rva_begin;
      // A merge needs offsets the same distance apart as RVAs. Overlapping RVAs with a different
      // mapping are an error; spans that merely touch stay separate.
      if (f.offset_begin < s.offset_begin ||
          f.offset_begin - s.offset_begin != f.rva_begin - s.rva_begin) {
        if (!touching) return kBadOverlap;
        spans[++slow] = f;
        continue;
      }
      // A span for which has_dangling() holds may not have its offsets extended past its own end
      // by the other span, or its RVAs past offset_size would gain file bytes.
      if ((!f.has_dangling() || f.offset_end() >= s.offset_end()) &&
          (!s.has_dangling() || s.offset_end() >= f.offset_end())) {
        // When merged, the larger ends win: {offset 0, 0x100, RVA 0x1000, 0x100} and {0x80, 0x100,
        // 0x1080, 0x100} become {0, 0x180, 0x1000, 0x180}.
        s.rva_size = std::max(s.rva_size, f.rva_end() - s.rva_begin);
        s.offset_size =
            std::max(s.offset_size, f.offset_end() - s.offset_begin);
        continue;
      }
      if (!touching) return kBadDanglingOverlap;
      spans[++slow] = f;
    }
    spans.resize(slow + 1);
  }

  std::sort(spans.begin(), spans.end(), [](const RvaSpan& a, const RvaSpan& b) {
    return a.offset_begin < b.offset_begin;
  });
  for (size_t i = 1; i < spans.size(); ++i) {
    // Distinct spans may not share file bytes.
    if (spans[i].offset_begin < spans[i - 1].offset_end()) return kBadOverlap;
  }
  uint32_t offset_bound = 0;
  uint32_t rva_bound = 0;
  for (const RvaSpan& span : spans) {
    offset_bound = std::max(offset_bound, span.offset_end());
    rva_bound = std::max(rva_bound, span.rva_end());
  }
  // Fake offsets reach offset_bound + rva_bound and must stay within kImageOffsetBound. For
  // example, if offsets end at 0x400, RVA 0x3000 maps to fake offset 0x3400.
  if (offset_bound >= kImageOffsetBound ||
      rva_bound > kImageOffsetBound - offset_bound) {
    return kFakeOffsetTooLarge;
  }
  by_offset_ = spans;
  std::sort(spans.begin(), spans.end(), [](const RvaSpan& a, const RvaSpan& b) {
    return a.rva_begin < b.rva_begin;
  });
  by_rva_ = std::move(spans);
  fake_offset_begin_ = offset_bound;
  return kOk;
}

const RvaSpan* RvaTranslator::FindByRva(Rva rva) const {
  auto it = std::upper_bound(
      by_rva_.begin(), by_rva_.end(), rva,
      [](Rva key, const RvaSpan& span) { return key < span.rva_begin; });
  // Returns the last span starting at or before rva; callers check that the span actually reaches
  // rva.
  return it == by_rva_.begin() ? nullptr : &*(it - 1);
}

const RvaSpan* RvaTranslator::FindByOffset(ImageOffset offset) const {
  auto it = std::upper_bound(by_offset_.begin(), by_offset_.end(), offset,
                             [](ImageOffset key, const RvaSpan& span) {
                               return key < span.offset_begin;
                             });
  return it == by_offset_.begin() ? nullptr : &*(it - 1);
}

ImageOffset RvaTranslator::ConvertWithSpan(const RvaSpan& span, Rva rva) const {
  const uint32_t delta = rva - span.rva_begin;
  // For span {offset 0x200, size 0x100, RVA 0x1000, size 0x200}, RVA 0x1050 maps to 0x250 and RVA
  // 0x1150 to fake_offset_begin_ + 0x1150.
  if (delta < span.offset_size) return span.offset_begin + delta;
  return fake_offset_begin_ + rva;
}

ImageOffset RvaTranslator::RvaToOffset(Rva rva) const {
  const RvaSpan* span = FindByRva(rva);
  if (!span || rva - span->rva_begin >= span->rva_size) {
    return kInvalidImageOffset;
  }
  return ConvertWithSpan(*span, rva);
}

Rva RvaTranslator::OffsetToRva(ImageOffset offset) const {
  if (offset >= fake_offset_begin_) {
    const Rva rva = offset - fake_offset_begin_;
    const RvaSpan* span = FindByRva(rva);
    // A fake offset is valid only for an RVA past its span's offset_size, which makes this the
    // inverse of ConvertWithSpan.
    if (!span || rva - span->rva_begin >= span->rva_size ||
        !span->has_dangling() || rva - span->rva_begin < span->offset_size) {
      return kInvalidRva;
    }
    return rva;
  }
  const RvaSpan* span = FindByOffset(offset);
  if (!span || offset - span->offset_begin >= span->offset_size) {
    return kInvalidRva;
  }
  return span->rva_begin + (offset - span->offset_begin);
}

bool RvaToOffsetLookup::IsValid(Rva rva) {
  if (rva == kInvalidRva) return false;
  // The cached span saves the binary search for a run of RVAs in one span.
  if (Covers(cached_, rva)) return true;
  const RvaSpan* span = translator_.FindByRva(rva);
  if (!Covers(span, rva)) return false;
  cached_ = span;
  return true;
}

ImageOffset RvaToOffsetLookup::Convert(Rva rva) {
  if (!Covers(cached_, rva)) {
    const RvaSpan* span = translator_.FindByRva(rva);
    if (!Covers(span, rva)) return kInvalidImageOffset;
    cached_ = span;
  }
  return translator_.ConvertWithSpan(*cached_, rva);
}

Rva OffsetToRvaLookup::Convert(ImageOffset offset) {
  // Fake offsets bypass the cache and go through the translator's full check.
  if (offset >= translator_.fake_offset_begin_) {
    return translator_.OffsetToRva(offset);
  }
  auto covers = [offset](const RvaSpan* span) {
    return span && offset >= span->offset_begin &&
           offset - span->offset_begin < span->offset_size;
  };
  if (!covers(cached_)) {
    const RvaSpan* span = translator_.FindByOffset(offset);
    if (!covers(span)) return kInvalidRva;
    cached_ = span;
  }
  return cached_->rva_begin + (offset - cached_->offset_begin);
}

}  // namespace zucc
