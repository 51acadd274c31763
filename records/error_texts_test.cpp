// The fixed texts of the store's and the fallback engine's errors.

#include <gtest/gtest.h>

#include "records/fallback_error_text.h"
#include "records/storage_error_text.h"

namespace {

namespace records = tolvar::records;

// The display forms put a lower-case prefix before the message; the debug forms wrap it in
// Sql(...) or Json(...) and leave its quotes unescaped.
TEST(StorageErrorText, DisplayAndDebugForms) {
  EXPECT_EQ(records::sqlite_error_text("database is locked"), "sqlite: database is locked");
  EXPECT_EQ(records::json_error_text("missing field `id` at line 1 column 2"),
            "json: missing field `id` at line 1 column 2");
  EXPECT_EQ(records::sqlite_error_debug("SqliteFailure(5)"), "Sql(SqliteFailure(5))");
  EXPECT_EQ(records::json_error_debug("Error(\"x\")"), "Json(Error(\"x\"))");
}

TEST(FallbackErrorText, DebugForms) {
  EXPECT_EQ(records::kEmptyChainDebug, "EmptyChain");
  EXPECT_EQ(records::kBudgetReachedDebug, "BudgetReached");
  EXPECT_EQ(records::no_capable_model_debug("tools=true vision=false min_ctx=0"),
            R"(NoCapableModel { requirements: "tools=true vision=false min_ctx=0" })");
  EXPECT_EQ(records::no_capable_model_debug("a\"b\\c\nd\x1b"),
            R"(NoCapableModel { requirements: "a\"b\\c\nd\u{1b}" })");
}

}  // namespace
