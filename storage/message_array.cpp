#include "storage/message_array.h"

#include <optional>
#include <utility>
#include <vector>

#include "records/message.h"
#include "storage/reply_json.h"
#include "storage/stored_json.h"

namespace tolvar::storage {

namespace {

/// The array's text as it is made, in pieces of about kJsonPieceSize bytes.
class ArrayText {
 public:
  ArrayText() {
    m_piece.reserve(kJsonPieceSize);
    m_piece.push_back('[');
  }

  /// Adds the next message: its stored text as it is, or `rewritten` written anew.
  void add(std::string_view stored, const std::optional<records::Message>& rewritten) {
    if (m_count++ > 0) m_piece.push_back(',');
    if (rewritten)
      m_piece.append(message_json(*rewritten));
    else
      m_piece.append(stored);
  }
  [[nodiscard]] bool piece_full() const { return m_piece.size() >= kJsonPieceSize; }
  [[nodiscard]] std::string take_piece() {
    std::string piece = std::exchange(m_piece, std::string());
    m_piece.reserve(kJsonPieceSize);
    return piece;
  }
  [[nodiscard]] std::string last_piece() {
    m_piece.push_back(']');
    return std::move(m_piece);
  }

 private:
  std::string m_piece;
  std::size_t m_count = 0;
};

}  // namespace

std::expected<void, StorageError> write_selected_messages(Statement& select, const JsonPieceSink& sink) {
  // First every row is checked; of each, only whether it is canonical is kept (a bit a row). Holding the
  // first pieces made meanwhile instead, to spare their rows a second reading, cost more than reading
  // them again: a few MiB of fresh memory, mapped and touched page by page, on every load.
  std::vector<bool> canonical;
  while (true) {
    const bool has_row = TRY(select.step());
    if (!has_row) break;
    const std::string_view text = TRY(select.text_view(0));
    const std::optional<records::Message> rewritten = TRY(reply_form(text));
    canonical.push_back(!rewritten);
  }
  select.reset();

  // Then the same rows again, in the same transaction, as the array's pieces.
  ArrayText array;
  std::size_t row = 0;
  while (true) {
    const bool has_row = TRY(select.step());
    if (!has_row) break;
    const std::string_view text = TRY(select.text_view(0));
    // A row the first reading did not see cannot come within one read transaction; it is checked all
    // the same rather than copied unchecked.
    std::optional<records::Message> rewritten;
    if (row >= canonical.size() || !canonical[row]) rewritten = TRY(reply_form(text));
    ++row;
    array.add(text, rewritten);
    // Nobody reads any more: the rest need not be made.
    if (array.piece_full() && !sink(array.take_piece())) return {};
  }
  sink(array.last_piece());
  return {};
}

}  // namespace tolvar::storage
