#ifndef COMPAT_CED_COMPACT_ENC_DET_H_
#define COMPAT_CED_COMPACT_ENC_DET_H_

// Guesses the character encoding of a sample of raw bytes (such as the
// entry names of a zip archive) and says whether the guess is reliable.
// Built over ICU's charset detector, with two additions of our own that
// the detector lacks: CP932-only lead bytes turn a Shift_JIS guess into
// CP932, and Cyrillic text is told apart between CP866, windows-1251 and
// KOI8-R by where its letters fall. Codes are small stable integers; the
// ones callers switch on (Shift_JIS 11, CP932 21, UTF-8 22, unknown 23,
// 7-bit ASCII 24, CP866 42 and the carrier variants of Shift_JIS 70 to 72)
// never change. Thread-safe: every call uses its own detector.

#include <cstddef>

namespace ced {

enum Encoding : int {
  ISO_8859_1 = 0,
  ISO_8859_2 = 1,
  ISO_8859_5 = 4,
  ISO_8859_6 = 5,
  ISO_8859_7 = 6,
  ISO_8859_8 = 7,
  ISO_8859_9 = 8,
  JAPANESE_EUC_JP = 10,
  JAPANESE_SHIFT_JIS = 11,
  JAPANESE_JIS = 12,
  CHINESE_BIG5 = 13,
  KOREAN_EUC_KR = 16,
  JAPANESE_CP932 = 21,
  UTF8 = 22,
  UNKNOWN_ENCODING = 23,
  ASCII_7BIT = 24,
  RUSSIAN_KOI8_R = 25,
  RUSSIAN_CP1251 = 26,
  MSFT_CP1252 = 27,
  MSFT_CP1250 = 29,
  MSFT_CP1254 = 31,
  MSFT_CP1256 = 35,
  MSFT_CP1255 = 36,
  ISO_8859_8_I = 37,
  MSFT_CP1253 = 41,
  RUSSIAN_CP866 = 42,
  ISO_2022_KR = 44,
  GB18030 = 46,
  ISO_2022_CN = 48,
  UTF16BE = 58,
  UTF16LE = 59,
  UTF32BE = 63,
  UTF32LE = 64,
  KDDI_SHIFT_JIS = 70,
  DOCOMO_SHIFT_JIS = 71,
  SOFTBANK_SHIFT_JIS = 72,
};

// Only `UNKNOWN_LANGUAGE` is acted on: a language hint is accepted and
// otherwise ignored.
enum Language : int { ENGLISH = 0, UNKNOWN_LANGUAGE = 26 };

// The MIME name of an encoding ("Shift_JIS", "IBM866", "UTF-8"), or
// "unknown" for a code this layer does not know.
const char* MimeEncodingName(Encoding encoding);

class CompactEncDet {
 public:
  enum TextCorpusType {
    WEB_CORPUS = 0,
    XML_CORPUS = 1,
    QUERY_CORPUS = 2,
    EMAIL_CORPUS = 3,
  };

  // Guesses the encoding of `text` (`length` bytes; any bytes). The URL,
  // HTTP and meta charset hints may be null and are not used; neither are
  // the language and the corpus type. `encoding_hint` is the answer,
  // unreliable, when the text is empty or matches nothing. With
  // `ignore_7bit_mail_encodings`, text of 7-bit bytes is ASCII even when it
  // holds ISO-2022 escapes. Fills `bytes_consumed` (the bytes examined) and
  // `is_reliable`, either of which may be null. Never fails.
  static Encoding DetectEncoding(
      const char* text, int length, const char* url_hint,
      const char* http_charset_hint, const char* meta_charset_hint,
      int encoding_hint, Language language_hint, TextCorpusType corpus_type,
      bool ignore_7bit_mail_encodings, int* bytes_consumed, bool* is_reliable);
};

}  // namespace ced

#endif  // COMPAT_CED_COMPACT_ENC_DET_H_
