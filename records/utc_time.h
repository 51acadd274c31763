#pragma once
// UTC instants inside JSON records (session times sent to the front end, the catalog's fetch time):
// written as RFC 3339 text in UTC ending in "Z" (2026-01-05T09:30:00Z, 2026-01-05T09:30:00.250Z);
// read from a string with a UTC offset, "Z", "z" or "UTC", converted to UTC.
//
//   json::required("created_at", &R::created_at).as<UtcTimeCodec>()

#include <expected>
#include <string>
#include <string_view>

#include "base/json/codec.h"
#include "base/time/instant.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct UtcTimeCodec {
  using Wire = std::string;
  static constexpr std::string_view expected = "an RFC 3339 formatted date and time string";
  static void write(json::Writer& w, base::time::UtcInstant instant);
  /// A text that is not a date and time fails with the reason ("premature end of input", "input is
  /// out of range", ...); anything but a string with the invalid-type text naming `expected`.
  static std::expected<base::time::UtcInstant, json::Error> read(json::TextReader& r);
  static std::expected<base::time::UtcInstant, json::Error> read(const json::Value& v);
};

}  // namespace tolvar::records
