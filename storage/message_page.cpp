// Pages of a session's history, read from a message the page already holds: what a long chat shows first
// is its end; older messages come a page at a time as the reader scrolls up, and newer ones again as the
// reader comes back down after the page let them go.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/try.h"
#include "storage/local_store.h"
#include "storage/reply_json.h"
#include "storage/statements.h"

namespace tolvar::storage {
namespace {

// The stored texts of a page, as the reply writes them, and their size.
struct PageTexts {
  std::vector<std::string> texts;
  std::size_t bytes = 0;
};

// The rows `select` gives, in the order it gives them. A page stops once it holds kMessagePageBytes,
// or has read kMessagePageReadBytes, plus one message at most: what it holds stays small, and so does
// what it reads for it.
std::expected<PageTexts, StorageError> page_texts(Statement& select, PictureData pictures) {
  PageTexts page;
  std::size_t read = 0;
  while (page.bytes < kMessagePageBytes && read < kMessagePageReadBytes) {
    bool has_row = TRY(select.step());
    if (!has_row) break;
    const std::string_view stored = TRY(select.text_view(0));
    read += stored.size();
    std::string text;
    TRY(append_reply_json(text, stored, pictures));
    page.bytes += text.size() + 1;
    page.texts.push_back(std::move(text));
  }
  return page;
}

std::string array_of(const PageTexts& page) {
  std::string array;
  array.reserve(page.bytes + 2);
  array.push_back('[');
  for (std::size_t i = 0; i < page.texts.size(); ++i) {
    if (i > 0) array.push_back(',');
    array.append(page.texts[i]);
  }
  array.push_back(']');
  return array;
}

}  // namespace

std::expected<std::string, StorageError> LocalStore::load_message_page_json(
    std::string_view session_id, std::optional<std::string_view> before_id, std::size_t limit,
    PictureData pictures) {
  PageTexts page;
  {
    // On a reader of its own, as the whole history: a write waiting out another process's lock holds
    // no page back. The rows come newest first; the reply lists them oldest first.
    auto reader = TRY(m_readers.lease());
    auto select = TRY(Statement::prepare(reader.connection(), sql::kLoadMessagePage));
    TRY(select.bind_all(session_id, before_id, static_cast<std::uint64_t>(limit)));
    page = TRY(page_texts(select, pictures));
  }
  std::reverse(page.texts.begin(), page.texts.end());
  return array_of(page);
}

std::expected<std::string, StorageError> LocalStore::load_messages_after_json(std::string_view session_id,
                                                                              std::string_view after_id,
                                                                              std::size_t limit,
                                                                              PictureData pictures) {
  PageTexts page;
  {
    auto reader = TRY(m_readers.lease());
    auto select = TRY(Statement::prepare(reader.connection(), sql::kLoadMessagesAfter));
    TRY(select.bind_all(session_id, after_id, static_cast<std::uint64_t>(limit)));
    page = TRY(page_texts(select, pictures));
  }
  return array_of(page);
}

}  // namespace tolvar::storage
