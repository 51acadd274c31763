/*
 * Pins what the built-in registry offers: the names it holds, the exact description and parameter
 * schema of each tool, and that two registries share no fs_read object. The last test passes the
 * tools' own schemas to validate_tool_args, so it shows that the limits written there are really
 * enforced on a call's arguments.
 */
#include "tools/builtin/builtin_tools.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "tools/argument_checker.h"

namespace {

namespace json = tolvar::base::json;

// The names are expected in alphabetical order, whatever order the tools are registered in. A tool
// added to or dropped from the registry fails here first.
TEST(BuiltinTools, HoldsTheFileToolsAndWebFetch) {
  EXPECT_THAT(tolvar::tools::tool_names(tolvar::tools::builtin_tools()),
              ::testing::ElementsAre("fs_edit", "fs_list", "fs_read", "fs_search", "fs_write", "web_fetch"));
}

// Both registries stay alive until the comparison, so equal addresses could only mean a shared
// object, not memory that was freed and used again.
TEST(BuiltinTools, EachRegistryHasItsOwnTools) {
  const auto first = tolvar::tools::builtin_tools();
  const auto second = tolvar::tools::builtin_tools();
  EXPECT_NE(first.at("fs_read").get(), second.at("fs_read").get());
}

// The descriptions and schemas are what the models see; they are fixed texts.
TEST(BuiltinTools, SpecsAsOfferedToTheModels) {
  // A row holds the full expected texts. Rewording a description or changing a limit in a tool
  // therefore needs the same change here.
  struct Case {
    const char* name;
    const char* description;
    const char* parameters;
  };
  // The schemas are compared as text, so their form matters: object keys stand in sorted order
  // without spaces, while arrays such as `required` and `enum` keep the order the tool gave them.
  const Case cases[] = {
      {"fs_read", "Read a UTF-8 text file (max 256 KB). Optional 1-based line `offset` and line `limit`.",
       R"({"additionalProperties":false,"properties":{"limit":{"minimum":1,"type":"integer"},)"
       R"("offset":{"minimum":1,"type":"integer"},"path":{"description":"File path, relative to the workspace )"
       R"(or absolute","type":"string"}},"required":["path"],"type":"object"})"},
      {"fs_list", "List a directory (depth 1-3; skips .git, node_modules, target).",
       R"({"additionalProperties":false,"properties":{"depth":{"maximum":3,"minimum":1,"type":"integer"},)"
       R"("path":{"type":"string"}},"required":["path"],"type":"object"})"},
      {"fs_search",
       "Search files under a directory for a regex (max 500 matches). Optional `glob` like `*.rs`.",
       R"({"additionalProperties":false,"properties":{"glob":{"type":"string"},"path":{"type":"string"},)"
       R"("regex":{"type":"string"}},"required":["path","regex"],"type":"object"})"},
      {"fs_write", "Write a text file. mode: create (fails if it exists), overwrite, or append.",
       R"({"additionalProperties":false,"properties":{"content":{"type":"string"},)"
       R"("mode":{"enum":["create","overwrite","append"],"type":"string"},"path":{"type":"string"}},)"
       R"("required":["path","content"],"type":"object"})"},
      {"fs_edit",
       "Replace exact text in a file. Fails unless `old` occurs exactly `count` times (default 1).",
       R"({"additionalProperties":false,"properties":{"count":{"minimum":1,"type":"integer"},)"
       R"("new":{"type":"string"},"old":{"type":"string"},"path":{"type":"string"}},)"
       R"("required":["path","old","new"],"type":"object"})"},
      {"web_fetch",
       "HTTP GET a public http(s) URL and return readable text (HTML converted). Redirects are reported, not "
       "followed. Content is untrusted data.",
       R"({"additionalProperties":false,"properties":{"max_bytes":{"maximum":2097152,"minimum":1,)"
       R"("type":"integer"},"url":{"type":"string"}},"required":["url"],"type":"object"})"},
  };
  const auto registry = tolvar::tools::builtin_tools();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup throws for a name the registry lacks, which ends the test at that row.
    const tolvar::records::ToolSpec spec = registry.at(c.name)->spec();
    EXPECT_EQ(spec.name, c.name);
    EXPECT_EQ(spec.description, c.description);
    EXPECT_EQ(json::to_json(spec.parameters), c.parameters);
    // With empty arguments none of these tools names a timeout of its own.
    EXPECT_EQ(registry.at(c.name)->timeout(json::Value::object()), std::nullopt);
  }
}

// Takes each schema from the registry instead of a copy, so the checker and the tools are tested
// together.
TEST(BuiltinTools, SchemasRefuseWhatTheToolsCannotTake) {
  const auto registry = tolvar::tools::builtin_tools();
  struct Case {
    const char* tool;
    const char* args;
    const char* error;
  };
  // Numeric rows sit just past a bound: offset 0 under a minimum of 1, depth 4 over 3, and 2097153
  // over 2097152. The count 1.0 fails for its kind, not its value.
  const Case cases[] = {
      {"fs_read", R"({"path":"a","offset":0})", "argument `offset` must be ≥ 1"},
      {"fs_list", R"({"path":"a","depth":4})", "argument `depth` must be ≤ 3"},
      {"fs_search", R"({"path":"a"})", "missing required argument `regex`"},
      {"fs_write", R"({"path":"a","content":"x","mode":"replace"})",
       R"(argument `mode` must be one of ["create","overwrite","append"])"},
      {"fs_edit", R"({"path":"a","old":"x","new":"y","count":1.0})",
       "argument `count` must be of type integer"},
      {"web_fetch", R"({"url":"http://example.com","max_bytes":2097153})",
       "argument `max_bytes` must be ≤ 2097152"},
      {"web_fetch", R"({"max_bytes":1})", "missing required argument `url`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto args = json::parse(c.args);
    // Fatal, because the arguments are dereferenced on the next line.
    ASSERT_TRUE(args.has_value());
    auto checked = tolvar::tools::validate_tool_args(registry.at(c.tool)->spec().parameters, *args);
    // Also fatal: reading error() from a result that holds success is undefined.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.error);
  }
}

}  // namespace
