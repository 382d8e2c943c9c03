/*
 * Turns loosely formatted date text into microseconds since 1970-01-01 00:00 UTC. A Scanner walks
 * the text once. It sends each token, by its first character, to a handler that records a month,
 * day, year, time of day, zone word or numeric offset, mostly only into fields still unset.
 * Between tokens it skips separators. Complete then requires month, day and year and carries
 * out-of-range fields through NormalizeWide. It takes the offset from the numeric offset, the zone
 * table, the caller's UTC choice or the local clock, and counts days from 1970.
 * NormalizeCalendarFields exposes the same carrying to callers.
 */
#include "base/time/date_text_parser.h"

#include <time.h>

#include <cerrno>

namespace base {

namespace {

// Scan fails as soon as it meets token number 1002, so a text of up to 1001 tokens is scanned.
constexpr int kMaxTokens = 1001;

// Values index kZones in the same order; kNoZone means neither a zone word nor a numeric offset
// was seen.
enum Zone {
  kNoZone = -1,
  kPst,
  kPdt,
  kMst,
  kMdt,
  kCst,
  kCdt,
  kEst,
  kEdt,
  kAst,
  kNst,
  kGmt,
  kBst,
  kMet,
  kEet,
  kJst
};

struct ZoneInfo {
  const char* word;
  int offset_minutes;
  int daylight_hours;
};
// Offsets are minutes east of UTC, and daylight_hours is added on top: PDT is -480 minutes plus
// one hour, which is UTC-7.
constexpr ZoneInfo kZones[] = {
    {"pst", -480, 0}, {"pdt", -480, 1}, {"mst", -420, 0}, {"mdt", -420, 1},
    {"cst", -360, 0}, {"cdt", -360, 1}, {"est", -300, 0}, {"edt", -300, 1},
    {"ast", -240, 0}, {"nst", -210, 0}, {"gmt", 0, 0},    {"bst", 0, 1},
    {"met", 60, 0},   {"eet", 120, 0},  {"jst", 540, 0},
};
// Only the first three letters of a word are compared, so "December" and "Sunday" match too.
constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kWeekdays[] = {"sun", "mon", "tue", "wed",
                                     "thu", "fri", "sat"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 lower-cases an ASCII letter, so one range test covers both cases.
bool IsLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
char Lower(char c) { return IsLetter(c) ? static_cast<char>(c | 0x20) : c; }

// Calendar fields wide enough that no carry can overflow.
struct Wide {
  int64_t microseconds, seconds, minutes, hours, day, month, year;
  int64_t weekday, day_of_year;
};

// Rounds toward negative infinity rather than zero. FloorDiv(-1, 60) is -1 where -1 / 60 is 0,
// which keeps Carry's remainder non-negative.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month is 0-based, so 1 is February, and callers keep it in 0..11.
int64_t DaysInMonth(int64_t month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  return month == 1 && IsLeap(year) ? 29 : kDays[month];
}

// Days from 1970-01-01 to January 1 of `year`.
int64_t DaysToYear(int64_t year) {
  // The leap-day terms count leap years before `year`, and the constant is the same sum for 1970:
  // 719050 + 492 - 19 + 4 - 719527 = 0.
  return 365 * year + (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400 -
         719527;
}

// Moves whole multiples of base from low into high, leaving low in 0..base-1. Seconds -1 become 59
// and take one from minutes.
void Carry(int64_t* low, int64_t* high, int64_t base) {
  *high += FloorDiv(*low, base);
  *low -= FloorDiv(*low, base) * base;
}

// Time fields carry up into day, and month carries into year before the day loops, so DaysInMonth
// only sees months 0..11.
void NormalizeWide(Wide* f) {
  Carry(&f->microseconds, &f->seconds, 1000000);
  Carry(&f->seconds, &f->minutes, 60);
  Carry(&f->minutes, &f->hours, 60);
  Carry(&f->hours, &f->day, 24);
  Carry(&f->month, &f->year, 12);
  // Borrows whole months while day is below 1: day 0 of January 2000 becomes December 31, 1999.
  while (f->day < 1) {
    if (--f->month < 0) {
      f->month = 11;
      --f->year;
    }
    f->day += DaysInMonth(f->month, f->year);
  }
  // Spills surplus days forward one month at a time: February 29, 2025 becomes March 1.
  while (f->day > DaysInMonth(f->month, f->year)) {
    f->day -= DaysInMonth(f->month, f->year);
    if (++f->month > 11) {
      f->month = 0;
      ++f->year;
    }
  }
  // day_of_year is 0-based, so January 1 is 0.
  f->day_of_year = f->day - 1;
  for (int64_t m = 0; m < f->month; ++m)
    f->day_of_year += DaysInMonth(m, f->year);
  // 1970-01-01 was a Thursday.
  f->weekday = FloorDiv(DaysToYear(f->year) + f->day_of_year + 4, 7);
  // Subtracting the floored quotient leaves a remainder in 0..6 with 0 for Sunday, also for days
  // before 1970.
  f->weekday = DaysToYear(f->year) + f->day_of_year + 4 - f->weekday * 7;
}

Wide ToWide(const ParseDateFields& fields) {
  Wide f = {};
  f.microseconds = fields.microseconds;
  // Offsets are seconds east of UTC and are taken off seconds here. NormalizeWide then spreads a
  // negative or oversized result over minutes, hours and days.
  f.seconds =
      int64_t{fields.seconds} - fields.zone_offset - fields.daylight_offset;
  f.minutes = fields.minutes;
  f.hours = fields.hours;
  f.day = fields.day_of_month;
  f.month = fields.month;
  f.year = fields.year;
  return f;
}

// Each Handle method gets the start of a token, records what it recognizes in the fields below and
// returns where scanning resumes. Complete reads the fields after Scan.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Scan();
  bool Complete(bool default_to_utc, int64_t* microseconds) const;

 private:
  // Reading past the end yields 0, the same as an embedded NUL, so every lookahead is bounded and
  // a NUL ends the text.
  char At(size_t i) const {
    if (i >= text_.size()) return 0;
    return text_[i];
  }
  size_t DigitsAt(size_t i) const {
    size_t n = 0;
    while (IsDigit(At(i + n))) ++n;
    return n;
  }
  // Saturates long runs: their values only matter up to a few digits.
  int64_t Number(size_t start, size_t count) const {
    int64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
      value = value * 10 + (At(start + i) - '0');
      // Capping at 1000000000 keeps later int casts in range: a run of 5000 nines reads as
      // 1000000000.
      if (value > 1000000000) value = 1000000000;
    }
    return value;
  }

  size_t HandleToken(size_t p);
  size_t HandleSign(size_t p);
  size_t HandleNumber(size_t p);
  size_t HandleWord(size_t p);
  // Returns the position after the date, or `p` when it is none.
  size_t TryNumericDate(size_t p, size_t first_digits);
  size_t HandleTime(size_t p, size_t hour_digits);
  size_t SkipToNextToken(size_t p) const;
  size_t SkipSeparators(size_t p) const;

  std::string_view text_;
  // -1 marks an unset field. month_ is 1-based here and Complete subtracts 1.
  int weekday_ = -1;
  int month_ = -1;
  int day_ = -1;
  int year_ = -1;
  int hour_ = -1;
  int minute_ = -1;
  int second_ = -1;
  int microsecond_ = -1;
  int zone_ = kNoZone;
  // In Complete a numeric offset wins over any zone word; HandleSign also sets zone_ to kGmt.
  bool has_offset_ = false;
  int offset_minutes_ = 0;
};

bool Scanner::Scan() {
  size_t p = 0;
  int tokens = 0;
  // Leading separators are skipped like those between tokens.
  p = SkipSeparators(p);
  while (At(p) != 0) {
    if (++tokens > kMaxTokens) return false;
    // Handlers return a position past what they consumed, and SkipToNextToken drops the rest of
    // the token. In "Jan1" the glued digit is lost.
    p = SkipToNextToken(HandleToken(p));
  }
  return true;
}

size_t Scanner::HandleToken(size_t p) {
  const char c = At(p);
  if (c == '+' || c == '-') return HandleSign(p);
  if (IsDigit(c)) return HandleNumber(p);
  if (IsLetter(c)) return HandleWord(p);
  // Any other character, such as ':' or '.', is stepped over alone.
  return p + 1;
}

size_t Scanner::HandleSign(size_t p) {
  const size_t digits = DigitsAt(p + 1);
  // Once an offset or a non-GMT zone is known, the sign is skipped. SkipToNextToken then runs over
  // its digits, so they are not read as a number.
  if (has_offset_ || (zone_ != kNoZone && zone_ != kGmt)) return p + 1;
  int64_t minutes = 0;
  // One or two digits are hours and four are hhmm, so "-0830" is -510 minutes; other lengths are
  // ignored.
  if (digits == 1 || digits == 2) {
    minutes = Number(p + 1, digits) * 60;
  } else if (digits == 4) {
    minutes = Number(p + 1, 2) * 60 + Number(p + 3, 2);
  } else {
    return p + 1;
  }
  has_offset_ = true;
  offset_minutes_ = static_cast<int>(At(p) == '-' ? -minutes : minutes);
  // A later zone word sets zone_ only when it is kNoZone, so it cannot replace this offset.
  zone_ = kGmt;
  return p + 1 + digits;
}

size_t Scanner::HandleNumber(size_t p) {
  const size_t digits = DigitsAt(p);
  const size_t end = p + digits;
  const char next = At(end);
  // Digits followed by '/' or '-' and another digit start a numeric date. Once a month is known
  // the number is skipped instead, and the separator goes to SkipSeparators.
  if ((next == '/' || next == '-') && IsDigit(At(end + 1))) {
    if (month_ != -1) return end;
    return TryNumericDate(p, digits);
  }
  if (next == ':') return HandleTime(p, digits);
  // Digits followed by a letter, as in "21st", are ignored.
  if (IsLetter(next)) return end;
  const int64_t value = Number(p, digits);
  // One digit can only be a day. Two digits are a day when below 32 and no day is set, otherwise a
  // year: 00..69 become 2000..2069 and 70..99 become 1970..1999. Four or five digits are a year,
  // and three or more than five are dropped.
  if (digits == 1) {
    if (day_ == -1) day_ = static_cast<int>(value);
  } else if (digits == 2) {
    if (day_ == -1 && value < 32) {
      day_ = static_cast<int>(value);
    } else if (year_ == -1) {
      year_ = static_cast<int>(value < 70 ? value + 2000 : value + 1900);
    }
  } else if (digits == 4 || digits == 5) {
    if (year_ == -1) year_ = static_cast<int>(value);
  }
  return end;
}

size_t Scanner::TryNumericDate(size_t p, size_t first_digits) {
  // Accepts 1, 2 or 4 digits first, 1 or 2 second, and 1, 2, 4 or 5 third; on a mismatch it
  // returns without setting any field.
  if (first_digits != 1 && first_digits != 2 && first_digits != 4)
    return p + first_digits;
  const size_t second = p + first_digits + 1;
  const size_t second_digits = DigitsAt(second);
  if (second_digits < 1 || second_digits > 2) return second + second_digits;
  const char separator = At(second + second_digits);
  const size_t third = second + second_digits + 1;
  if ((separator != '/' && separator != '-') || !IsDigit(At(third)))
    return second + second_digits;
  const size_t third_digits = DigitsAt(third);
  if (third_digits == 3 || third_digits > 5) return third + third_digits;
  const size_t end = third + third_digits;
  const char after = At(end);
  // Letters right after the date reject it, except a 'T' before a digit, which starts an ISO time.
  if (IsLetter(after) && !(after == 'T' && IsDigit(At(end + 1)))) return end;
  if (IsDigit(after)) return end;

  const int64_t a = Number(p, first_digits);
  const int64_t b = Number(second, second_digits);
  int64_t c = Number(third, third_digits);
  int64_t month = -1, day = -1, year = -1;
  // Order is chosen by value: a first part of 1..12 is month/day/year, and 13..31 with a second
  // part up to 12 is day/month/year. Otherwise it is year/month/day if month and day fit.
  // "31/12/2026" gives day 31 of month 12, and "13/13/2026" fits none.
  if (a >= 1 && a <= 31) {
    if (a <= 12) {
      month = a;
      day = b;
    } else if (b <= 12) {
      month = b;
      day = a;
    }
    year = c;
  } else if (b <= 12 && c <= 31) {
    month = b;
    day = c;
    year = a;
  }
  // Day and month are not range-checked; NormalizeWide carries them, so "1/0/2000" is December 31,
  // 1999 and "2000-0-15" is December 15, 1999.
  if (month == -1) return end;
  if (year < 70) {
    year += 2000;
  } else if (year < 100) {
    year += 1900;
  }
  // Unlike plain numbers, this overwrites a day_ or year_ set earlier.
  month_ = static_cast<int>(month);
  day_ = static_cast<int>(day);
  year_ = static_cast<int>(year);
  return end;
}

size_t Scanner::HandleTime(size_t p, size_t hour_digits) {
  size_t q = p + hour_digits;
  // Only the first time is taken, and hours of three or more digits do not make a time.
  if ((hour_ != -1 && minute_ != -1) || hour_digits > 2) return q;
  const size_t minute_digits = DigitsAt(q + 1);
  if (minute_digits < 1 || minute_digits > 2) return q + 1 + minute_digits;
  int hour = static_cast<int>(Number(p, hour_digits));
  const int minute = static_cast<int>(Number(q + 1, minute_digits));
  q += 1 + minute_digits;
  int second = -1;
  int microsecond = -1;
  if (At(q) == ':' && IsDigit(At(q + 1))) {
    const size_t second_digits = DigitsAt(q + 1);
    // A seconds field of three or more digits drops the whole time.
    if (second_digits > 2) return q + 1 + second_digits;
    second = static_cast<int>(Number(q + 1, second_digits));
    q += 1 + second_digits;
    if (At(q) == '.' && IsDigit(At(q + 1))) {
      const size_t fraction_digits = DigitsAt(q + 1);
      // Keeps the first six fraction digits and pads shorter ones: ".5" is 500000 microseconds and
      // ".9999999" is 999999.
      int64_t value = Number(q + 1, fraction_digits < 6 ? fraction_digits : 6);
      for (size_t i = fraction_digits; i < 6; ++i) value *= 10;
      microsecond = static_cast<int>(value);
      q += 1 + fraction_digits;
    }
  }
  // Only an upper-case 'Z' means UTC, and it replaces any zone word seen before.
  if (At(q) == 'Z') {
    zone_ = kGmt;
    ++q;
  } else if (hour <= 12) {
    size_t r = q;
    while (At(r) == ' ' || At(r) == '\t') ++r;
    const char m = Lower(At(r + 1));
    if (m == 'm' && Lower(At(r)) == 'p') {
      if (hour >= 1 && hour <= 11) hour += 12;
      q = r + 2;
    } else if (m == 'm' && Lower(At(r)) == 'a') {
      if (hour == 12) hour = 0;
      q = r + 2;
    }
  }
  hour_ = hour;
  minute_ = minute;
  second_ = second;
  microsecond_ = microsecond;
  return q;
}

size_t Scanner::HandleWord(size_t p) {
  size_t end = p;
  while (IsLetter(At(end))) ++end;
  // "UT" counts as GMT. "UTC" is compared by its first three letters, matches nothing and leaves
  // the zone unset.
  if (end - p == 2 && Lower(At(p)) == 'u' && Lower(At(p + 1)) == 't') {
    if (zone_ == kNoZone) zone_ = kGmt;
    return end;
  }
  if (end - p < 3) return end;
  const char word[3] = {Lower(At(p)), Lower(At(p + 1)), Lower(At(p + 2))};
  auto matches = [&word](const char* keyword) {
    return word[0] == keyword[0] && word[1] == keyword[1] &&
           word[2] == keyword[2];
  };
  // Months, then weekdays, then zones are tried, and the first match ends the search even when its
  // field is already set.
  for (int i = 0; i < 12; ++i) {
    if (matches(kMonths[i])) {
      if (month_ == -1) month_ = i + 1;
      return end;
    }
  }
  for (int i = 0; i < 7; ++i) {
    if (matches(kWeekdays[i])) {
      if (weekday_ == -1) weekday_ = i + 1;
      return end;
    }
  }
  for (int i = 0; i <= kJst; ++i) {
    if (matches(kZones[i].word)) {
      if (zone_ == kNoZone) zone_ = i;
      return end;
    }
  }
  return end;
}

size_t Scanner::SkipToNextToken(size_t p) const {
  // Unlike SkipSeparators, this treats '+' and '-' as token ends but not ':' or '.'.
  auto ends_token = [this](size_t i) {
    const char c = At(i);
    switch (c) {
      case 0:
      case '\t':
      case ' ':
      case '(':
      case ')':
      case '+':
      case ',':
      case '-':
      case '/':
      case ';':
      case '[':
      case ']':
        return true;
      default:
        return c == 'T' && IsDigit(At(i + 1));
    }
  };
  while (!ends_token(p)) ++p;
  return SkipSeparators(p);
}

size_t Scanner::SkipSeparators(size_t p) const {
  while (true) {
    const char c = At(p);
    if (c == '-') {
      const bool starts_offset =
          IsDigit(At(p + 1)) && (p == 0 || !IsLetter(At(p - 1)) || year_ != -1);
      if (starts_offset) return p;
      ++p;
      continue;
    }
    // Steps over the 'T' of an ISO date-time, so the hour begins the next token.
    if (c == 'T' && IsDigit(At(p + 1))) return p + 1;
    if (c == '\t' || c == ' ' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '[' || c == ']') {
      ++p;
      continue;
    }
    return p;
  }
}

bool Scanner::Complete(bool default_to_utc, int64_t* microseconds) const {
  // The year must fit ParseDateFields' int16_t; missing time parts count as zero.
  if (month_ == -1 || day_ == -1 || year_ == -1 || year_ > 32767) return false;
  ParseDateFields fields;
  fields.microseconds = microsecond_ < 0 ? 0 : microsecond_;
  fields.seconds = second_ < 0 ? 0 : second_;
  fields.minutes = minute_ < 0 ? 0 : minute_;
  fields.hours = hour_ < 0 ? 0 : hour_;
  fields.day_of_month = day_;
  fields.month = month_ - 1;
  fields.year = static_cast<int16_t>(year_);
  Wide wide = ToWide(fields);
  NormalizeWide(&wide);

  int64_t offset_minutes = 0;
  int64_t daylight_seconds = 0;
  // Priority is a numeric offset, then a zone word with its daylight hour, then the local clock
  // unless UTC was asked for.
  if (has_offset_) {
    offset_minutes = offset_minutes_;
  } else if (zone_ != kNoZone) {
    offset_minutes = kZones[zone_].offset_minutes;
    daylight_seconds = kZones[zone_].daylight_hours * 3600;
  } else if (!default_to_utc) {
    // Dates after 1969 use the runtime's local-time conversion with tm_isdst -1, so it decides
    // daylight saving itself and returns epoch seconds directly.
    if (wide.year > 1969) {
      struct tm local = {};
      local.tm_sec = static_cast<int>(wide.seconds);
      local.tm_min = static_cast<int>(wide.minutes);
      local.tm_hour = static_cast<int>(wide.hours);
      local.tm_mday = static_cast<int>(wide.day);
      local.tm_mon = static_cast<int>(wide.month);
      local.tm_year = static_cast<int>(wide.year - 1900);
      local.tm_isdst = -1;
      const __time64_t seconds = _mktime64(&local);
      if (seconds != -1) {
        *microseconds = seconds * 1000000 + wide.microseconds;
        return true;
      }
    }
    // Otherwise the offset comes from how 1970-01-02 00:00 UTC reads locally. UTC+2 shows day 2 at
    // 02:00, giving 120 minutes; UTC-5 shows day 1 at 19:00, giving -1440 + 1140 = -300.
    const __time64_t one_day = 86400;
    struct tm local = {};
    const errno_t error = _localtime64_s(&local, &one_day);
    if (error != 0) {
      // The conversion's error is passed on through errno.
      errno = error;
      return false;
    }
    offset_minutes = int64_t{local.tm_mday - 2} * 1440 +
                     int64_t{local.tm_hour} * 60 + local.tm_min;
  }
  // For 08:00 PST on 2000-01-01 this subtracts -480 * 60 seconds, giving 16:00 UTC; PDT also
  // subtracts 3600, giving 15:00.
  const int64_t seconds = (DaysToYear(wide.year) + wide.day_of_year) * 86400 +
                          wide.hours * 3600 + wide.minutes * 60 + wide.seconds -
                          offset_minutes * 60 - daylight_seconds;
  *microseconds = seconds * 1000000 + wide.microseconds;
  return true;
}

}  // namespace

// ToWide already folds both offsets into the seconds, so they are cleared after normalizing.
void NormalizeCalendarFields(ParseDateFields* fields) {
  Wide wide = ToWide(*fields);
  NormalizeWide(&wide);
  fields->microseconds = static_cast<int32_t>(wide.microseconds);
  fields->seconds = static_cast<int32_t>(wide.seconds);
  fields->minutes = static_cast<int32_t>(wide.minutes);
  fields->hours = static_cast<int32_t>(wide.hours);
  fields->day_of_month = static_cast<int32_t>(wide.day);
  fields->month = static_cast<int32_t>(wide.month);
  fields->year = static_cast<int16_t>(wide.year);
  fields->weekday = static_cast<int8_t>(wide.weekday);
  fields->day_of_year = static_cast<int16_t>(wide.day_of_year);
  fields->zone_offset = 0;
  fields->daylight_offset = 0;
}

bool ParseFreeFormDate(std::string_view text, bool default_to_utc,
                       int64_t* microseconds) {
  Scanner scanner(text);
  // Complete runs only after a successful Scan, so a text over the token limit never writes to
  // microseconds.
  return scanner.Scan() && scanner.Complete(default_to_utc, microseconds);
}

bool ParseDateText(std::string_view text, bool is_local, Time* time) {
  // A leading NUL counts as empty; is_local is inverted into default_to_utc.
  if (text.empty() || text[0] == 0) return false;
  int64_t microseconds = 0;
  if (!ParseFreeFormDate(text, !is_local, &microseconds)) return false;
  *time = Time::UnixEpoch() + TimeDelta::FromMicroseconds(microseconds);
  return true;
}

}  // namespace base
