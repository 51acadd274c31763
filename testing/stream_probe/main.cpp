// stream_probe DIALECT PROVIDER MODEL [IMAGES]
//
// Feeds the event-stream body read from stdin through the decoder and the dialect exactly as a stream
// task does, and prints one JSON object per line for each item, in order:
//   {"item":"text_delta","text":…}
//   {"item":"reasoning_delta","text":…}
//   {"item":"tool_call_delta","index":…,"id":…|null,"name":…|null,"arguments":…}
//   {"item":"tool_call","call":<ToolCall>}
//   {"item":"done","usage":<NormalizedUsage>,"model":…,"generation_id":…|null,"usage_reported":…,
//    "stop_reason":"end_turn"|"tool_use"|"max_tokens"|"content_filter"|"other"}
//   {"item":"error","error":<ProviderErrorInfo>}
// DIALECT is "openai"; PROVIDER a provider id; IMAGES the request's image count (default 0). Usage
// errors exit with 2.

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/json/writer.h"
#include "providers/openai_dialect.h"
#include "providers/stream_task.h"
#include "records/provider_id.h"

namespace {

namespace json = tolvar::base::json;
namespace providers = tolvar::providers;
namespace event = tolvar::providers::event;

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
  return "other";
}

void optional_string(json::Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.string(*text);
  else
    w.null();
}

std::string item_line(const providers::StreamItem& item) {
  json::Writer w;
  w.begin_object();
  w.key("item");
  if (const auto* error = std::get_if<tolvar::records::ProviderErrorInfo>(&item)) {
    w.string("error");
    w.key("error");
    w.raw(json::to_json(*error));
    w.end_object();
    return w.take();
  }
  const auto& stream_event = std::get<providers::StreamEvent>(item);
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

void print_items(std::vector<providers::StreamItem>& items) {
  for (const providers::StreamItem& item : items) {
    std::string line = item_line(item);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  items.clear();
}

int usage() {
  std::fputs("usage: stream_probe DIALECT PROVIDER MODEL [IMAGES]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) return usage();
  std::string_view dialect_name = argv[1];
  auto provider = tolvar::records::parse_provider_id(argv[2]);
  if (!provider) return usage();
  std::uint32_t images = 0;
  if (argc == 5) {
    std::string_view text = argv[4];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), images);
    if (ec != std::errc() || end != text.data() + text.size()) return usage();
  }
  std::unique_ptr<providers::StreamDialect> dialect;
  if (dialect_name == "openai")
    dialect = std::make_unique<providers::OpenAICompatDialect>(argv[3], *provider, images);
  else
    return usage();

  providers::StreamBody body;
  std::vector<providers::StreamItem> out;
  char buffer[4096];
  while (!dialect->is_done()) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      dialect->transport_error("error reading stdin", out);
    } else if (n == 0) {
      body.end(*dialect, out);
    } else {
      body.feed(std::string_view(buffer, static_cast<std::size_t>(n)), *dialect, out);
    }
    print_items(out);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
