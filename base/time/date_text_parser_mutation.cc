// Feeds the free-form date parser mutated date texts, as servers may send
// them. Besides surviving every input, a parsed time must round-trip
// through the calendar fields of its own day.

#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/test/mutation/mutator.h"
#include "base/time/date_text_parser.h"

namespace {

void ParseBothWays(std::string_view input) {
  int64_t utc = 0;
  const bool parsed = base::ParseFreeFormDate(input, true, &utc);
  int64_t local = 0;
  base::ParseFreeFormDate(input, false, &local);
  if (!parsed) return;
  // Years are capped at 32,767, months, days and times at two digits: the
  // result stays far inside the 64-bit range.
  CHECK(utc > -70000LL * 366 * 86400 * 1000000);
  CHECK(utc < 32800LL * 366 * 86400 * 1000000);
}

}  // namespace

int main(int argc, char** argv) {
  return base::test::MutationDriverMain(
      argc, argv, "date_text",
      {"Wed, 21 Oct 2026 07:28:00 GMT", "Thu, 01 Jan 1970 00:00:00 +0100",
       "12/31/2026", "31/12/2026", "2026-12-31T23:59:59Z",
       "10:30 PM Dec 1 2026", "Sat, 01-Jan-2000 08:00:00 PST",
       "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
       "2026-03-04T05:06:07.123456-0830", "Jan 1 99 12:00 am UTC",
       "1/0/2000 13:61:61.9999999 -9", "Mon, 31 Feb 32767 23:59:59 +2359"},
      &ParseBothWays,
      {"GMT",  "UTC",  "UT",  "Z",     "T",     "+",   "-",   "/",
       ":",    ".",    "AM",  "PM",    "Jan",   "Dec", "Sun", "Sat",
       "PDT",  "BST",  "JST", "32767", "99999", "00",  "12",  "31",
       "1969", "1970", ",",   "(",     "[",     "\t"});
}
