#pragma once
// Stream items for tests: builders of items (what a stream should have given, what a scripted provider
// gives), the draining of a stream, and one line of JSON per item, as stream_probe prints them and the
// dialect tests compare them:
//   {"item":"text_delta","text":…}
//   {"item":"reasoning_delta","text":…}
//   {"item":"tool_call_delta","index":…,"id":…|null,"name":…|null,"arguments":…}
//   {"item":"tool_call","call":<ToolCall>}
//   {"item":"done","usage":<NormalizedUsage>,"model":…,"generation_id":…|null,"usage_reported":…,
//    "stop_reason":"end_turn"|"tool_use"|"max_tokens"|"content_filter"|"other"}
//   {"item":"error","error":<ProviderErrorInfo>}

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/chat_provider.h"
#include "providers/stream_dialect.h"
#include "providers/stream_event.h"
#include "records/provider_error.h"
#include "records/usage.h"

namespace tolvar::testing {

/// The name of a stop reason as the lines write it.
[[nodiscard]] std::string_view stop_reason_text(providers::StopReason reason);

/// The line of one item, without a line feed.
[[nodiscard]] std::string stream_item_line(const providers::StreamItem& item);

/// The lines of `items`, in order.
[[nodiscard]] std::vector<std::string> stream_item_lines(const std::vector<providers::StreamItem>& items);

/// Every item of `stream` until it ends. Waiting stops after `limit` of real time with the items so far
/// (so a test whose stream never ends misses its final item instead of hanging).
[[nodiscard]] std::vector<providers::StreamItem> drain_stream(
    providers::ChatStream& stream, std::chrono::seconds limit = std::chrono::seconds(60));

/// The next item of `stream`; nullopt when it ended or nothing came within `limit` of real time.
[[nodiscard]] std::optional<providers::StreamItem> next_stream_item(
    providers::ChatStream& stream, std::chrono::seconds limit = std::chrono::seconds(60));

/// The items `dialect` makes of `body`, fed in one piece through the event-stream decoder and then
/// ended, as a stream task does. The body is then fed once more and the turn ended again, so that
/// anything a finished dialect still appends shows up in the result.
[[nodiscard]] std::vector<providers::StreamItem> replay_body(providers::StreamDialect& dialect,
                                                             std::string_view body);

// --- Items: what a stream should have given, or what a scripted provider gives -------------------

[[nodiscard]] providers::StreamItem text_item(std::string text);
[[nodiscard]] providers::StreamItem reasoning_item(std::string text);
[[nodiscard]] providers::StreamItem tool_call_delta_item(std::uint64_t index, std::optional<std::string> id,
                                                         std::optional<std::string> name,
                                                         std::string arguments);
/// A delta of arguments alone (no id, no name).
[[nodiscard]] providers::StreamItem tool_call_delta_item(std::uint64_t index, std::string arguments);
/// A finished call whose arguments (and provider data, when given) are JSON texts that must parse.
[[nodiscard]] providers::StreamItem tool_call_item(
    std::string id, std::string name, std::string_view args_json,
    std::optional<std::string_view> provider_meta_json = std::nullopt);

/// Token counts of a usage whose cost is unknown.
struct UsageCounts {
  std::uint64_t input = 0;
  std::uint64_t cached = 0;
  std::uint64_t write_5m = 0;
  std::uint64_t write_1h = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;
  std::uint32_t images = 0;
};
/// Done with the token counts of `usage`, as a dialect makes it.
[[nodiscard]] providers::StreamItem done_item(UsageCounts usage, std::string model,
                                              std::optional<std::string> generation_id, bool usage_reported,
                                              providers::StopReason stop_reason);
/// Done at the end of a turn with `usage` as the provider reported it (`usage_reported` true unless said
/// otherwise), as a scripted provider sends it.
[[nodiscard]] providers::StreamItem done_item(records::NormalizedUsage usage, std::string model,
                                              bool usage_reported = true,
                                              std::optional<std::string> generation_id = std::nullopt);
/// A provider error of `kind` with `message`, the other fields absent unless given.
[[nodiscard]] providers::StreamItem error_item(records::ProviderErrorKind kind, std::string message,
                                               std::optional<std::string> generation_id = std::nullopt,
                                               std::optional<std::uint16_t> status = std::nullopt);
[[nodiscard]] providers::StreamItem error_item(records::ProviderErrorInfo error);

}  // namespace tolvar::testing
