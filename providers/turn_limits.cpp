#include "providers/turn_limits.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/text/white_space.h"
#include "providers/error_classification.h"

namespace tolvar::providers {
namespace {

using records::ProviderErrorKind;

std::unexpected<records::ProviderErrorInfo> over_cap(std::string message) {
  return std::unexpected(make_provider_error(ProviderErrorKind::Decode, std::move(message)));
}

// The nesting of containers: 0 for a scalar, 1 for a flat object or array.
std::size_t nesting_depth(const json::Value& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const json::Value& element : value)
    deepest = std::max(deepest, nesting_depth(element));
  return deepest + 1;
}

}  // namespace

std::expected<void, records::ProviderErrorInfo> TurnLimits::add_text(Text kind, std::size_t bytes) {
  const bool answer = kind == Text::Answer;
  // The pieces are kept by whoever reads the stream (the answer by the turn, the reasoning by the
  // front end), so their total per turn is what the caps bound.
  std::size_t& total = answer ? m_answer_bytes : m_reasoning_bytes;
  const std::size_t cap = answer ? kMaxAnswerTextBytes : kMaxReasoningTextBytes;
  if (bytes > cap - total)
    return over_cap(fmt::format("{} text larger than {} bytes", answer ? "answer" : "reasoning", cap));
  total += bytes;
  return {};
}

std::expected<void, records::ProviderErrorInfo> TurnLimits::add_tool_call() {
  if (m_tool_calls >= kMaxToolCalls) return over_cap(fmt::format("more than {} tool calls", kMaxToolCalls));
  ++m_tool_calls;
  return {};
}

std::expected<void, records::ProviderErrorInfo> TurnLimits::add_tool_call_bytes(std::size_t bytes) {
  // The assembled pieces only ever grow, so the total of what was added bounds their memory.
  if (bytes > kMaxToolCallBytes - m_tool_call_bytes)
    return over_cap(fmt::format("tool-call arguments larger than {} bytes", kMaxToolCallBytes));
  m_tool_call_bytes += bytes;
  return {};
}

json::Value parse_tool_arguments(const std::string& arguments) {
  if (base::text::trim_white_space(arguments).empty()) return json::Value::object();
  auto parsed = json::parse(arguments);
  if (parsed && nesting_depth(*parsed) <= kMaxToolArgumentsDepth) return std::move(*parsed);
  json::Value invalid = json::Value::object();
  invalid["__invalid_json"] = arguments;
  return invalid;
}

}  // namespace tolvar::providers
