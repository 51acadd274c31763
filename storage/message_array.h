#pragma once
// A chat's messages as the one JSON array text the pages read, made in pieces from the stored texts:
// a stored text already in the canonical form is copied as it is, any other is read and written again.
//
// Every row is read and checked before the first piece goes out: a message that does not read back
// fails the whole array with its error wherever it stands (the first row or the last of a long chat),
// and never after a page has had part of the array. The rows are then read again, in the same read
// transaction, for the pieces: a long chat is never held whole, only its pieces while they go out.
//
//   auto reader = TRY(readers.lease());
//   TRY(write_message_array(reader.connection(), sql::kLoadMessages, sink, session_id));

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/try.h"
#include "storage/sqlite_connection.h"
#include "storage/storage_error.h"
#include "storage/transaction.h"

namespace tolvar::storage {

/// Receives the pieces of a long JSON text in order; answers false when it takes no more.
using JsonPieceSink = std::function<bool(std::string piece)>;
/// The size of a piece of a long JSON text the store hands out.
inline constexpr std::size_t kJsonPieceSize = std::size_t{256} << 10;

/// The array of what `select` yields, one stored message text per row in its first column, handed to
/// `sink` in pieces; runs `select` twice (see the top of this file), which the caller does in one read
/// transaction.
[[nodiscard]] std::expected<void, StorageError> write_selected_messages(Statement& select,
                                                                        const JsonPieceSink& sink);

/// Hands `sink` the JSON array of the messages that the query `select_sql` with the parameters `params`
/// yields on `reader` (one stored text per row, in its first column, in the order of the array), in
/// pieces of about kJsonPieceSize bytes (a message longer than that in one piece), all read in one read
/// transaction. A row that does not read back fails the call with its Json error before `sink` has had
/// anything. When `sink` answers false the rest is not made. After any other failure (SQLite's, while
/// the pieces are made) `sink` has had the pieces before it, and they are not the whole text.
template <typename... Params>
[[nodiscard]] std::expected<void, StorageError> write_message_array(Connection& reader,
                                                                    std::string_view select_sql,
                                                                    const JsonPieceSink& sink,
                                                                    const Params&... params) {
  return run_transaction(reader, "BEGIN DEFERRED", [&]() -> std::expected<void, StorageError> {
    auto select = TRY(Statement::prepare(reader, select_sql));
    TRY(select.bind_all(params...));
    return write_selected_messages(select, sink);
  });
}

}  // namespace tolvar::storage
