// Pages of a session's history, read backwards or onwards from a message the reader holds.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/json.h"
#include "records/message.h"
#include "storage/local_store.h"
#include "testing/matchers.h"
#include "testing/test_database.h"

namespace {

namespace part = tolvar::records::part;
using tolvar::records::Message;
using tolvar::records::Part;
using tolvar::records::Role;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::StoreFixture;

// Message ids are unique across chats: each chat's have a prefix of their own.
Message page_message(int n, std::size_t size = 1, std::string_view prefix = "m") {
  return Message{.id = fmt::format("{}{}", prefix, n),
                 .role = n % 2 == 0 ? Role::User : Role::Assistant,
                 .parts = {Part(part::Text{std::string(size, static_cast<char>('a' + n % 26))})}};
}

std::string array_of(const std::vector<Message>& messages) {
  return tolvar::base::json::to_json(messages);
}

class MessagePageTest : public StoreFixture {
 protected:
  std::string chat_of(int count, std::size_t size = 1, std::string_view prefix = "m") {
    auto session = store->insert_session("chat");
    EXPECT_TRUE(session);
    std::vector<Message> messages;
    for (int n = 0; n < count; ++n)
      messages.push_back(page_message(n, size, prefix));
    EXPECT_TRUE(store->append_message(session->id, messages));
    return session->id;
  }
  std::vector<Message> range(int from, int to, std::size_t size = 1, std::string_view prefix = "m") {
    std::vector<Message> messages;
    for (int n = from; n < to; ++n)
      messages.push_back(page_message(n, size, prefix));
    return messages;
  }
};

// Pages of ten messages, each as the whole history's array would hold them: the last ones first,
// then those before a message the reader holds, and nothing before the first or an unknown message
// (also one of another chat).
TEST_F(MessagePageTest, PagesAreTheHistoryReadBackwardsFromAHeldMessage) {
  const std::string chat = chat_of(25);
  const std::string other = chat_of(3, 1, "other-");
  const std::vector<std::tuple<std::string_view, std::optional<std::string_view>, std::size_t, std::string>>
      cases = {
          {chat, std::nullopt, 10, array_of(range(15, 25))},
          {chat, "m15", 10, array_of(range(5, 15))},
          {chat, "m5", 10, array_of(range(0, 5))},
          {chat, "m0", 10, "[]"},
          {chat, std::nullopt, 100, array_of(range(0, 25))},
          {chat, "m24", 1, array_of(range(23, 24))},
          {chat, "no such message", 10, "[]"},
          {other, "m20", 10, "[]"},
          {other, "other-2", 10, array_of({page_message(0, 1, "other-"), page_message(1, 1, "other-")})},
          {"no such chat", std::nullopt, 10, "[]"},
      };
  for (const auto& [session, before, limit, expected] : cases)
    EXPECT_THAT(store->load_message_page_json(session, before, limit), IsOkAndHolds(expected))
        << (before ? *before : "the end") << ", " << limit;
}

// Pages after a message the reader holds, as the whole history's array would hold them: the messages
// right after it, and nothing after the last or an unknown message (also one of another chat).
TEST_F(MessagePageTest, PagesAfterAHeldMessageAreTheHistoryReadOnwards) {
  const std::string chat = chat_of(25);
  const std::string other = chat_of(3, 1, "other-");
  const std::vector<std::tuple<std::string_view, std::string_view, std::size_t, std::string>> cases = {
      {chat, "m4", 10, array_of(range(5, 15))},
      {chat, "m14", 10, array_of(range(15, 25))},
      {chat, "m20", 10, array_of(range(21, 25))},
      {chat, "m24", 10, "[]"},
      {chat, "m0", 1, array_of(range(1, 2))},
      {chat, "no such message", 10, "[]"},
      {other, "m3", 10, "[]"},
      {other, "other-0", 10, array_of({page_message(1, 1, "other-"), page_message(2, 1, "other-")})},
      {"no such chat", "m3", 10, "[]"},
  };
  for (const auto& [session, after, limit, expected] : cases)
    EXPECT_THAT(store->load_messages_after_json(session, after, limit), IsOkAndHolds(expected))
        << after << ", " << limit;
}

// The ids in a page's text; a page that failed gives the failure's text.
std::vector<std::string> ids_in(const std::expected<std::string, tolvar::storage::StorageError>& page) {
  if (!page) return {page.error().text()};
  std::vector<std::string> ids;
  const auto parsed = tolvar::base::json::parse(*page);
  for (const auto& message : parsed.value())
    ids.push_back(message["id"].get<std::string>());
  return ids;
}

// However many messages are asked for, a page stops once it holds kMessagePageBytes; a message longer
// than that comes alone. (Compared by their ids: the texts are megabytes long.)
TEST_F(MessagePageTest, APageHoldsAboutABoundedNumberOfBytes) {
  constexpr std::size_t kSize = tolvar::storage::kMessagePageBytes / 4;
  const std::string chat = chat_of(10, kSize);
  EXPECT_THAT(ids_in(store->load_message_page_json(chat, std::nullopt, 100)),
              ::testing::ElementsAre("m6", "m7", "m8", "m9"));
  const std::string huge = chat_of(2, tolvar::storage::kMessagePageBytes * 2, "huge-");
  EXPECT_THAT(ids_in(store->load_message_page_json(huge, std::nullopt, 100)),
              ::testing::ElementsAre("huge-1"));
  EXPECT_THAT(ids_in(store->load_message_page_json(huge, "huge-1", 100)), ::testing::ElementsAre("huge-0"));
  EXPECT_THAT(ids_in(store->load_messages_after_json(chat, "m1", 100)),
              ::testing::ElementsAre("m2", "m3", "m4", "m5"));
  EXPECT_THAT(ids_in(store->load_messages_after_json(huge, "huge-0", 100)), ::testing::ElementsAre("huge-1"));
}

// A message with pictures: one of its own and one in a tool's result, beside a text that speaks of them.
Message picture_message(int n, std::string data) {
  return Message{
      .id = fmt::format("m{}", n),
      .role = Role::Tool,
      .parts = {Part(part::Text{R"(a "type":"image" with "data_b64":"QUJD")"}),
                Part(part::Image{.mime = "image/png", .data_b64 = data, .width = 10, .height = 10}),
                Part(part::ToolResult{.call_id = "c",
                                      .name = "computer",
                                      .parts = {Part(part::Text{"shot"}),
                                                Part(part::Image{.mime = "image/jpeg", .data_b64 = data})},
                                      .is_error = false})}};
}

// A page without its pictures' data: every picture's data empty, its own and those of tool results, and
// the rest of each message as the whole history has it.
TEST_F(MessagePageTest, APageWithoutPicturesHasTheirDataLeftOut) {
  auto session = store->insert_session("pictures");
  ASSERT_TRUE(session);
  const std::vector<Message> stored = {page_message(0), picture_message(1, "QUJD"), page_message(2)};
  ASSERT_TRUE(store->append_message(session->id, stored));
  const std::string left_out = array_of({page_message(0), picture_message(1, ""), page_message(2)});
  using tolvar::storage::PictureData;
  EXPECT_THAT(store->load_message_page_json(session->id, std::nullopt, 10, PictureData::LeftOut),
              IsOkAndHolds(left_out));
  EXPECT_THAT(store->load_messages_after_json(session->id, "m0", 1, PictureData::LeftOut),
              IsOkAndHolds(array_of({picture_message(1, "")})));
  EXPECT_THAT(store->load_message_page_json(session->id, std::nullopt, 10), IsOkAndHolds(array_of(stored)));
}

// A page without its pictures' data holds little of a chat of large pictures: it stops once it has read
// kMessagePageReadBytes of their texts (the page after a message is read the same way).
TEST_F(MessagePageTest, APageReadsABoundedNumberOfBytes) {
  auto session = store->insert_session("large pictures");
  ASSERT_TRUE(session);
  // Twice in each message: three messages make a little more than the most a page reads.
  const std::string data(tolvar::storage::kMessagePageReadBytes / 6, 'Q');
  std::vector<Message> stored;
  for (int n = 0; n < 4; ++n)
    stored.push_back(picture_message(n, data));
  ASSERT_TRUE(store->append_message(session->id, stored));
  EXPECT_THAT(ids_in(store->load_message_page_json(session->id, std::nullopt, 100,
                                                   tolvar::storage::PictureData::LeftOut)),
              ::testing::ElementsAre("m1", "m2", "m3"));
}

// A stored text in another form is written as the whole history writes it; one that does not read
// fails the page.
TEST_F(MessagePageTest, StoredTextsAreWrittenAsTheWholeHistoryWritesThem) {
  const std::string chat = chat_of(3);
  raw->query(
      R"(UPDATE messages SET json = ' {"parts":[{"text":"b","type":"text"}], "role":"assistant","id":"m1"}')"
      R"( WHERE id = 'm1')");
  EXPECT_THAT(store->load_message_page_json(chat, std::nullopt, 10), IsOkAndHolds(array_of(range(0, 3))));
  EXPECT_THAT(store->load_messages_after_json(chat, "m0", 10), IsOkAndHolds(array_of(range(1, 3))));
  raw->query(R"(UPDATE messages SET json = '{"id":"m2","role":"user"}' WHERE id = 'm2')");
  for (auto failed : {store->load_message_page_json(chat, std::nullopt, 10),
                      store->load_messages_after_json(chat, "m0", 10)}) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "json: missing field `parts` at line 1 column 25");
  }
}

}  // namespace
