/*
 * Turns scripted values into stream items, pulls items out of a live stream or a dialect, and
 * renders each item as one JSON object so that tests can compare text. The builders wrap an event
 * or a provider error in the same item type that draining and replaying give back, so expected and
 * actual items go through the same line writer. Reads of a live stream are bounded by a helper
 * thread that stops a token after a real-time limit. Replaying needs no stream or thread: it
 * drives the decoder and the dialect directly, in the order feed, end, finish.
 */
#include "testing/stream_items.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/json.h"
#include "base/json/writer.h"
#include "providers/stream_task.h"
#include "records/provider_error.h"
#include "records/tool_call.h"
#include "records/usage.h"

namespace tolvar::testing {
namespace {

namespace json = tolvar::base::json;
namespace event = tolvar::providers::event;

// Writes JSON null for an absent text, which keeps it distinct from a present but empty one,
// written as "".
void optional_string(json::Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.string(*text);
  else
    w.null();
}

// Stops its token once `limit` of real time has passed, so a wait of a broken test ends.
class Patience {
 public:
  // The mutex and condition variable are local and nobody notifies them, so the wait ends only
  // when `limit` passes or when the jthread's destructor requests a stop through `done`. That
  // second way lets a quick test finish without sitting out the limit. The predicate is constantly
  // false, so both endings reach request_stop(); the token therefore also reads as stopped once
  // this object is being destroyed.
  explicit Patience(std::chrono::seconds limit)
      : m_thread([this, limit](std::stop_token done) {
          std::mutex mutex;
          std::condition_variable_any never;
          std::unique_lock lock(mutex);
          if (!never.wait_for(lock, done, limit, [] { return false; })) m_give_up.request_stop();
        }) {}
  std::stop_token token() const { return m_give_up.get_token(); }

 private:
  // Must stay declared before `m_thread`: the thread uses this source, so it has to exist before
  // the thread starts and outlive the join in the thread's destructor.
  std::stop_source m_give_up;
  std::jthread m_thread;
};

}  // namespace

std::vector<providers::StreamItem> drain_stream(providers::ChatStream& stream, std::chrono::seconds limit) {
  // One Patience covers the whole drain, so `limit` bounds the total time and does not restart
  // with each item. With a limit of 60 s, an item after 50 s is kept, but one due after 70 s is
  // not waited for.
  Patience patience(limit);
  std::vector<providers::StreamItem> items;
  while (auto item = stream.next(patience.token()))
    items.push_back(std::move(*item));
  return items;
}

std::optional<providers::StreamItem> next_stream_item(providers::ChatStream& stream,
                                                      std::chrono::seconds limit) {
  Patience patience(limit);
  return stream.next(patience.token());
}

std::vector<providers::StreamItem> replay_body(providers::StreamDialect& dialect, std::string_view body) {
  std::vector<providers::StreamItem> out;
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass gets a fresh decoder, so no partial input carries over, while `dialect` keeps its
    // state from the first pass. Both passes append to the same `out`, so a dialect that stays
    // silent once finished yields just the items of the first pass.
    providers::StreamBody decoder;
    decoder.feed(body, dialect, out);
    decoder.end(dialect, out);
    dialect.finish(out);
    // Reported after finish(), so an error item that the dialect still makes at this point lands
    // in the result too.
    dialect.transport_error("after the end", out);
  }
  return out;
}

std::string_view stop_reason_text(providers::StopReason reason) {
  switch (reason) {
    case providers::StopReason::EndTurn:
      return "end_turn";
    case providers::StopReason::ToolUse:
      return "tool_use";
    case providers::StopReason::MaxTokens:
      return "max_tokens";
    case providers::StopReason::ContentFilter:
      return "content_filter";
    case providers::StopReason::Other:
      return "other";
  }
  // Reached only by a value outside the listed enumerators, as each case returns.
  return "other";
}

// Builds the object key by key in a fixed order, since the lines are compared as text. For
// example, text_item("hi") gives {"item":"text_delta","text":"hi"}.
std::string stream_item_line(const providers::StreamItem& item) {
  json::Writer w;
  w.begin_object();
  w.key("item");
  // Errors return early, so the std::get below can rely on the item holding a stream event.
  if (const auto* error = std::get_if<records::ProviderErrorInfo>(&item)) {
    w.string("error");
    w.key("error");
    w.raw(json::to_json(*error));
    w.end_object();
    return w.take();
  }
  const auto& stream_event = std::get<providers::StreamEvent>(item);
  // The event is cast to its variant base so that std::visit works on the plain variant. The
  // branches are chosen at compile time, and the last one takes whatever type the earlier ones did
  // not name: a new event type needs its own branch, or it is written as "done" or fails to
  // compile for lack of these fields.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::TextDelta> || std::is_same_v<E, event::ReasoningDelta>) {
          w.string(std::is_same_v<E, event::TextDelta> ? "text_delta" : "reasoning_delta");
          w.key("text");
          w.string(e.text);
        } else if constexpr (std::is_same_v<E, event::ToolCallDelta>) {
          w.string("tool_call_delta");
          w.key("index");
          w.unsigned_integer(e.index);
          w.key("id");
          optional_string(w, e.id);
          w.key("name");
          optional_string(w, e.name);
          w.key("arguments");
          w.string(e.arguments);
        } else if constexpr (std::is_same_v<E, event::ToolCall>) {
          w.string("tool_call");
          w.key("call");
          w.raw(json::to_json(e.call));
        } else {
          w.string("done");
          w.key("usage");
          w.raw(json::to_json(e.usage));
          w.key("model");
          w.string(e.model);
          w.key("generation_id");
          optional_string(w, e.generation_id);
          w.key("usage_reported");
          w.boolean(e.usage_reported);
          w.key("stop_reason");
          w.string(stop_reason_text(e.stop_reason));
        }
      },
      static_cast<const providers::StreamEvent::variant&>(stream_event));
  w.end_object();
  return w.take();
}

std::vector<std::string> stream_item_lines(const std::vector<providers::StreamItem>& items) {
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (const providers::StreamItem& item : items)
    lines.push_back(stream_item_line(item));
  return lines;
}

providers::StreamItem text_item(std::string text) {
  return providers::StreamEvent(event::TextDelta{std::move(text)});
}

providers::StreamItem reasoning_item(std::string text) {
  return providers::StreamEvent(event::ReasoningDelta{std::move(text)});
}

providers::StreamItem tool_call_delta_item(std::uint64_t index, std::optional<std::string> id,
                                           std::optional<std::string> name, std::string arguments) {
  // The initialisers are positional, and `id` and `name` have the same type, so swapping them
  // would still compile.
  return providers::StreamEvent(
      event::ToolCallDelta{index, std::move(id), std::move(name), std::move(arguments)});
}

providers::StreamItem tool_call_delta_item(std::uint64_t index, std::string arguments) {
  return providers::StreamEvent(event::ToolCallDelta{.index = index, .arguments = std::move(arguments)});
}

providers::StreamItem tool_call_item(std::string id, std::string name, std::string_view args_json,
                                     std::optional<std::string_view> provider_meta_json) {
  records::ToolCall call{
      .id = std::move(id), .name = std::move(name), .args = json::parse(args_json).value()};
  // Without provider data the field keeps its default; a given text is parsed even if it is just
  // "null".
  if (provider_meta_json) call.provider_meta = json::parse(*provider_meta_json).value();
  return providers::StreamEvent(event::ToolCall{std::move(call)});
}

providers::StreamItem done_item(UsageCounts usage, std::string model,
                                std::optional<std::string> generation_id, bool usage_reported,
                                providers::StopReason stop_reason) {
  event::Done done;
  // Carries over the counts alone; the cost stays absent and its source Unknown, so an expected
  // item matches only a usage without a cost.
  done.usage = records::NormalizedUsage{.input_tokens = usage.input,
                                        .cached_input_tokens = usage.cached,
                                        .cache_write_5m_tokens = usage.write_5m,
                                        .cache_write_1h_tokens = usage.write_1h,
                                        .output_tokens = usage.output,
                                        .reasoning_tokens = usage.reasoning,
                                        .image_count = usage.images,
                                        .cost_usd = std::nullopt,
                                        .cost_source = records::CostSource::Unknown};
  done.model = std::move(model);
  done.generation_id = std::move(generation_id);
  done.usage_reported = usage_reported;
  done.stop_reason = stop_reason;
  return providers::StreamEvent(std::move(done));
}

providers::StreamItem done_item(records::NormalizedUsage usage, std::string model, bool usage_reported,
                                std::optional<std::string> generation_id) {
  // Unlike the overload above, this keeps the cost fields of `usage` as given and fixes the stop
  // reason at EndTurn. The two overloads also take `generation_id` and `usage_reported` in
  // opposite order.
  return providers::StreamEvent(event::Done{.usage = usage,
                                            .model = std::move(model),
                                            .generation_id = std::move(generation_id),
                                            .usage_reported = usage_reported,
                                            .stop_reason = providers::StopReason::EndTurn});
}

providers::StreamItem error_item(records::ProviderErrorKind kind, std::string message,
                                 std::optional<std::string> generation_id,
                                 std::optional<std::uint16_t> status) {
  // Fields not set here keep the defaults of ProviderErrorInfo, and they show up in the line if
  // to_json writes them.
  records::ProviderErrorInfo error;
  error.kind = kind;
  error.message = std::move(message);
  error.status = status;
  error.generation_id = std::move(generation_id);
  return error;
}

providers::StreamItem error_item(records::ProviderErrorInfo error) {
  return error;
}

}  // namespace tolvar::testing
