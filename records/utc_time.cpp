#include "records/utc_time.h"

#include <string>

#include "base/time/rfc3339.h"

namespace tolvar::records {
namespace {

std::expected<base::time::UtcInstant, json::Error> from_text(std::string_view text) {
  auto instant = base::time::read_rfc3339_lenient(text);
  if (!instant)
    return std::unexpected(json::Error{std::string(base::time::rfc3339_error_text(instant.error()))});
  return *instant;
}

}  // namespace

void UtcTimeCodec::write(json::Writer& w, base::time::UtcInstant instant) {
  w.string(base::time::to_rfc3339_utc_z(instant));
}

std::expected<base::time::UtcInstant, json::Error> UtcTimeCodec::read(json::TextReader& r) {
  auto text = r.read_string(expected);
  if (!text) return std::unexpected(text.error());
  auto instant = from_text(*text);
  if (!instant) return std::unexpected(r.fix_position(instant.error()));
  return instant;
}

std::expected<base::time::UtcInstant, json::Error> UtcTimeCodec::read(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(json::found_value(v), expected));
  return from_text(v.get_ref<const std::string&>());
}

}  // namespace tolvar::records
