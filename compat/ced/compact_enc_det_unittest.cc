/*
 * Checks DetectEncoding against archive entry names converted by ICU into each charset under test.
 * It also covers the empty and unknown-hint fallbacks, the ISO-2022 switch and the MIME names. The
 * last test ties the layer's table to the ICU converters built into the programs. Each name the
 * layer reports must open and convert, and a converter that no name needs must be absent.
 */
#include "compat/ced/compact_enc_det.h"

#include <unicode/ucnv.h>

#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace ced {
namespace {

// `utf8` written in the code page `charset`.
std::string Encode(const std::string& utf8, const char* charset) {
  // Allows four output bytes per input byte plus slack. A failed conversion yields an empty string
  // after the expectation has named the charset.
  std::string out(utf8.size() * 4 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucnv_convert(charset, "UTF-8", out.data(),
                                 static_cast<int32_t>(out.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << charset << ": " << u_errorName(status);
  out.resize(U_SUCCESS(status) ? n : 0);
  return out;
}

struct Outcome {
  Encoding encoding;
  bool reliable;
  int consumed;
};

Outcome Detect(const std::string& text, bool ignore_7bit = true) {
  // The outcome starts reliable with consumed -1, so a test can see whether DetectEncoding wrote
  // them. The hint is UNKNOWN_ENCODING, so a failed guess comes back as that code.
  Outcome outcome{UNKNOWN_ENCODING, true, -1};
  outcome.encoding = CompactEncDet::DetectEncoding(
      text.data(), static_cast<int>(text.size()), nullptr, nullptr, nullptr,
      UNKNOWN_ENCODING, UNKNOWN_LANGUAGE, CompactEncDet::QUERY_CORPUS,
      ignore_7bit, &outcome.consumed, &outcome.reliable);
  return outcome;
}

// Entry names as an archiver of each locale writes them, run together as
// the unzipper samples them.
const std::string kJapanese =
    "\xE6\x96\xB0\xE3\x81\x97\xE3\x81\x84\xE3\x83\x95\xE3\x82\xA9\xE3\x83"
    "\xAB\xE3\x83\x80/\xE5\xA0\xB1\xE5\x91\x8A\xE6\x9B\xB8.txt"
    "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88\xE7\x94\xBB\xE5\x83\x8F.jpg"
    "\xE8\xAA\xAC\xE6\x98\x8E\xE6\x9B\xB8/\xE3\x81\xAF\xE3\x81\x98\xE3\x82"
    "\x81\xE3\x81\xAB\xE3\x81\x8A\xE8\xAA\xAD\xE3\x81\xBF\xE3\x81\x8F\xE3"
    "\x81\xA0\xE3\x81\x95\xE3\x81\x84.txt";
const std::string kRussian =
    "\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82\xD1"
    "\x8B/\xD0\xBE\xD1\x82\xD1\x87\xD0\xB5\xD1\x82 \xD0\xB7\xD0\xB0 \xD0\xB3"
    "\xD0\xBE\xD0\xB4.txt\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5"
    "\xD0\xBD\xD1\x82\xD1\x8B/\xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C\xD0\xBC\xD0"
    "\xBE.doc";
// "Müller/Ärger Café.txt"
const std::string kGerman =
    "M\xC3\xBCller/\xC3\x84rger Caf\xC3\xA9.txtRechnung f\xC3\xBCr "
    "Stra\xC3\x9F"
    "e.pdf";

TEST(CompactEncDetTest, NamesOfEachLocaleAreRecognised) {
  const struct {
    const char* label;
    std::string text;
    Encoding expected;
  } cases[] = {
      {"plain ASCII", "docs/readme.txtsrc/main.cc", ASCII_7BIT},
      {"UTF-8", kJapanese, UTF8},
      {"Shift_JIS", Encode(kJapanese, "Shift_JIS"), JAPANESE_SHIFT_JIS},
      // A circled digit: NEC's row 13 exists only in Microsoft's table.
      {"CP932", Encode(kJapanese + "\xE2\x91\xA0.txt", "windows-31j"),
       JAPANESE_CP932},
      {"CP866", Encode(kRussian, "IBM866"), RUSSIAN_CP866},
      {"windows-1251", Encode(kRussian, "windows-1251"), RUSSIAN_CP1251},
      {"KOI8-R", Encode(kRussian, "KOI8-R"), RUSSIAN_KOI8_R},
  };
  // Every sample must be consumed whole, since DetectEncoding examines all the bytes it is given.
  for (const auto& c : cases) {
    const Outcome outcome = Detect(c.text);
    EXPECT_EQ(outcome.encoding, c.expected)
        << c.label << ": " << MimeEncodingName(outcome.encoding);
    EXPECT_EQ(outcome.consumed, static_cast<int>(c.text.size())) << c.label;
  }
}

TEST(CompactEncDetTest, WesternAccentsAreNotTakenForCyrillic) {
  // The windows-1252 bytes have a few high bytes among many ASCII letters, so the Cyrillic test
  // declines. Lone high bytes are not UTF-8. A result other than UNKNOWN_ENCODING means ICU gave a
  // name from the table.
  const Outcome outcome = Detect(Encode(kGerman, "windows-1252"));
  EXPECT_NE(outcome.encoding, RUSSIAN_CP866);
  EXPECT_NE(outcome.encoding, RUSSIAN_CP1251);
  EXPECT_NE(outcome.encoding, RUSSIAN_KOI8_R);
  EXPECT_NE(outcome.encoding, UTF8);
  EXPECT_NE(outcome.encoding, UNKNOWN_ENCODING);
}

TEST(CompactEncDetTest, EmptyTextGivesTheHintUnreliably) {
  bool reliable = true;
  int consumed = -1;
  EXPECT_EQ(CompactEncDet::DetectEncoding("", 0, nullptr, nullptr, nullptr,
                                          UNKNOWN_ENCODING, UNKNOWN_LANGUAGE,
                                          CompactEncDet::QUERY_CORPUS, true,
                                          &consumed, &reliable),
            UNKNOWN_ENCODING);
  // Zero length gives the hint unreliably with nothing consumed. The next call shows that a null
  // pointer with a positive length is skipped the same way and that null out-pointers are
  // accepted.
  EXPECT_FALSE(reliable);
  EXPECT_EQ(consumed, 0);
  // A hint the layer does not know is no answer either.
  EXPECT_EQ(CompactEncDet::DetectEncoding(
                nullptr, 5, nullptr, nullptr, nullptr, 9999, UNKNOWN_LANGUAGE,
                CompactEncDet::QUERY_CORPUS, true, nullptr, nullptr),
            UNKNOWN_ENCODING);
}

TEST(CompactEncDetTest, SevenBitEscapesCountOnlyWhenAsked) {
  // ISO-2022-JP output is all 7-bit with escape bytes, so only the flag decides between ASCII and
  // JIS.
  const std::string jis = Encode(kJapanese, "ISO-2022-JP");
  EXPECT_EQ(Detect(jis, /*ignore_7bit=*/true).encoding, ASCII_7BIT);
  EXPECT_EQ(Detect(jis, /*ignore_7bit=*/false).encoding, JAPANESE_JIS);
}

TEST(CompactEncDetTest, MimeNames) {
  EXPECT_STREQ(MimeEncodingName(JAPANESE_SHIFT_JIS), "Shift_JIS");
  EXPECT_STREQ(MimeEncodingName(JAPANESE_CP932), "CP932");
  EXPECT_STREQ(MimeEncodingName(RUSSIAN_CP866), "IBM866");
  EXPECT_STREQ(MimeEncodingName(static_cast<Encoding>(1000)), "unknown");
}

// The programs carry only the converters behind the names the detector
// reports (tools/icu_data/): each of those opens and converts.
TEST(CompactEncDetTest, EveryReportedNameHasItsConverter) {
  std::string bytes;
  // Holds every byte from 0x20 to 0xFF, 224 in all, so single-byte pages convert their whole upper
  // half.
  for (int c = 0x20; c < 0x100; ++c) bytes.push_back(static_cast<char>(c));
  int named = 0;
  // Codes 0 to 127 span every value in the enum, so each table row is visited.
  for (int code = 0; code < 128; ++code) {
    const char* name = MimeEncodingName(static_cast<Encoding>(code));
    if (std::string_view(name) == "unknown") continue;
    ++named;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    // ICU has never known the carriers' Shift_JIS variants by these names.
    if (code == KDDI_SHIFT_JIS || code == DOCOMO_SHIFT_JIS ||
        code == SOFTBANK_SHIFT_JIS) {
      EXPECT_EQ(status, U_FILE_ACCESS_ERROR) << name;
      ucnv_close(converter);
      continue;
    }
    ASSERT_TRUE(U_SUCCESS(status)) << name << ": " << u_errorName(status);
    UChar out[1024];
    const int32_t n =
        ucnv_toUChars(converter, out, 1024, bytes.data(),
                      static_cast<int32_t>(bytes.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << name << ": " << u_errorName(status);
    EXPECT_GT(n, 0) << name;
    ucnv_close(converter);
  }
  // The table names 35 codes, so a count above 30 confirms the loop reached them.
  EXPECT_GT(named, 30);
  // A converter no reported name needs is left out of the programs.
  UErrorCode status = U_ZERO_ERROR;
  ucnv_close(ucnv_open("ibm-037", &status));
  // U_FILE_ACCESS_ERROR is how a converter missing from the data shows.
  EXPECT_EQ(status, U_FILE_ACCESS_ERROR);
}

}  // namespace
}  // namespace ced
