#ifndef BASE_TIME_DATE_TEXT_PARSER_H_
#define BASE_TIME_DATE_TEXT_PARSER_H_

// Parses dates written by people and by other programs (cookie expiry
// attributes, RFC 822/1123 and ISO 8601 dates, numeric dates with a
// 12-hour clock and the like). The text is scanned once; each token fills
// one still-empty field (weekday, month, day, year, time of day, zone).
// A date without a zone is UTC or local time as the caller asks. The text
// is untrusted: every problem is a failure result, never a crash.

#include <cstdint>
#include <string_view>

#include "base/time/time.h"

namespace base {

// A broken-down calendar time. `month` and `weekday` (0 = Sunday) and
// `day_of_year` are 0-based; `day_of_month` is 1-based. The offsets are in
// seconds east of UTC.
struct ParseDateFields {
  int32_t microseconds = 0;
  int32_t seconds = 0;
  int32_t minutes = 0;
  int32_t hours = 0;
  int32_t day_of_month = 1;
  int32_t month = 0;
  int16_t year = 1970;
  int8_t weekday = 0;
  int16_t day_of_year = 0;
  int32_t zone_offset = 0;
  int32_t daylight_offset = 0;
};

// Subtracts the offsets and carries every field into its range, then
// computes the day of year and the weekday.
void NormalizeCalendarFields(ParseDateFields* fields);

// Microseconds since 1970-01-01 00:00 UTC. The text ends at its end or at
// a NUL, whichever comes first.
bool ParseFreeFormDate(std::string_view text, bool default_to_utc,
                       int64_t* microseconds);

// False for an empty text; `is_local` reads a zoneless date as local time.
bool ParseDateText(std::string_view text, bool is_local, Time* time);

}  // namespace base

#endif  // BASE_TIME_DATE_TEXT_PARSER_H_
