/*
 * Checks the free-form parser against expected microseconds built by Utc. Utc normalizes calendar
 * fields and counts days from 1970 with the parser's leap-year formula. The cases cover common
 * formats, two-digit years, AM/PM, zone words, numeric offsets and day or month zero. Other tests
 * cover rejection of incomplete and oversized texts, the token limit, the UTC or local choice for
 * zoneless dates, and carrying in NormalizeCalendarFields.
 */
#include "base/time/date_text_parser.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// Microseconds of a UTC calendar time.
int64_t Utc(int year, int month, int day, int hour = 0, int minute = 0,
            int second = 0) {
  ParseDateFields fields;
  fields.year = static_cast<int16_t>(year);
  fields.month = month - 1;
  fields.day_of_month = day;
  fields.hours = hour;
  fields.minutes = minute;
  fields.seconds = second;
  // Normalizing first lets a case pass day 0 or an hour of 24 and still get the day_of_year of the
  // resulting date.
  NormalizeCalendarFields(&fields);
  const int64_t y = fields.year;
  // The constant makes 1970-01-01 day 0, matching the parser's count.
  const int64_t days = 365 * y + (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400 -
                       719527 + fields.day_of_year;
  return (days * 86400 + fields.hours * 3600 + fields.minutes * 60 +
          fields.seconds) *
         1000000;
}

TEST(DateTextParserTest, ParsesCommonFormsInUtc) {
  constexpr int64_t kHour = 3600LL * 1000000;
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"Wed, 21 Oct 2026 07:28:00 GMT", Utc(2026, 10, 21, 7, 28)},
      {"Thu, 01 Jan 1970 00:00:00 +0100", -kHour},
      {"Thu, 01 Jan 1970 05:00:00 -05", 10 * kHour},
      {"12/31/2026", Utc(2026, 12, 31)},
      {"31/12/2026", Utc(2026, 12, 31)},
      {"2026-12-31T23:59:59Z", Utc(2026, 12, 31, 23, 59, 59)},
      {"10:30 PM Dec 1 2026", Utc(2026, 12, 1, 22, 30)},
      {"Dec 1 2026 12:15 AM", Utc(2026, 12, 1, 0, 15)},
      {"Dec 1 2026 12:15 pm", Utc(2026, 12, 1, 12, 15)},
      {"Jan 1 99", Utc(1999, 1, 1)},
      {"Jan 1 69", Utc(2069, 1, 1)},
      {"Sat, 01-Jan-2000 08:00:00 PST", Utc(2000, 1, 1, 16)},
      {"Sat, 01 Jul 2000 08:00:00 PDT", Utc(2000, 7, 1, 15)},
      {"1/0/2000", Utc(1999, 12, 31)},   // Day 0: the day before.
      {"2000-0-15", Utc(1999, 12, 15)},  // Month 0: December before.
      {"Feb 29 2024 1:02:03.5", Utc(2024, 2, 29, 1, 2, 3) + 500000},
  };
  // "+0100" is 60 minutes east, so midnight there is one hour before the epoch; "-05" puts 05:00
  // local at 10:00 UTC.
  for (const Case& c : cases) {
    int64_t us = 0;
    ASSERT_TRUE(ParseFreeFormDate(c.text, true, &us)) << c.text;
    EXPECT_EQ(us, c.expected) << c.text;
  }
}

TEST(DateTextParserTest, RejectsIncompleteAndHostileTexts) {
  // "Jan 1 2026" is three tokens, so 999 more make 1002, one past kMaxTokens; 997 more make 1000,
  // which still parses.
  std::string many_tokens = "Jan 1 2026";
  for (int i = 0; i < 999; ++i) many_tokens += " x";
  std::string within_limit = "Jan 1 2026";
  for (int i = 0; i < 997; ++i) within_limit += " x";
  // The NUL ends the text before 2026, so no year is found.
  const std::string with_nul("Jan 1\0 2026", 11);
  // "Dec 31" lacks a year, "13/13/2026" fits no order, 99999 is above the 32767 cap, and 5000
  // nines form one ignored number.
  for (const std::string& text :
       {std::string(), std::string("Dec 31"), std::string("13/13/2026"),
        std::string("Jan 1 99999"), many_tokens, with_nul,
        std::string(5000, '9'), std::string("::::////----++++")}) {
    int64_t us = 0;
    EXPECT_FALSE(ParseFreeFormDate(text, true, &us)) << text.substr(0, 40);
  }
  int64_t us = 0;
  EXPECT_TRUE(ParseFreeFormDate(within_limit, true, &us));
  Time time;
  EXPECT_FALSE(ParseDateText("", false, &time));
}

TEST(DateTextParserTest, ZonelessDateIsUtcOnlyWhenAsked) {
  // "UTC" is no zone word: the zone comes from the caller's choice.
  Time utc;
  Time local;
  Time gmt;
  // "UTC" matches no zone word by its first three letters, so these two results depend only on the
  // caller's flag.
  ASSERT_TRUE(ParseDateText("Wed, 21 Oct 2026 07:28:00 UTC", false, &utc));
  ASSERT_TRUE(ParseDateText("Wed, 21 Oct 2026 07:28:00 UTC", true, &local));
  ASSERT_TRUE(ParseDateText("Wed, 21 Oct 2026 07:28:00 GMT", true, &gmt));
  EXPECT_EQ(utc, Time::UnixEpoch() +
                     TimeDelta::FromMicroseconds(Utc(2026, 10, 21, 7, 28)));
  EXPECT_EQ(gmt, utc);  // A named zone wins over local time.
  // Local time differs from UTC by the zone's offset, at most a day.
  EXPECT_LE((local - utc).InMicroseconds(), 86400LL * 1000000);
  EXPECT_GE((local - utc).InMicroseconds(), -86400LL * 1000000);
}

TEST(DateTextParserTest, NormalizationCarriesEveryField) {
  ParseDateFields fields;
  fields.year = 2024;
  fields.month = 13;         // February of 2025 after the carry.
  fields.day_of_month = 29;  // Not in February 2025: March 1.
  fields.hours = 25;
  // Seconds -1 minus the 3600-second offset are -3601, carried to 59 seconds, 59 minutes and 25 -
  // 2 = 23 hours.
  fields.seconds = -1;
  fields.zone_offset = 3600;
  NormalizeCalendarFields(&fields);
  EXPECT_EQ(fields.year, 2025);
  EXPECT_EQ(fields.month, 2);
  EXPECT_EQ(fields.day_of_month, 1);
  EXPECT_EQ(fields.hours, 23);
  EXPECT_EQ(fields.minutes, 59);
  EXPECT_EQ(fields.seconds, 59);
  EXPECT_EQ(fields.zone_offset, 0);
  // 31 days of January plus 28 of February 2025 make March 1 day 59.
  EXPECT_EQ(fields.day_of_year, 59);
  EXPECT_EQ(fields.weekday, 6);  // 2025-03-01 was a Saturday.
}

}  // namespace
}  // namespace base
