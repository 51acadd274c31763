// Every form of a message that its record allows is stored in the form the fast path of loading takes
// as it is, and every form of a stored record (message, price catalog) is read back as it was written.
// The forms come from the record's own description (records/message.h, records/openrouter_cache.h and
// what they hold): every role, provider, cost source and part kind it lists, every optional member absent
// and present, numbers at their edges, strings with everything the writer escapes, free values of every
// JSON kind. A member, enumeration value or part kind added to the records is walked here without a
// change to this test: one the check does not know, or one the store's reader drops, fails it.

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/describe.h"
#include "records/message.h"
#include "records/openrouter_cache.h"
#include "records/utc_time.h"
#include "storage/canonical_message.h"
#include "storage/stored_json.h"

namespace storage = tolvar::storage;
namespace json = tolvar::base::json;
using tolvar::records::Message;
using tolvar::records::OpenRouterCache;
using namespace std::chrono_literals;

namespace {

// Nested lists of parts (a tool result's) are filled this many levels down, and empty below.
constexpr int kFilledDepth = 3;

/// The type a codec reads and writes.
template <typename C>
using ValueOf = std::remove_cvref_t<decltype(*C::read(std::declval<const json::Value&>()))>;

std::vector<std::string> string_forms() {
  return {"", "plain text", "\"quoted\" \\ back / solidus",
          std::string("\b\f\n\r\t\x01\x1f\x7f", 8) + std::string(1, '\0'),
          "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
          // Not UTF-8: the writer puts U+FFFD in its place.
          "bad \xff\xc0 bytes"};
}

std::vector<double> double_forms() {
  return {0.0,
          -0.0,
          1.0,
          0.1,
          1e-7,
          1e16,
          -2.5,
          5e-324,
          1.7976931348623157e308,
          std::nan(""),
          std::numeric_limits<double>::infinity()};
}

std::vector<json::Value> free_value_forms() {
  return {
      json::Value(nullptr),
      json::Value(true),
      json::Value(false),
      json::Value(std::uint64_t{0}),
      json::Value(std::numeric_limits<std::uint64_t>::max()),
      json::Value(std::numeric_limits<std::int64_t>::min()),
      json::Value(std::int64_t{-1}),
      json::Value(std::int64_t{7}),
      json::Value(0.5),
      json::Value(-0.0),
      json::Value(2.0),
      json::Value(1e300),
      json::Value("line\nbreak \"q\" \xc3\xa9"),
      json::Value::array(),
      json::Value::object(),
      json::Value::array({1, "a", json::Value::array({json::Value::object()}), nullptr}),
      json::Value{{"b", 1}, {"a", json::Value{{"d", nullptr}, {"c", json::Value::array({true})}}}, {"", 0}},
  };
}

// Every form of what the codec C writes, by the kind of codec (found from its base template, as the
// check finds it); a codec of a kind without an overload here does not compile. A record gives its base
// (each member at its first form), the same with each member in turn at each of its other forms, and
// each member at its last form at once.
struct Forms {
  template <typename C>
  static std::vector<ValueOf<C>> forms(int depth) {
    return forms_of(static_cast<const C*>(nullptr), depth);
  }

  template <typename R>
  static std::vector<R> forms_of(const json::RecordCodec<R>*, int depth) {
    constexpr auto& kDesc = json::detail::kRecord<R>;
    R base{};
    R last{};
    json::walk_fields(kDesc, [&](auto, const auto& field) {
      auto field_forms = forms<typename std::remove_cvref_t<decltype(field)>::codec>(depth);
      base.*field.member = field_forms.front();
      last.*field.member = field_forms.back();
    });
    std::vector<R> out = {base};
    json::walk_fields(kDesc, [&](auto, const auto& field) {
      auto field_forms = forms<typename std::remove_cvref_t<decltype(field)>::codec>(depth);
      for (std::size_t k = 1; k < field_forms.size(); ++k) {
        R changed = base;
        changed.*field.member = std::move(field_forms[k]);
        out.push_back(std::move(changed));
      }
    });
    out.push_back(last);
    return out;
  }

  template <typename U>
  static std::vector<U> forms_of(const json::UnionCodec<U>*, int depth) {
    using Variant = typename json::UnionCodec<U>::Variant;
    std::vector<U> out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            for (auto& alternative : forms<json::Codec<std::variant_alternative_t<I, Variant>>>(depth))
              out.push_back(U(std::move(alternative)));
          }(),
          ...);
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
    return out;
  }

  template <typename E>
  static std::vector<E> forms_of(const json::EnumCodec<E>*, int) {
    std::vector<E> out;
    for (std::size_t k = 0; k < json::EnumCodec<E>::kNames.size(); ++k)
      out.push_back(static_cast<E>(k));
    return out;
  }

  template <typename Inner>
  static std::vector<std::optional<ValueOf<Inner>>> forms_of(const json::OptionalCodec<Inner>*, int depth) {
    std::vector<std::optional<ValueOf<Inner>>> out = {std::nullopt};
    for (auto&& inner : forms<Inner>(depth))
      out.push_back(std::move(inner));
    return out;
  }

  template <typename Inner>
  static std::vector<std::vector<ValueOf<Inner>>> forms_of(const json::SequenceCodec<Inner>*, int depth) {
    std::vector<std::vector<ValueOf<Inner>>> out = {{}};
    if (depth < kFilledDepth) out.push_back(forms<Inner>(depth + 1));
    return out;
  }

  template <typename Int, const char* Name>
  static std::vector<Int> forms_of(const json::IntegerCodec<Int, Name>*, int) {
    std::vector<Int> out = {Int{0}, Int{1}, std::numeric_limits<Int>::max()};
    if constexpr (std::is_signed_v<Int>) {
      out.push_back(Int{-1});
      out.push_back(std::numeric_limits<Int>::min());
    }
    return out;
  }

  static std::vector<tolvar::base::time::UtcInstant> forms_of(const tolvar::records::UtcTimeCodec*, int) {
    const tolvar::base::time::UtcInstant day{std::chrono::sys_days{2026y / 1 / 5}};
    return {tolvar::base::time::UtcInstant{}, day + 9h + 30min, day + 9h + 30min + 250ms, day + 1ns};
  }

  static std::vector<bool> forms_of(const json::Codec<bool>*, int) { return {false, true}; }
  static std::vector<std::string> forms_of(const json::Codec<std::string>*, int) { return string_forms(); }
  static std::vector<double> forms_of(const json::Codec<double>*, int) { return double_forms(); }
  static std::vector<json::Value> forms_of(const json::Codec<json::Value>*, int) {
    return free_value_forms();
  }
};

TEST(CanonicalForms, EveryFormOfAMessageThatTheRecordAllowsIsCanonical) {
  const std::vector<Message> messages = Forms::forms<json::Codec<Message>>(0);
  std::set<std::string> providers;
  for (const Message& message : messages) {
    const std::string text = storage::message_json(message);
    SCOPED_TRACE(text);
    EXPECT_TRUE(storage::is_canonical_message_json(text));
    // What canonical stands for: the text reads back to a message that writes the same text.
    auto read = storage::read_message(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(storage::message_json(*read), text);
    if (message.provider) providers.insert(std::string(tolvar::records::provider_id_text(*message.provider)));
  }
  // The walk reached what the description lists.
  EXPECT_EQ(providers.size(), tolvar::records::kAllProviders.size());
  EXPECT_GT(messages.size(), 50u);
}

// The catalog as the store reads it: every form is read back to what writes the same text.
TEST(CanonicalForms, EveryFormOfTheCatalogIsReadBackAsWritten) {
  for (const OpenRouterCache& cache : Forms::forms<json::Codec<OpenRouterCache>>(0)) {
    const std::string text = storage::price_catalog_json(cache);
    SCOPED_TRACE(text);
    auto read = storage::read_price_catalog(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(storage::price_catalog_json(*read), text);
  }
}

}  // namespace
