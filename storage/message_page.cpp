// One page of a session's history, read backwards from a message the page already holds: what a long
// chat shows first is its end, and older messages come a page at a time as the reader scrolls up.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/try.h"
#include "storage/local_store.h"
#include "storage/reply_json.h"
#include "storage/statements.h"

namespace tolvar::storage {

std::expected<std::string, StorageError> LocalStore::load_message_page_json(
    std::string_view session_id, std::optional<std::string_view> before_id, std::size_t limit) {
  // The rows come newest first; the reply lists them oldest first, so they are held until the page ends.
  // A page is bounded by kMessagePageBytes, plus one message at most: what it holds stays small.
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  {
    // On a reader of its own, as the whole history: a write waiting out another process's lock holds
    // no page back.
    auto reader = TRY(m_readers.lease());
    auto select = TRY(Statement::prepare(reader.connection(), sql::kLoadMessagePage));
    TRY(select.bind_all(session_id, before_id, static_cast<std::uint64_t>(limit)));
    while (bytes < kMessagePageBytes) {
      bool has_row = TRY(select.step());
      if (!has_row) break;
      std::string text;
      TRY(append_reply_json(text, TRY(select.text_view(0))));
      bytes += text.size() + 1;
      texts.push_back(std::move(text));
    }
  }
  std::string array;
  array.reserve(bytes + 2);
  array.push_back('[');
  for (auto text = texts.rbegin(); text != texts.rend(); ++text) {
    if (text != texts.rbegin()) array.push_back(',');
    array.append(*text);
  }
  array.push_back(']');
  return array;
}

}  // namespace tolvar::storage
