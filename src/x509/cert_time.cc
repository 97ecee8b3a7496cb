// SPDX-License-Identifier: Apache-2.0
#include "x509/cert_time.h"

#include <openssl/asn1.h>

#include <cstdio>
#include <ctime>

namespace orvane::x509 {

// Reads an ASN.1 time into whole seconds since the epoch and turns such seconds back into text,
// working in UTC both ways, so the host's time zone never shifts a result.
std::optional<Seconds> CertificateTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return Seconds(std::chrono::seconds(timegm(&tm)));
}

namespace {

// `t` as year-month-day, `between`, hours:minutes:seconds, `after`; the year
// always in four digits.
std::string formatTime(Seconds t, char between, const char* after) {
  const std::time_t tt = t.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0: December 2027 is held as 127 and 11.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d%s", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, between, tm.tm_hour, tm.tm_min, tm.tm_sec, after);
  return buf;
}

}  // namespace

std::string FormatUTC(Seconds t) { return formatTime(t, ' ', " UTC"); }

std::string FormatRFC3339(Seconds t) { return formatTime(t, 'T', "Z"); }

}  // namespace orvane::x509
