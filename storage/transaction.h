#pragma once
// A unit of several statements that is stored whole or not at all.

#include <expected>
#include <utility>

#include "storage/sqlite_connection.h"

namespace tolvar::storage {

/// Runs `begin` ("BEGIN DEFERRED" or "BEGIN IMMEDIATE"), then `body`, then "COMMIT". When the unit ends
/// without a successful commit and the connection is still inside the transaction, it is rolled back
/// (a failed rollback is dropped) and the error that ended the unit is returned. A failed `begin`
/// returns at once.
template <typename Body>
[[nodiscard]] std::expected<void, StorageError> run_transaction(Connection& connection, const char* begin,
                                                                Body&& body) {
  if (auto started = connection.execute(begin); !started) return started;
  std::expected<void, StorageError> result = std::forward<Body>(body)();
  if (result) result = connection.execute("COMMIT");
  if (!result && connection.in_transaction()) (void)connection.execute("ROLLBACK");
  return result;
}

}  // namespace tolvar::storage
