// Random messages through the store: written, read back and written again, byte for byte the same.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "storage/canonical_message.h"
#include "storage/local_store.h"
#include "storage/stored_json.h"
#include "testing/test_database.h"

namespace storage = tolvar::storage;
namespace part = tolvar::records::part;
namespace json = tolvar::base::json;
using tolvar::records::CostSource;
using tolvar::records::Message;
using tolvar::records::NormalizedUsage;
using tolvar::records::Part;
using tolvar::records::ProviderId;
using tolvar::records::Role;
using tolvar::records::ToolCall;
using tolvar::testing::StoreFixture;

namespace {

class RandomMessages {
 public:
  explicit RandomMessages(std::uint64_t seed) : m_random(seed) {}

  Message message(std::size_t index) {
    Message m;
    m.id = "m" + std::to_string(index) + "-" + text(6);
    m.role = static_cast<Role>(below(4));
    std::size_t parts = below(4);
    for (std::size_t k = 0; k < parts; ++k)
      m.parts.push_back(part_at(0));
    if (coin()) m.model_requested = text(12);
    if (coin()) m.model_actual = text(12);
    if (coin()) m.provider = static_cast<ProviderId>(below(5));
    if (coin()) m.fallback_reason = text(20);
    if (coin()) m.usage = usage();
    return m;
  }

 private:
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_random); }
  bool coin() { return below(2) == 0; }
  std::uint64_t any_u64() {
    // Small numbers, edges and the full range.
    switch (below(4)) {
      case 0:
        return below(1000);
      case 1:
        return std::numeric_limits<std::uint64_t>::max() - below(2);
      default:
        return m_random();
    }
  }

  /// Valid UTF-8 mixing what JSON escapes (controls, quote, backslash) with what it must not (the
  /// solidus, DEL and characters of every UTF-8 length).
  std::string text(std::size_t max_length) {
    static const char32_t kSpecial[] = {0x00, 0x01, 0x08, 0x09, 0x0A,   0x0C,   0x0D,    0x1F,    '"',
                                        '\\', '/',  0x7F, 0xE9, 0x20AC, 0xFFFD, 0x1F600, 0x10FFFF};
    std::string out;
    std::size_t length = below(max_length + 1);
    for (std::size_t k = 0; k < length; ++k) {
      char32_t c;
      switch (below(4)) {
        case 0:
          c = kSpecial[below(std::size(kSpecial))];
          break;
        case 1:
          c = static_cast<char32_t>(0x80 + below(0xD800 - 0x80));
          break;
        default:
          c = static_cast<char32_t>(0x20 + below(0x5F));
          break;
      }
      tolvar::base::text::append_utf8(out, c);
    }
    return out;
  }

  double finite_double() {
    switch (below(5)) {
      case 0:
        return static_cast<double>(below(100000)) / 100.0;
      case 1:
        return -0.0;
      case 2:
        return std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(m_random),
                          static_cast<int>(below(2000)) - 1000);
      default: {
        // Any finite bit pattern.
        while (true) {
          std::uint64_t bits = m_random();
          double d;
          std::memcpy(&d, &bits, sizeof d);
          if (std::isfinite(d)) return d;
        }
      }
    }
  }

  json::Value value(int depth) {
    switch (below(depth > 2 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return coin();
      case 2:
        return any_u64();
      case 3:
        return -static_cast<std::int64_t>(below(1u << 30)) - 1;
      case 4:
        return finite_double();
      case 5:
        return text(10);
      case 6: {
        json::Value array = json::Value::array();
        for (std::size_t k = below(4); k > 0; --k)
          array.push_back(value(depth + 1));
        return array;
      }
      default: {
        json::Value object = json::Value::object();
        for (std::size_t k = below(4); k > 0; --k)
          object[text(5)] = value(depth + 1);
        return object;
      }
    }
  }

  Part part_at(int depth) {
    switch (below(depth >= 2 ? 3 : 4)) {
      case 0:
        return Part(part::Text{text(40)});
      case 1: {
        part::Image image{.mime = text(8), .data_b64 = text(30)};
        if (coin()) image.width = static_cast<std::uint32_t>(m_random());
        if (coin()) image.height = static_cast<std::uint32_t>(m_random());
        return Part(std::move(image));
      }
      case 2: {
        ToolCall call{.id = text(8), .name = text(8), .args = value(0)};
        if (coin()) {
          json::Value meta = value(0);
          // null provider data reads back as absent: keep the absent case and the null case apart.
          if (!meta.is_null()) call.provider_meta = std::move(meta);
        }
        return Part(std::move(call));
      }
      default: {
        part::ToolResult result{.call_id = text(8), .name = text(8), .parts = {}, .is_error = coin()};
        for (std::size_t k = below(3); k > 0; --k)
          result.parts.push_back(part_at(depth + 1));
        return Part(std::move(result));
      }
    }
  }

  NormalizedUsage usage() {
    NormalizedUsage u{.input_tokens = any_u64(),
                      .cached_input_tokens = any_u64(),
                      .cache_write_5m_tokens = any_u64(),
                      .cache_write_1h_tokens = any_u64(),
                      .output_tokens = any_u64(),
                      .reasoning_tokens = any_u64(),
                      .image_count = static_cast<std::uint32_t>(m_random()),
                      .cost_usd = std::nullopt,
                      .cost_source = static_cast<CostSource>(below(5))};
    if (coin()) u.cost_usd = finite_double();
    return u;
  }

  std::mt19937_64 m_random;
};

class MessageRoundTripTest : public StoreFixture {};

TEST_F(MessageRoundTripTest, TenThousandRandomMessagesComeBackByteIdentical) {
  constexpr std::size_t kMessages = 10000;
  constexpr std::size_t kSessions = 20;
  constexpr std::size_t kBatch = 25;
  RandomMessages random(20260301);

  std::vector<std::string> sessions;
  std::vector<std::vector<Message>> written(kSessions);
  for (std::size_t s = 0; s < kSessions; ++s) {
    auto session = store->insert_session("s" + std::to_string(s));
    ASSERT_TRUE(session);
    sessions.push_back(session->id);
  }
  for (std::size_t k = 0; k < kMessages; k += kBatch) {
    std::size_t s = (k / kBatch) % kSessions;
    std::vector<Message> batch;
    for (std::size_t j = 0; j < kBatch; ++j)
      batch.push_back(random.message(k + j));
    auto appended = store->append_message(sessions[s], batch);
    ASSERT_TRUE(appended) << appended.error().text();
    written[s].insert(written[s].end(), batch.begin(), batch.end());
  }

  std::size_t compared = 0;
  for (std::size_t s = 0; s < kSessions; ++s) {
    auto loaded = store->load_messages(sessions[s]);
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_EQ(loaded->size(), written[s].size());
    auto stored_texts =
        raw->query("SELECT json FROM messages WHERE session_id = '" + sessions[s] + "' ORDER BY seq");
    ASSERT_EQ(stored_texts.size(), written[s].size());
    for (std::size_t k = 0; k < loaded->size(); ++k) {
      const std::string first = storage::message_json(written[s][k]);
      ASSERT_EQ(stored_texts[k][0], first);
      ASSERT_EQ(storage::message_json((*loaded)[k]), first) << "message " << written[s][k].id;
      ASSERT_EQ((*loaded)[k], written[s][k]);
      ++compared;
    }
  }
  EXPECT_EQ(compared, kMessages);
}

// Every text the store writes is canonical, and a text is canonical only when it reads back to a
// message that writes the very same text: random messages, and every text one small change away from
// theirs (a byte dropped, doubled or replaced by one that matters to JSON, a space put in).
TEST(CanonicalMessageJson, AcceptsExactlyTheTextsThatWriteBackTheSame) {
  RandomMessages random(20260315);
  std::mt19937_64 changes(7);
  const std::string significant = " \"\\,:{}[]0123456789.-+eEnul/";
  std::size_t canonical_changes = 0;
  for (std::size_t k = 0; k < 1500; ++k) {
    const std::string text = storage::message_json(random.message(k));
    ASSERT_TRUE(storage::is_canonical_message_json(text)) << text;
    for (int change = 0; change < 20; ++change) {
      std::string changed = text;
      const std::size_t at = changes() % changed.size();
      switch (changes() % 4) {
        case 0:
          changed.erase(at, 1);
          break;
        case 1:
          changed.insert(at, 1, changed[at]);
          break;
        case 2:
          changed[at] = significant[changes() % significant.size()];
          break;
        default:
          changed.insert(at, 1, ' ');
          break;
      }
      if (!storage::is_canonical_message_json(changed)) continue;
      ++canonical_changes;
      auto read = storage::read_message(changed);
      ASSERT_TRUE(read) << changed << ": " << read.error().text();
      ASSERT_EQ(storage::message_json(*read), changed);
    }
  }
  // Changes inside strings and numbers keep many texts canonical: the property was put to the test.
  EXPECT_GT(canonical_changes, 1000u);
}

// Readable messages in forms the store does not write are not canonical; each of them would be
// written differently.
TEST(CanonicalMessageJson, RefusesOtherFormsOfReadableMessages) {
  const std::string_view base = R"({"id":"m1","role":"user","parts":[{"type":"text","text":"hi"}]})";
  const std::string_view call_part = R"({"type":"tool_call","id":"c","name":"n","args":)";
  const std::string_view usage_head =
      R"({"input_tokens":1,"cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,)"
      R"("output_tokens":2,"reasoning_tokens":0,"image_count":0,"cost_usd":)";
  const std::string others[] = {
      R"({"role":"user","id":"m1","parts":[{"type":"text","text":"hi"}]})",
      R"({"id":"m1","role":"user","parts":[{"type":"text","text":"hi"}],"provider":null})",
      R"({"id":"m1","role":"user","parts":[{"type":"text","text":"hi"}],"extra":1})",
      R"({"id":"m1", "role":"user","parts":[{"type":"text","text":"hi"}]})",
      std::string(base) + "\n",
      R"({"id":"m1","role":"user","parts":[{"text":"hi","type":"text"}]})",
      R"({"id":"m1","role":"user","parts":[{"type":"text","text":"h\/i"}]})",
      R"({"id":"m1","role":"user","parts":[{"type":"text","text":"\u0068i"}]})",
      R"({"id":"m1","role":"user","parts":[{"type":"text","text":"\u001F"}]})",
      R"({"id":"m1","role":"user","parts":[{"type":"text","text":"\u000a"}]})",
      fmt::format(R"({{"id":"m1","role":"user","parts":[{}{{"b":1,"a":2}}}}]}})", call_part),
      fmt::format(R"({{"id":"m1","role":"user","parts":[{}{{"a":1,"a":2}}}}]}})", call_part),
      fmt::format(R"({{"id":"m1","role":"user","parts":[{}1e2}}]}})", call_part),
      fmt::format(R"({{"id":"m1","role":"user","parts":[{}-0}}]}})", call_part),
      fmt::format(R"({{"id":"m1","role":"user","parts":[{}0.50}}]}})", call_part),
      fmt::format(R"({{"id":"m1","role":"user","parts":[{}18446744073709551616}}]}})", call_part),
      fmt::format(R"({{"id":"m1","role":"user","parts":[{}null,"provider_meta":null}}]}})", call_part),
      R"({"id":"m1","role":"user","parts":[{"type":"tool_result","call_id":"c","name":"n","parts":[]}]})",
      R"({"id":"m1","role":"user","parts":[{"type":"image","mime":"m","data_b64":"","width":null}]})",
      fmt::format(R"({{"id":"m1","role":"user","parts":[],"usage":{}3,"cost_source":"free"}}}})", usage_head),
      fmt::format(R"({{"id":"m1","role":"user","parts":[],"usage":{}0.1000,"cost_source":"free"}}}})",
                  usage_head),
  };
  ASSERT_TRUE(storage::is_canonical_message_json(base));
  for (const std::string& text : others) {
    SCOPED_TRACE(text);
    auto read = storage::read_message(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_NE(storage::message_json(*read), text);
    EXPECT_FALSE(storage::is_canonical_message_json(text));
  }
  // And what does not read at all.
  for (std::string_view text : {R"({"id":"m1","role":"user"})", "", "{", R"([{"id":"m1"}])"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(storage::is_canonical_message_json(text));
  }
}

// Whether `text` reads back to a message that writes the very same text: what the check stands for.
bool writes_back_the_same(std::string_view text) {
  auto read = storage::read_message(text);
  return read && storage::message_json(*read) == text;
}

// The check on `text` laid at `offset` bytes into an allocation that ends where the text does: the
// strings are looked through many bytes at a time, and a read past the end is one past the allocation
// (which AddressSanitizer reports).
bool canonical_at(std::string_view text, std::size_t offset) {
  auto buffer = std::make_unique<char[]>(offset + text.size());
  std::copy(text.begin(), text.end(), buffer.get() + offset);
  return storage::is_canonical_message_json(std::string_view(buffer.get() + offset, text.size()));
}

// Strings made of what the writer writes, what it would write otherwise and what no writer does, in
// every place a stored text has a string (a text, a name, a key of the arguments), whole and cut
// anywhere, at every alignment: canonical exactly when the text writes back the same.
TEST(CanonicalMessageJson, StringsOfEveryKindAtEveryAlignment) {
  const std::vector<std::string> pieces = {
      // The escapes the writer writes.
      R"(\")", R"(\\)", R"(\n)", R"(\t)", R"(\b)", R"(\f)", R"(\r)", R"(\u0000)", R"(\u0007)", R"(\u001f)",
      // Escapes it does not write, lone and paired surrogates among them, and broken ones.
      R"(\/)", R"(\u0041)", R"(\u000a)", R"(\u007f)", R"(\u00e9)", R"(\u001F)", R"(\ud800)", R"(\udc00)",
      R"(\ud83d\ude00)", R"(\x)", R"(\u12)", "\\",
      // Raw bytes: control characters, DEL, and a quotation mark that ends the string early.
      std::string(1, '\0'), "\x01", "\t", "\n", "\x1f", "\x7f", "\"", " ",
      // Valid UTF-8 of every length.
      "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xef\xbf\xbd",
      // Invalid UTF-8: lone continuation bytes, overlong forms, a surrogate, past U+10FFFF, bytes that
      // start nothing, and sequences cut short.
      "\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5",
      "\xff", "\xc3", "\xe2\x82", "\xf0\x9f\x98"};
  std::mt19937_64 random(6301);
  auto plain = [&](std::size_t max) {
    return std::string(random() % (max + 1), static_cast<char>('a' + random() % 26));
  };
  std::size_t canonical = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string content = plain(40);
    for (std::size_t k = random() % 10; k > 0; --k) {
      // Mostly what the writer writes, so that many texts stay canonical up to a late fault.
      const std::size_t pick = random() % 4 == 0 ? random() % pieces.size() : random() % 10;
      content += pieces[pick];
      content += plain(random() % 2 == 0 ? 3 : 33);
    }
    std::string text;
    switch (round % 3) {
      case 0:
        text = R"({"id":"m1","role":"user","parts":[{"type":"text","text":")" + content + R"("}]})";
        break;
      case 1:
        text = R"({"id":"m1","role":"assistant","parts":[{"type":"tool_call","id":"c","name":")" + content +
               R"(","args":{}}]})";
        break;
      default:
        text = R"({"id":"m1","role":"assistant","parts":[{"type":"tool_call","id":"c","name":"n","args":{")" +
               content + R"(":1,"~":2}}]})";
        break;
    }
    const std::string cut = text.substr(0, random() % (text.size() + 1));
    for (const std::string& candidate : {text, cut}) {
      const bool expected = writes_back_the_same(candidate);
      canonical += expected ? 1 : 0;
      for (std::size_t offset = 0; offset < 16; ++offset)
        ASSERT_EQ(canonical_at(candidate, offset), expected) << "at offset " << offset << ": " << candidate;
    }
  }
  // Both answers were put to the test.
  EXPECT_GT(canonical, 1000u);
  EXPECT_LT(canonical, 7000u);
}

}  // namespace
