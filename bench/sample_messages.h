#pragma once
// The messages the benchmarks store: a session's history as runs leave it, in turn a user's question,
// an assistant's tool call with its usage, the tool's result and the assistant's answer.

#include <cstddef>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "records/message.h"

namespace tolvar::bench {

namespace records = tolvar::records;
namespace part = tolvar::records::part;

/// The `k`-th message of such a history, its id "{prefix}-{k:08}".
inline records::Message sample_message(std::size_t k, const std::string& prefix) {
  records::Message m;
  m.id = fmt::format("{}-{:08}", prefix, k);
  switch (k % 4) {
    case 0:
      m.role = records::Role::User;
      m.parts = {
          records::Part(part::Text{fmt::format("Please look at file number {} and tell me what the function "
                                               "does, line by line, with an example of its use.",
                                               k)})};
      break;
    case 1: {
      m.role = records::Role::Assistant;
      records::ToolCall call{.id = fmt::format("call_{}", k), .name = "fs_read", .args = {}};
      call.args = {{"path", fmt::format("src/file_{}.cpp", k)}, {"limit", 400}, {"offset", 0}};
      m.parts = {records::Part(part::Text{"Let me read that file first."}), records::Part(std::move(call))};
      m.model_requested = "anthropic/claude-sonnet";
      m.model_actual = "anthropic/claude-sonnet-20250514";
      m.provider = records::ProviderId::OpenRouter;
      m.usage = records::NormalizedUsage{.input_tokens = 1200 + k,
                                         .cached_input_tokens = 800,
                                         .output_tokens = 64,
                                         .cost_usd = 0.0042,
                                         .cost_source = records::CostSource::ProviderReported};
      break;
    }
    case 2:
      m.role = records::Role::Tool;
      m.parts = {records::Part(part::ToolResult{
          .call_id = fmt::format("call_{}", k - 1),
          .name = "fs_read",
          .parts = {records::Part(part::Text{std::string(600, 'x') + "\n    return a + b;\n}"})},
          .is_error = false})};
      break;
    default:
      m.role = records::Role::Assistant;
      m.parts = {records::Part(part::Text{std::string(
          "The function adds its two arguments and returns the sum. For example, add(2, 3) gives 5. It does "
          "not check for overflow, so very large values wrap around; consider a checked variant if the "
          "inputs "
          "come from users.")})};
      m.model_requested = "openai/gpt-4o";
      m.model_actual = "openai/gpt-4o-2024-08-06";
      m.provider = records::ProviderId::OpenAI;
      m.usage = records::NormalizedUsage{.input_tokens = 2000,
                                         .output_tokens = 180,
                                         .reasoning_tokens = 20,
                                         .cost_usd = 0.0071,
                                         .cost_source = records::CostSource::Computed};
      break;
  }
  return m;
}

/// The text of the `k`-th file a tool read: 40 lines of code.
inline std::string file_text(std::size_t k) {
  std::string text;
  for (int line = 1; line <= 40; ++line)
    text += fmt::format("{:>5}\tconst char* s{} = \"value {}\\t{}\"; // line of file {}\n", line, line, k,
                        line, k);
  return text;
}

/// The `k`-th message of a long history, its id "{prefix}-{k:08}": the sample, with a file of 40 lines in
/// every tool result and a screenshot in every hundredth. Message ids are unique in a store: each chat of
/// one store needs a prefix of its own (a message stored under an id already taken replaces that one).
inline records::Message history_message(std::size_t k, const std::string& prefix) {
  records::Message m = sample_message(k, prefix);
  auto* result = m.parts.empty() ? nullptr : std::get_if<part::ToolResult>(&m.parts[0]);
  if (result == nullptr) return m;
  result->parts.push_back(records::Part(part::Text{file_text(k)}));
  if (k % 100 == 2)
    result->parts.push_back(records::Part(part::Image{
        .mime = "image/jpeg", .data_b64 = std::string(64 * 1024, 'Q'), .width = 1280, .height = 800}));
  return m;
}

}  // namespace tolvar::bench
