#pragma once
// How failed test expectations print key-store values: an error as the user would see it, a secret as
// its text (test secrets only; the program itself never prints one).
//
// GoogleTest finds PrintTo by argument-dependent lookup, so these live in the namespace of the types.

#include <ostream>

#include "secrets/secret_store_error.h"
#include "secrets/secret_string.h"

namespace tolvar::secrets {

inline void PrintTo(const SecretStoreError& error, std::ostream* os) {
  *os << render_secret_error(error);
}

inline void PrintTo(const SecretString& secret, std::ostream* os) {
  *os << '"' << secret.view() << '"';
}

}  // namespace tolvar::secrets
