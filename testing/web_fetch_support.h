#pragma once
// Test support for web_fetch: a resolver that answers from a table (so no test depends on DNS, and a
// test can give a name any addresses), and a call of the tool the way a run makes it.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/net/ip_address.h"
#include "tools/tool.h"
#include "tools/web_fetch/host_resolver.h"

namespace tolvar::testing {

/// Answers names from a table: the addresses written for it (bare, as parse_ip_address reads them), or
/// "no such name in the test's table". Records every name asked, in order. The resolvers it hands out
/// share its table and records, so answers added later count for them too.
class ScriptedResolver {
 public:
  ScriptedResolver& answer(std::string name, std::vector<std::string> addresses) {
    std::lock_guard lock(m_state->mutex);
    m_state->answers[std::move(name)] = std::move(addresses);
    return *this;
  }

  tools::web_fetch::NameResolver resolver() const {
    return [state = m_state](std::string_view host,
                             std::uint16_t) -> std::expected<std::vector<base::net::IpAddress>, std::string> {
      std::lock_guard lock(state->mutex);
      state->asked.emplace_back(host);
      auto found = state->answers.find(std::string(host));
      if (found == state->answers.end())
        return std::unexpected(std::string("no such name in the test's table"));
      std::vector<base::net::IpAddress> addresses;
      for (const std::string& text : found->second) {
        auto address = base::net::parse_ip_address(text);
        EXPECT_TRUE(address.has_value()) << text;
        if (address) addresses.push_back(*address);
      }
      return addresses;
    };
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->asked;
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> answers;
    std::vector<std::string> asked;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

struct FetchOutcome {
  std::string text;
  bool is_error = false;

  bool operator==(const FetchOutcome&) const = default;
  friend void PrintTo(const FetchOutcome& outcome, std::ostream* out) {
    *out << (outcome.is_error ? "error " : "ok ") << ::testing::PrintToString(outcome.text);
  }
};

/// Invokes `tool` with the arguments `args_json` (after an assessment, whose target it hands on, as a
/// run does) and gives the one text part and the error flag. A failed assessment is the outcome.
inline FetchOutcome invoke_tool(const tools::Tool& tool, std::string_view args_json,
                                const tools::ToolContext& context, std::stop_token token = {}) {
  auto args = base::json::parse(args_json);
  EXPECT_TRUE(args.has_value()) << args_json;
  if (!args) return {};
  auto preview = tool.assess(*args, context);
  if (!preview) return {.text = preview.error(), .is_error = true};
  const tools::ToolOutput output = tool.invoke(*args, preview->target, context, std::move(token));
  EXPECT_EQ(output.parts.size(), 1u);
  if (output.parts.size() != 1) return {.text = "", .is_error = output.is_error};
  const auto* text = std::get_if<records::part::Text>(&output.parts[0]);
  EXPECT_NE(text, nullptr);
  return {.text = text != nullptr ? text->text : "", .is_error = output.is_error};
}

}  // namespace tolvar::testing
