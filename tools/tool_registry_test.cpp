#include "tools/tool_registry.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "tools/grant_key.h"

namespace {

namespace json = tolvar::base::json;
using ::testing::ElementsAre;
using tolvar::records::ToolSpec;
using tolvar::tools::ToolContext;
using tolvar::tools::ToolOutput;
using tolvar::tools::ToolPreview;
using tolvar::tools::ToolRegistry;
using tolvar::tools::ToolTimeout;

// A tool that only has a name and a label telling the instances apart; counts its spec calls.
class NamedTool final : public tolvar::tools::Tool {
 public:
  NamedTool(std::string name, std::string label) : m_name(std::move(name)), m_label(std::move(label)) {}

  ToolSpec spec() const override {
    ++spec_calls;
    return {m_name, m_label, json::Value::object()};
  }
  std::expected<ToolPreview, std::string> assess(const json::Value&, const ToolContext&) const override {
    return std::unexpected(std::string("not used"));
  }
  ToolOutput invoke(json::Value, const tolvar::tools::AssessedTarget&, const ToolContext&,
                    std::stop_token) const override {
    return tolvar::tools::tool_text(m_label);
  }
  ToolTimeout timeout(const json::Value& args) const override { return tolvar::tools::default_timeout(args); }

  mutable int spec_calls = 0;

 private:
  std::string m_name;
  std::string m_label;
};

TEST(ToolRegistry, ListsToolsInNameOrder) {
  ToolRegistry registry;
  for (const char* name :
       {"fs_read", "fs_list", "fs_search", "fs_write", "fs_edit", "web_fetch", "shell_exec", "computer"})
    tolvar::tools::register_tool(registry, std::make_shared<NamedTool>(name, name));
  EXPECT_THAT(tolvar::tools::tool_names(registry),
              ElementsAre("computer", "fs_edit", "fs_list", "fs_read", "fs_search", "fs_write", "shell_exec",
                          "web_fetch"));
  std::vector<std::string> spec_names;
  for (const ToolSpec& spec : tolvar::tools::tool_specs(registry))
    spec_names.push_back(spec.name);
  EXPECT_EQ(spec_names, tolvar::tools::tool_names(registry));
}

TEST(ToolRegistry, NamesCompareByBytes) {
  ToolRegistry registry;
  for (const char* name : {"b", "B", "a_b", "aB", "\xC3\xA9"})
    tolvar::tools::register_tool(registry, std::make_shared<NamedTool>(name, name));
  EXPECT_THAT(tolvar::tools::tool_names(registry), ElementsAre("B", "aB", "a_b", "b", "\xC3\xA9"));
}

TEST(ToolRegistry, ALaterToolOfTheSameNameReplacesAndReleasesTheEarlierOne) {
  ToolRegistry registry;
  auto first = std::make_shared<NamedTool>("fs_read", "first");
  std::weak_ptr<NamedTool> first_alive = first;
  tolvar::tools::register_tool(registry, std::move(first));
  auto second = std::make_shared<NamedTool>("fs_read", "second");
  const NamedTool* second_raw = second.get();
  tolvar::tools::register_tool(registry, std::move(second));

  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.begin()->second.get(), second_raw);
  EXPECT_TRUE(first_alive.expired());
  EXPECT_EQ(second_raw->spec_calls, 1);  // registering asks for its ToolSpec once
  const auto specs = tolvar::tools::tool_specs(registry);
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].description, "second");
  EXPECT_EQ(second_raw->spec_calls, 2);  // and listing the specs asks anew
}

TEST(ToolRecords, AssessmentJsonUsesTheFieldNameClass) {
  tolvar::tools::ToolAssessment assessment;
  assessment.tool = "fs_write";
  assessment.hard_guard = "write outside the workspace roots: /etc/x";
  assessment.grant_key = "/etc/";
  assessment.outside_workspace = true;
  assessment.permission_class = tolvar::records::PermissionClass::Write;
  EXPECT_EQ(
      json::to_json(assessment),
      R"({"tool":"fs_write","hard_guard":"write outside the workspace roots: /etc/x","host":null,)"
      R"("grant_key":"/etc/","qualifier":null,"ask_reason":null,"outside_workspace":true,"class":"write"})");
}

TEST(ToolRecords, RuleKeyAddsTheQualifier) {
  tolvar::tools::ToolAssessment assessment;
  assessment.tool = "computer";
  EXPECT_EQ(tolvar::tools::rule_key(assessment), "computer");
  assessment.qualifier = "control";
  EXPECT_EQ(tolvar::tools::rule_key(assessment), "computer.control");
  assessment.qualifier = "";
  EXPECT_EQ(tolvar::tools::rule_key(assessment), "computer.");
}

TEST(ToolRecords, DefaultTimeoutIsNone) {
  EXPECT_EQ(tolvar::tools::default_timeout(json::Value::object()), std::nullopt);
}

}  // namespace
