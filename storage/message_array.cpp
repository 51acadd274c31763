#include "storage/message_array.h"

#include <optional>
#include <utility>
#include <vector>

#include "records/message.h"
#include "storage/canonical_message.h"
#include "storage/stored_json.h"

namespace tolvar::storage {

namespace {

/// How much of the array the first reading makes while it checks the rows: those pieces are handed out
/// once every row is checked, and only the rows after them are read a second time. A chat of up to this
/// size (most chats) is read once; a longer one costs a second reading of its rest, and is held only
/// this much at a time.
constexpr std::size_t kMadeWhileChecking = std::size_t{8} << 20;

/// The stored text checked: none when it is canonical and goes out as it is, else the message it reads
/// as, to be written anew; a Json error when it does not read back.
std::expected<std::optional<records::Message>, StorageError> checked(std::string_view text) {
  if (is_canonical_message_json(text)) return std::nullopt;
  auto message = read_message(text);
  if (!message) return std::unexpected(StorageError::json(message.error().text()));
  return std::optional<records::Message>(std::move(*message));
}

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
  ArrayText array;
  // The first reading checks every row, making the array's first pieces meanwhile; of the rows after
  // those it keeps only whether each is canonical (a bit a row).
  std::vector<std::string> made;
  std::size_t made_size = 0;
  std::size_t made_rows = 0;
  bool making = true;
  std::vector<bool> canonical;
  while (true) {
    const bool has_row = TRY(select.step());
    if (!has_row) break;
    const std::string_view text = TRY(select.text_view(0));
    std::optional<records::Message> rewritten = TRY(checked(text));
    if (!making) {
      canonical.push_back(!rewritten);
      continue;
    }
    array.add(text, rewritten);
    ++made_rows;
    if (!array.piece_full()) continue;
    made.push_back(array.take_piece());
    made_size += made.back().size();
    making = made_size < kMadeWhileChecking;
  }
  select.reset();

  if (making) made.push_back(array.last_piece());
  for (std::string& piece : made)
    // Nobody reads any more: the rest need not be made.
    if (!sink(std::move(piece))) return {};
  if (making) return {};

  // The second reading, in the same transaction, makes the rest: past the rows made, the same rows
  // again.
  for (std::size_t row = 0; row < made_rows; ++row) {
    const bool has_row = TRY(select.step());
    if (!has_row) break;
  }
  std::size_t row = 0;
  while (true) {
    const bool has_row = TRY(select.step());
    if (!has_row) break;
    const std::string_view text = TRY(select.text_view(0));
    // A row the first reading did not see cannot come within one read transaction; it is checked all
    // the same rather than copied unchecked.
    std::optional<records::Message> rewritten;
    if (row >= canonical.size() || !canonical[row]) rewritten = TRY(checked(text));
    ++row;
    array.add(text, rewritten);
    if (array.piece_full() && !sink(array.take_piece())) return {};
  }
  sink(array.last_piece());
  return {};
}

}  // namespace tolvar::storage
