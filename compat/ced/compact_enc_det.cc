/*
 * Guesses an encoding by trying, in order, plain 7-bit ASCII, well-formed UTF-8, a Cyrillic
 * letter-case heuristic and finally ICU's charset detector. The detector's name is mapped through
 * kEncodings. A Shift_JIS answer from ICU becomes CP932 when lead bytes that only Microsoft's
 * table assigns appear. When nothing matches, a known encoding hint is returned, marked
 * unreliable. Each call opens and closes its own ICU detector, so calls share no state.
 */
#include "compat/ced/compact_enc_det.h"

#include <unicode/ucsdet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ced {
namespace {

struct NamedEncoding {
  const char* name;
  Encoding encoding;
};

// The detector's names and ours; the first row of a code gives its MIME
// name.
constexpr NamedEncoding kEncodings[] = {
    {"ISO-8859-1", ISO_8859_1},
    {"ISO-8859-2", ISO_8859_2},
    {"ISO-8859-5", ISO_8859_5},
    {"ISO-8859-6", ISO_8859_6},
    {"ISO-8859-7", ISO_8859_7},
    {"ISO-8859-8", ISO_8859_8},
    {"ISO-8859-9", ISO_8859_9},
    {"EUC-JP", JAPANESE_EUC_JP},
    {"Shift_JIS", JAPANESE_SHIFT_JIS},
    {"ISO-2022-JP", JAPANESE_JIS},
    {"Big5", CHINESE_BIG5},
    {"EUC-KR", KOREAN_EUC_KR},
    {"CP932", JAPANESE_CP932},
    {"UTF-8", UTF8},
    {"US-ASCII", ASCII_7BIT},
    {"KOI8-R", RUSSIAN_KOI8_R},
    {"windows-1251", RUSSIAN_CP1251},
    {"windows-1252", MSFT_CP1252},
    {"windows-1250", MSFT_CP1250},
    {"windows-1254", MSFT_CP1254},
    {"windows-1256", MSFT_CP1256},
    {"windows-1255", MSFT_CP1255},
    {"ISO-8859-8-I", ISO_8859_8_I},
    {"windows-1253", MSFT_CP1253},
    {"IBM866", RUSSIAN_CP866},
    {"ISO-2022-KR", ISO_2022_KR},
    {"GB18030", GB18030},
    {"ISO-2022-CN", ISO_2022_CN},
    {"UTF-16BE", UTF16BE},
    {"UTF-16LE", UTF16LE},
    {"UTF-32BE", UTF32BE},
    {"UTF-32LE", UTF32LE},
    {"X-KDDI-Shift_JIS", KDDI_SHIFT_JIS},
    {"X-DoCoMo-Shift_JIS", DOCOMO_SHIFT_JIS},
    {"X-SoftBank-Shift_JIS", SOFTBANK_SHIFT_JIS},
};

// Matches an ICU name case-sensitively; a null name or one missing from the table gives false and
// leaves the caller's fallback in place.
bool FromName(const char* name, Encoding* encoding) {
  if (!name) return false;
  for (const NamedEncoding& entry : kEncodings) {
    if (std::strcmp(entry.name, name) == 0) {
      *encoding = entry.encoding;
      return true;
    }
  }
  return false;
}

// Screens an integer hint: 9999 matches no row and becomes UNKNOWN_ENCODING.
bool IsKnown(int code) {
  for (const NamedEncoding& entry : kEncodings) {
    if (entry.encoding == code) return true;
  }
  return false;
}

bool IsSevenBit(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Well-formed UTF-8: no overlong forms, surrogates, values above U+10FFFF
// or cut sequences.
bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint8_t low = 0x80, high = 0xBF;
    // The narrowed second-byte ranges reject overlong forms (E0 below A0, F0 below 90), surrogates
    // (ED above 9F) and values past U+10FFFF (F4 above 8F). C0, C1 and F5 and above are never
    // leads.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence running past the end fails: "\xE3\x81" alone has i 0, extra 2 and size 2, and 2
    // >= 2.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t t = static_cast<uint8_t>(text[i + k]);
      const uint8_t lo = k == 1 ? low : 0x80;
      const uint8_t hi = k == 1 ? high : 0xBF;
      if (t < lo || t > hi) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Lead bytes that only Microsoft's extension of Shift_JIS assigns: NEC's
// row 13, NEC's selection of IBM's characters and IBM's own.
bool HasCp932OnlyLeads(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    const bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    if (!lead) continue;
    if (c == 0x87 || c == 0xED || c == 0xEE || (c >= 0xFA && c <= 0xFC)) {
      return true;
    }
    // Skipping the trail keeps it from being read as a lead: in 82 ED the ED is a trail and must
    // not count as a CP932-only lead.
    ++i;  // the trail byte
  }
  return false;
}

// How the high bytes of a Cyrillic single-byte code page split into lower
// and upper case letters.
struct CyrillicPage {
  Encoding encoding;
  bool (*is_lower)(uint8_t);
  bool (*is_upper)(uint8_t);
};

// KOI8-R splits case the other way round from windows-1251: C0 to DF are lower case there and
// upper case in windows-1251.
constexpr CyrillicPage kCyrillicPages[] = {
    {RUSSIAN_CP866,
     [](uint8_t c) {
       return (c >= 0xA0 && c <= 0xAF) || (c >= 0xE0 && c <= 0xEF) || c == 0xF1;
     },
     [](uint8_t c) { return (c >= 0x80 && c <= 0x9F) || c == 0xF0; }},
    {RUSSIAN_CP1251, [](uint8_t c) { return c >= 0xE0 || c == 0xB8; },
     [](uint8_t c) { return (c >= 0xC0 && c <= 0xDF) || c == 0xA8; }},
    {RUSSIAN_KOI8_R,
     [](uint8_t c) { return (c >= 0xC0 && c <= 0xDF) || c == 0xA3; },
     [](uint8_t c) { return c >= 0xE0 || c == 0xB3; }},
};

// Cyrillic names are mostly letters, mostly lower case, and mostly
// non-ASCII; western names carry only a few accented letters among ASCII
// ones. The page under which every high byte is a letter and lower case
// prevails is the answer; when none fits, the text is not Cyrillic.
bool DetectCyrillic(std::string_view text, Encoding* encoding, bool* reliable) {
  size_t high = 0, ascii_letters = 0;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ++high;
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      ++ascii_letters;
    }
  }
  // Needs at least three high bytes, and no fewer high bytes than ASCII letters; western names
  // with a few accents among many ASCII letters stop here.
  if (high < 3 || high < ascii_letters) return false;
  int best = -1, runner_up = -1;
  long best_score = 0, runner_up_score = 0;
  for (size_t p = 0; p < std::size(kCyrillicPages); ++p) {
    size_t lower = 0, upper = 0;
    for (unsigned char c : text) {
      if (c < 0x80) continue;
      if (kCyrillicPages[p].is_lower(c)) {
        ++lower;
      } else if (kCyrillicPages[p].is_upper(c)) {
        ++upper;
      }
    }
    // Letters must cover nine in ten high bytes, and lower case must lead.
    if ((lower + upper) * 10 < high * 9 || lower <= upper) continue;
    // Lower case weighs double. With 20 high bytes, 18 lower and 2 upper, 200 >= 180 and 18 > 2
    // both pass, and the score is 38.
    const long score = static_cast<long>(lower * 2 + upper);
    // Only a strictly greater score displaces the best, so on a tie the earlier page stays best
    // and the later one becomes runner-up.
    if (best < 0 || score > best_score) {
      runner_up = best;
      runner_up_score = best_score;
      best = static_cast<int>(p);
      best_score = score;
    } else if (runner_up < 0 || score > runner_up_score) {
      runner_up = static_cast<int>(p);
      runner_up_score = score;
    }
  }
  // The answer is reliable only when a single page passed both tests.
  if (best < 0) return false;
  *encoding = kCyrillicPages[best].encoding;
  *reliable = runner_up < 0;
  return true;
}

// The charset detector's best guess with its confidence (0 to 100).
bool DetectWithIcu(std::string_view text, Encoding* encoding, int* confidence) {
  // An ICU call made after a failure leaves the status failed, so one check after a chain of calls
  // covers the whole chain.
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector* detector = ucsdet_open(&status);
  if (U_FAILURE(status)) return false;
  bool found = false;
  ucsdet_setText(detector, text.data(), static_cast<int32_t>(text.size()),
                 &status);
  const UCharsetMatch* match =
      U_SUCCESS(status) ? ucsdet_detect(detector, &status) : nullptr;
  if (U_SUCCESS(status) && match) {
    const char* name = ucsdet_getName(match, &status);
    *confidence = ucsdet_getConfidence(match, &status);
    found = U_SUCCESS(status) && FromName(name, encoding);
  }
  ucsdet_close(detector);
  return found;
}

}  // namespace

const char* MimeEncodingName(Encoding encoding) {
  for (const NamedEncoding& entry : kEncodings) {
    if (entry.encoding == encoding) return entry.name;
  }
  return "unknown";
}

Encoding CompactEncDet::DetectEncoding(
    const char* text, int length, const char* /*url_hint*/,
    const char* /*http_charset_hint*/, const char* /*meta_charset_hint*/,
    int encoding_hint, Language /*language_hint*/,
    TextCorpusType /*corpus_type*/, bool ignore_7bit_mail_encodings,
    int* bytes_consumed, bool* is_reliable) {
  // A hint is used only when it is one of the table's codes.
  const Encoding fallback = IsKnown(encoding_hint)
                                ? static_cast<Encoding>(encoding_hint)
                                : UNKNOWN_ENCODING;
  int consumed = 0;
  bool reliable = false;
  Encoding result = fallback;
  // Null text or a non-positive length skips detection; the fallback is returned unreliable with
  // zero bytes consumed.
  if (text && length > 0) {
    const std::string_view sample(text, static_cast<size_t>(length));
    consumed = length;
    Encoding guess = UNKNOWN_ENCODING;
    int confidence = 0;
    // ASCII is tested before UTF-8 because 7-bit text is also well-formed UTF-8. The whole sample
    // is examined, so consumed equals length on this path.
    if (IsSevenBit(sample)) {
      result = ASCII_7BIT;
      reliable = true;
      // Only escapes can make 7-bit text something else.
      if (!ignore_7bit_mail_encodings && sample.find('\x1B') != sample.npos &&
          DetectWithIcu(sample, &guess, &confidence) &&
          (guess == JAPANESE_JIS || guess == ISO_2022_KR ||
           guess == ISO_2022_CN)) {
        // Reached only when an escape byte is present and ICU answers with an ISO-2022 code; any
        // other answer leaves the result ASCII and reliable.
        result = guess;
        reliable = confidence >= 50;
      }
    } else if (IsUtf8(sample)) {
      result = UTF8;
      reliable = true;
    } else if (DetectCyrillic(sample, &guess, &reliable)) {
      // The Cyrillic test runs before ICU, so a fitting page decides the answer, and it has
      // already set reliability itself.
      result = guess;
    } else if (DetectWithIcu(sample, &guess, &confidence)) {
      result = guess;
      if (guess == JAPANESE_SHIFT_JIS && HasCp932OnlyLeads(sample)) {
        result = JAPANESE_CP932;
      }
      // A confidence of 50 or more counts as reliable; below that the guess still stands.
      reliable = confidence >= 50;
    }
  }
  if (bytes_consumed) *bytes_consumed = consumed;
  if (is_reliable) *is_reliable = reliable;
  return result;
}

}  // namespace ced
