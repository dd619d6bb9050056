// Calendar arithmetic on "civil seconds": a local wall time counted as if it
// were UTC seconds since 1970-01-01 00:00:00. Pure functions of the proleptic
// Gregorian calendar, safe from any thread.
#pragma once

#include <cstdint>

namespace kestrune::cron::civil {

constexpr int64_t kSecondsPerDay = 86400;

struct Fields {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
};

// Days since 1970-01-01 of the given date (month 1..12, any day number).
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

constexpr Fields Split(int64_t civil_seconds) {
  const int64_t days = FloorDiv(civil_seconds, kSecondsPerDay);
  const int64_t secs = civil_seconds - days * kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Fields{yoe + era * 400 + (m <= 2), m, d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60)};
}

constexpr int64_t Join(int64_t y, int m, int d, int hour, int minute, int second) {
  return DaysFromCivil(y, m, d) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

constexpr bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int DaysInMonth(int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// 0 = Sunday .. 6 = Saturday; 1970-01-01 was a Thursday.
constexpr int Weekday(int64_t days) { return static_cast<int>(((days % 7) + 11) % 7); }
}  // namespace kestrune::cron::civil
