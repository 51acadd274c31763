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
// DIALECT is "openai", "anthropic" or "gemini"; PROVIDER a provider id (read by the openai dialect
// only); IMAGES the request's image count (default 0). Usage errors exit with 2.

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

#include "providers/anthropic/anthropic_stream.h"
#include "providers/gemini/gemini_stream.h"
#include "providers/openai_compat/openai_dialect.h"
#include "providers/stream_task.h"
#include "records/provider_id.h"
#include "testing/stream_items.h"

namespace {

namespace providers = tolvar::providers;

void print_items(std::vector<providers::StreamItem>& items) {
  for (const providers::StreamItem& item : items) {
    std::string line = tolvar::testing::stream_item_line(item);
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
  else if (dialect_name == "anthropic")
    dialect = std::make_unique<providers::anthropic::AnthropicStreamState>(argv[3], images);
  else if (dialect_name == "gemini")
    dialect = std::make_unique<providers::gemini::GeminiStreamState>(argv[3], images);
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
