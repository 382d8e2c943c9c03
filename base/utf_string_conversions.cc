#include "base/utf_string_conversions.h"

#include <emmintrin.h>
#include <windows.h>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <cstring>
#include <limits>
#include <memory>

#include "base/check.h"
#include "base/check_op.h"

namespace base {
namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// The result of decoding one UTF-8 sequence: how many bytes it consumed and
// whether they formed a well-formed sequence.
struct Utf8Step {
  uint32_t code_point;
  uint32_t consumed;
  bool ok;
};

inline bool IsTrail(uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes the sequence at `p` (at least one byte). An ill-formed sequence
// consumes its maximal valid prefix, so each maximal ill-formed subpart
// becomes exactly one replacement (Unicode table 3-7).
inline Utf8Step DecodeUtf8(const uint8_t* p, size_t remaining) {
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  if (remaining < 2) return {0, 1, false};
  const uint8_t b1 = p[1];
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!IsTrail(b1)) return {0, 1, false};
    return {(uint32_t{b0 & 0x1Fu} << 6) | (b1 & 0x3Fu), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const uint8_t low = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t high = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < low || b1 > high) return {0, 1, false};
    if (remaining < 3 || !IsTrail(p[2])) return {0, 2, false};
    return {(uint32_t{b0 & 0x0Fu} << 12) | (uint32_t{b1 & 0x3Fu} << 6) |
                (p[2] & 0x3Fu),
            3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const uint8_t low = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t high = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < low || b1 > high) return {0, 1, false};
    if (remaining < 3 || !IsTrail(p[2])) return {0, 2, false};
    if (remaining < 4 || !IsTrail(p[3])) return {0, 3, false};
    return {(uint32_t{b0 & 0x07u} << 18) | (uint32_t{b1 & 0x3Fu} << 12) |
                (uint32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu),
            4, true};
  }
  return {0, 1, false};
}

// The ASCII scan: elements until the address is 8-byte aligned, then blocks
// of 128 bytes tested once each, then words, then the tail.
template <typename Char>
bool IsAllAsciiImpl(const Char* p, size_t n, uint64_t word_mask) {
  constexpr Char kCharMask = sizeof(Char) == 1 ? Char(0x80) : Char(0xFF80);
  const Char* end = p + n;
  Char head = 0;
  while (p < end && (reinterpret_cast<uintptr_t>(p) & 7) != 0) head |= *p++;
  if (head & kCharMask) return false;

  constexpr size_t kBlockChars = 128 / sizeof(Char);
  constexpr size_t kWordChars = 8 / sizeof(Char);
  while (static_cast<size_t>(end - p) >= kBlockChars) {
    uint64_t acc = 0;
    for (size_t i = 0; i < 16; ++i) {
      uint64_t w;
      std::memcpy(&w, p + i * kWordChars, 8);
      acc |= w;
    }
    if (acc & word_mask) return false;
    p += kBlockChars;
  }
  uint64_t acc = 0;
  while (static_cast<size_t>(end - p) >= kWordChars) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
    p += kWordChars;
  }
  Char tail = 0;
  while (p < end) tail |= *p++;
  return !(acc & word_mask) && !(tail & kCharMask);
}

// Narrows `n` ASCII units into bytes, 16 at a time.
inline void NarrowAscii(const char16_t* src, size_t n, uint8_t* dst) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_packus_epi16(a, b));
  }
  for (; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i]);
}

constexpr size_t kStopped = static_cast<size_t>(-1);

// Inputs up to this many elements are converted through a stack buffer.
constexpr size_t kSmallText = 1024;

// Decodes UTF-8 into `dst`; returns the units written. With `kStopAtError`
// it returns kStopped at the first ill-formed sequence instead, and then
// needs room only for `CountUtf16Units` units; otherwise `n` units.
template <bool kStopAtError>
size_t ConvertUtf8ToUtf16(const uint8_t* src, size_t n, char16_t* dst,
                          bool* ok) {
  char16_t* out = dst;
  size_t i = 0;
  bool well_formed = true;
  while (i < n) {
    // ASCII runs are common even in other scripts (spaces, markup, digits):
    // copy them sixteen at a time.
    while (i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      const int mask = _mm_movemask_epi8(v);
      if (mask != 0) {
        const int ascii = __builtin_ctz(static_cast<unsigned>(mask));
        for (int k = 0; k < ascii; ++k) out[k] = src[i + k];
        out += ascii;
        i += ascii;
        break;
      }
      const __m128i zero = _mm_setzero_si128();
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                       _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8),
                       _mm_unpackhi_epi8(v, zero));
      out += 16;
      i += 16;
    }
    if (i >= n) break;
    // Multi-byte sequences of one script tend to come in runs: stay in this
    // loop until the next ASCII byte.
    do {
      const uint8_t b0 = src[i];
      if (b0 < 0x80) {
        *out++ = b0;
        ++i;
        // A lone ASCII byte (a space between words) stays in this loop; a
        // run goes back to the sixteen-at-a-time copy.
        if (i + 1 < n && src[i] < 0x80 && src[i + 1] < 0x80) break;
        continue;
      }
      // Well-formed two- and three-byte forms inline; everything else goes
      // through the full decoder.
      if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < n && IsTrail(src[i + 1])) {
        *out++ =
            static_cast<char16_t>(((b0 & 0x1F) << 6) | (src[i + 1] & 0x3F));
        i += 2;
        continue;
      }
      if (b0 >= 0xE1 && b0 <= 0xEC && i + 2 < n && IsTrail(src[i + 1]) &&
          IsTrail(src[i + 2])) {
        *out++ = static_cast<char16_t>(((b0 & 0x0F) << 12) |
                                       ((src[i + 1] & 0x3F) << 6) |
                                       (src[i + 2] & 0x3F));
        i += 3;
        continue;
      }
      const Utf8Step step = DecodeUtf8(src + i, n - i);
      i += step.consumed;
      if (!step.ok) {
        if constexpr (kStopAtError) return kStopped;
        *out++ = static_cast<char16_t>(kReplacementCharacter);
        well_formed = false;
      } else if (step.code_point <= 0xFFFF) {
        *out++ = static_cast<char16_t>(step.code_point);
      } else {
        const uint32_t v = step.code_point - 0x10000;
        *out++ = static_cast<char16_t>(0xD800 + (v >> 10));
        *out++ = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
      }
    } while (i < n);
  }
  *ok = well_formed;
  return static_cast<size_t>(out - dst);
}

// Encodes UTF-16 into `dst`; returns the bytes written. With `kStopAtError`
// it returns kStopped at the first unpaired surrogate instead, and then needs
// room only for `CountUtf8Bytes` bytes; otherwise 3 bytes per unit.
template <bool kStopAtError>
size_t ConvertUtf16ToUtf8(const char16_t* src, size_t n, uint8_t* dst,
                          bool* ok) {
  uint8_t* out = dst;
  size_t i = 0;
  bool well_formed = true;
  while (i < n) {
    const uint32_t u = src[i];
    if (u < 0x80) {
      // Try eight units at once where ASCII starts. A unit is ASCII when
      // nothing is left after shifting out its low 7 bits.
      if (i + 8 <= n) {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i high = _mm_srli_epi16(v, 7);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) ==
            0xFFFF) {
          _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                           _mm_packus_epi16(v, v));
          out += 8;
          i += 8;
          continue;
        }
      }
      *out++ = static_cast<uint8_t>(u);
      ++i;
    } else if (u < 0x800) {
      // Letters of one script come in runs: stay in the loop of their width.
      uint32_t c = u;
      do {
        out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        out += 2;
        ++i;
      } while (i < n && (c = src[i]) >= 0x80 && c < 0x800);
    } else if ((u & 0xF800) != 0xD800) {
      uint32_t c = u;
      do {
        out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        out += 3;
        ++i;
      } while (i < n && (c = src[i]) >= 0x800 && (c & 0xF800) != 0xD800);
    } else if (u <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 &&
               src[i + 1] <= 0xDFFF) {
      const uint32_t cp =
          0x10000 + ((u - 0xD800) << 10) + (src[i + 1] - 0xDC00);
      out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      out += 4;
      i += 2;
    } else {
      if constexpr (kStopAtError) return kStopped;
      out[0] = 0xEF;
      out[1] = 0xBF;
      out[2] = 0xBD;
      out += 3;
      well_formed = false;
      ++i;
    }
  }
  *ok = well_formed;
  return static_cast<size_t>(out - dst);
}

// The exact output length for well-formed input: one unit per byte that is
// not a continuation byte, and a second one per four-byte lead. Each
// well-formed sequence writes exactly what it counts, so a conversion that
// stops at the first ill-formed sequence never passes this length.
size_t CountUtf16Units(const uint8_t* src, size_t n) {
  // As signed bytes, continuation bytes are -128..-65 and the four-byte
  // leads (and F5-FF) -16..-1.
  const __m128i zero = _mm_setzero_si128();
  const __m128i below_lead = _mm_set1_epi8(-65);
  const __m128i below_f0 = _mm_set1_epi8(-17);
  __m128i sums = zero;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i not_trail = _mm_cmpgt_epi8(v, below_lead);
    const __m128i f0_up =
        _mm_and_si128(_mm_cmpgt_epi8(v, below_f0), _mm_cmpgt_epi8(zero, v));
    // Each mask is -1 where it holds: 0 - (a + b) counts 0 to 2 per byte.
    const __m128i per_byte = _mm_sub_epi8(zero, _mm_add_epi8(not_trail, f0_up));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(per_byte, zero));
  }
  size_t count =
      static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
      static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  for (; i < n; ++i) count += ((src[i] & 0xC0) != 0x80) + (src[i] >= 0xF0);
  return count;
}

// The same for UTF-16: surrogates count two bytes each, so a pair counts its
// four.
size_t CountUtf8Bytes(const char16_t* src, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i three = _mm_set1_epi16(3);
  const __m128i surrogate_mask = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
  const __m128i ones = _mm_set1_epi16(1);
  __m128i sums = zero;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // 3 bytes, less one below 0x80, less one below 0x800, less one for a
    // surrogate (masks are -1 where they hold).
    const __m128i ascii = _mm_cmpeq_epi16(_mm_srli_epi16(v, 7), zero);
    const __m128i below_800 = _mm_cmpeq_epi16(_mm_srli_epi16(v, 11), zero);
    const __m128i is_surrogate =
        _mm_cmpeq_epi16(_mm_and_si128(v, surrogate_mask), surrogate);
    __m128i per_unit = _mm_add_epi16(three, ascii);
    per_unit = _mm_add_epi16(per_unit, below_800);
    per_unit = _mm_add_epi16(per_unit, is_surrogate);
    sums = _mm_add_epi32(sums, _mm_madd_epi16(per_unit, ones));
  }
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
  // Each lane gains at most 6 per step: no overflow below 2^28 units.
  size_t count = static_cast<size_t>(lanes[0]) + static_cast<size_t>(lanes[1]) +
                 static_cast<size_t>(lanes[2]) + static_cast<size_t>(lanes[3]);
  for (; i < n; ++i) {
    const uint16_t u = src[i];
    count += 1 + (u >= 0x80) + (u >= 0x800) - ((u & 0xF800) == 0xD800);
  }
  return count;
}

template <typename WideString>
bool Utf8ToUtf16Into(const char* src, size_t src_len, WideString* output) {
  using Unit = typename WideString::value_type;
  CHECK(src || src_len == 0);
  CHECK(src_len <= static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()));
  const auto* bytes = reinterpret_cast<const uint8_t*>(src);
  if (StringIsAllAscii(std::string_view(src, src_len))) {
    // Built in place from the bytes: assign() from another character type
    // would go through a temporary copy.
    *output = WideString(bytes, bytes + src_len);
    return true;
  }
  // Under an allocator that hands out fresh pages for large blocks, touching
  // memory costs more than reading the input twice: size the output exactly
  // and write it once.
  bool ok = true;
  if (src_len <= kSmallText) {
    // Short texts: convert on the stack and copy once, which costs less
    // than counting first.
    char16_t buffer[kSmallText];
    const size_t written =
        ConvertUtf8ToUtf16<false>(bytes, src_len, buffer, &ok);
    output->assign(reinterpret_cast<const Unit*>(buffer), written);
    return ok;
  }
  output->resize(CountUtf16Units(bytes, src_len));
  if (ConvertUtf8ToUtf16<true>(bytes, src_len,
                               reinterpret_cast<char16_t*>(output->data()),
                               &ok) != kStopped) {
    return true;
  }
  // Ill-formed input: size to the upper bound (no sequence yields more units
  // than bytes), repair, then trim.
  output->resize(src_len);
  const size_t written = ConvertUtf8ToUtf16<false>(
      bytes, src_len, reinterpret_cast<char16_t*>(output->data()), &ok);
  output->resize(written);
  output->shrink_to_fit();
  static_assert(sizeof(Unit) == 2);
  return ok;
}

bool Utf16UnitsToUtf8Into(const char16_t* src, size_t src_len,
                          std::string* output) {
  CHECK(src || src_len == 0);
  CHECK(src_len <=
        static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()) / 3);
  if (WideIsAllAscii(
          std::wstring_view(reinterpret_cast<const wchar_t*>(src), src_len))) {
    output->resize(src_len);
    NarrowAscii(src, src_len, reinterpret_cast<uint8_t*>(output->data()));
    return true;
  }
  bool ok = true;
  if (src_len <= kSmallText) {
    uint8_t buffer[kSmallText * 3];
    const size_t written = ConvertUtf16ToUtf8<false>(src, src_len, buffer, &ok);
    output->assign(reinterpret_cast<const char*>(buffer), written);
    return ok;
  }
  output->resize(CountUtf8Bytes(src, src_len));
  auto* out = reinterpret_cast<uint8_t*>(output->data());
  if (ConvertUtf16ToUtf8<true>(src, src_len, out, &ok) != kStopped) {
    return true;
  }
  // An unpaired surrogate: size to three bytes per unit, repair, then trim.
  output->resize(src_len * 3);
  out = reinterpret_cast<uint8_t*>(output->data());
  const size_t written = ConvertUtf16ToUtf8<false>(src, src_len, out, &ok);
  output->resize(written);
  output->shrink_to_fit();
  return ok;
}

bool IsValidCodePoint(uint32_t cp) {
  return cp < 0xD800 || (cp >= 0xE000 && cp <= 0x10FFFF);
}

bool IsValidCharacter(uint32_t cp) {
  return IsValidCodePoint(cp) && !(cp >= 0xFDD0 && cp <= 0xFDEF) &&
         (cp & 0xFFFE) != 0xFFFE;
}

// ICU to-Unicode callback of the Substitute mode: one U+FFFD per bad input
// sequence, and the conversion goes on.
void SubstituteCallback(const void* /*context*/, UConverterToUnicodeArgs* args,
                        const char* /*code_units*/, int32_t /*length*/,
                        UConverterCallbackReason reason, UErrorCode* err) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL &&
      reason != UCNV_IRREGULAR)
    return;
  *err = U_ZERO_ERROR;
  static const UChar kReplacement[] = {0xFFFD};
  ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, err);
}

}  // namespace

bool Utf8ToWideInto(const char* src, size_t src_len, std::wstring* output) {
  return Utf8ToUtf16Into(src, src_len, output);
}

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring result;
  Utf8ToWideInto(utf8.data(), utf8.size(), &result);
  return result;
}

bool WideToUtf8Into(const wchar_t* src, size_t src_len, std::string* output) {
  return Utf16UnitsToUtf8Into(reinterpret_cast<const char16_t*>(src), src_len,
                              output);
}

bool Utf16ToUtf8Into(const char16_t* src, size_t src_len, std::string* output) {
  return Utf16UnitsToUtf8Into(src, src_len, output);
}

std::string WideToUtf8(std::wstring_view wide) {
  std::string result;
  WideToUtf8Into(wide.data(), wide.size(), &result);
  return result;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string result;
  Utf16UnitsToUtf8Into(utf16.data(), utf16.size(), &result);
  return result;
}

std::wstring CopyToWideString(std::u16string_view utf16) {
  return std::wstring(utf16.begin(), utf16.end());
}

std::wstring AsciiToWide(std::string_view ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

std::string WideToAscii(std::wstring_view wide) {
  std::string result(wide.size(), '\0');
  for (size_t i = 0; i < wide.size(); ++i)
    result[i] = static_cast<char>(wide[i]);
  return result;
}

bool StringIsAllAscii(std::string_view text) {
  return IsAllAsciiImpl(reinterpret_cast<const uint8_t*>(text.data()),
                        text.size(), 0x8080808080808080ull);
}

bool WideIsAllAscii(std::wstring_view text) {
  return IsAllAsciiImpl(reinterpret_cast<const uint16_t*>(text.data()),
                        text.size(), 0xFF80FF80FF80FF80ull);
}

bool StringIsUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = DecodeUtf8(p + i, n - i);
    if (!step.ok || !IsValidCharacter(step.code_point)) return false;
    i += step.consumed;
  }
  return true;
}

bool ReadUtf8CodePoint(std::string_view text, size_t* position,
                       uint32_t* code_point) {
  if (*position >= text.size()) return false;
  const Utf8Step step =
      DecodeUtf8(reinterpret_cast<const uint8_t*>(text.data()) + *position,
                 text.size() - *position);
  *position += step.consumed - 1;
  *code_point = step.ok ? step.code_point : 0xFFFFFFFFu;
  return step.ok && IsValidCodePoint(step.code_point);
}

bool ReadUtf16CodePoint(std::u16string_view text, size_t* position,
                        uint32_t* code_point) {
  const size_t i = *position;
  if (i >= text.size()) return false;
  const uint32_t u = text[i];
  if (u < 0xD800 || u > 0xDFFF) {
    *code_point = u;
    return true;
  }
  if (u > 0xDBFF || i + 1 >= text.size()) return false;
  const uint32_t trail = text[i + 1];
  if (trail < 0xDC00 || trail > 0xDFFF) return false;
  *code_point = 0x10000 + ((u - 0xD800) << 10) + (trail - 0xDC00);
  *position = i + 1;
  return true;
}

size_t AppendUtf8CodePoint(uint32_t cp, std::string* output) {
  if (cp < 0x80) {
    output->push_back(static_cast<char>(cp));
    return 1;
  }
  if (cp < 0x800) {
    output->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    output->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    return 2;
  }
  if (cp <= 0xFFFF) {
    output->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    output->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    output->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    return 3;
  }
  output->push_back(static_cast<char>(0xF0 | (cp >> 18)));
  output->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
  output->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  output->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  return 4;
}

std::string WideToCodePage(const std::wstring& wide, uint32_t code_page) {
  if (wide.empty() || wide.size() > std::numeric_limits<int>::max())
    return std::string();
  const int len = static_cast<int>(wide.size());
  const int size = WideCharToMultiByte(code_page, 0, wide.data(), len, nullptr,
                                       0, nullptr, nullptr);
  if (size == 0) return std::string();
  std::string result(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(code_page, 0, wide.data(), len, result.data(), size,
                          nullptr, nullptr) == 0)
    return std::string();
  return result;
}

std::wstring CodePageToWide(std::string_view text, uint32_t code_page) {
  if (text.empty() || text.size() > std::numeric_limits<int>::max())
    return std::wstring();
  const int len = static_cast<int>(text.size());
  const int size =
      MultiByteToWideChar(code_page, 0, text.data(), len, nullptr, 0);
  if (size == 0) return std::wstring();
  std::wstring result(static_cast<size_t>(size), L'\0');
  if (MultiByteToWideChar(code_page, 0, text.data(), len, result.data(),
                          size) == 0)
    return std::wstring();
  return result;
}

std::string WideToUtf8Sys(const std::wstring& wide) {
  return WideToCodePage(wide, CP_UTF8);
}

std::wstring Utf8ToWideSys(std::string_view utf8) {
  return CodePageToWide(utf8, CP_UTF8);
}

bool NamedEncodingToWide(std::string_view text, const char* encoding_name,
                         EncodingErrorMode mode, std::wstring* output) {
  output->clear();
  if (text.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return false;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(encoding_name, &status);
  if (U_FAILURE(status)) return false;

  switch (mode) {
    case EncodingErrorMode::Fail:
      ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr,
                          nullptr, &status);
      break;
    case EncodingErrorMode::Skip:
      ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_SKIP, nullptr, nullptr,
                          nullptr, &status);
      break;
    case EncodingErrorMode::Substitute:
      ucnv_setToUCallBack(converter, SubstituteCallback, nullptr, nullptr,
                          nullptr, &status);
      break;
  }

  const size_t capacity = text.size() + 1;
  UChar stack_buffer[128] = {};
  std::unique_ptr<UChar[]> heap_buffer;
  UChar* buffer = stack_buffer;
  if (capacity > std::size(stack_buffer)) {
    heap_buffer = std::make_unique<UChar[]>(capacity);
    buffer = heap_buffer.get();
  }
  int32_t length = 0;
  if (U_SUCCESS(status)) {
    length =
        ucnv_toUChars(converter, buffer, static_cast<int32_t>(capacity),
                      text.data(), static_cast<int32_t>(text.size()), &status);
  }
  ucnv_close(converter);
  if (U_FAILURE(status)) return false;
  output->assign(reinterpret_cast<const wchar_t*>(buffer),
                 static_cast<size_t>(length));
  return true;
}

std::ostream& WriteWideCStringToStream(std::ostream& out, const wchar_t* text) {
  if (!text) return out;
  return out << WideToUtf8(text);
}

std::ostream& WriteWideStringToStream(std::ostream& out,
                                      const std::wstring& text) {
  return out << WideToUtf8(text);
}

std::ostream& WriteUtf16StringToStream(std::ostream& out,
                                       const std::u16string& text) {
  return out << Utf16ToUtf8(text);
}

}  // namespace base
