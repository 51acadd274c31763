/*
 * Turns HTTP failures into text. Both stream operators go through describe, so a kind reads the
 * same alone and in front of its message.
 */
#include "base/http/error.h"

#include <ostream>

namespace tolvar::base::http {

std::string_view describe(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Cancelled:
      return "cancelled";
    case HttpError::Kind::BadRequest:
      return "bad request";
    case HttpError::Kind::InvalidUrl:
      return "invalid URL";
    case HttpError::Kind::Connect:
      return "connect";
    case HttpError::Kind::Timeout:
      return "timeout";
    case HttpError::Kind::Transfer:
      return "transfer";
    case HttpError::Kind::TooLarge:
      return "too large";
    case HttpError::Kind::Internal:
      return "internal";
  }
  // Reached only by a value outside the enumerators. With no default label above, compilers can
  // warn when a new kind has no case.
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, HttpError::Kind kind) {
  return out << describe(kind);
}

std::ostream& operator<<(std::ostream& out, const HttpError& error) {
  return out << describe(error.kind) << ": " << error.message;
}

}  // namespace tolvar::base::http
