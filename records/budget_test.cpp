/*
 * Pins the default budgets and the JSON reading and writing of a budget and its two enumerations.
 * Most rows pair an input with the outcome expected from expect_reads: "ok " plus the complete
 * written record, or a positioned error, with a third text where a wording without position
 * exists. Objects and arrays are tested apart because a missing member is reported differently in
 * each. The default list and the enumeration names are checked by writing them with to_json.
 */
#include "records/budget.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/settings_test_support.h"

using tolvar::records::Budget;
using tolvar::records::BudgetScope;
using tolvar::records::SoftAction;
using tolvar::testing::expect_reads;
using tolvar::testing::ReadCase;
namespace json = tolvar::base::json;

TEST(Budget, DefaultBudgetsAreTheFiveDocumentedRows) {
  // The array is copied into a vector and compared as one text, so a changed amount, switch or row
  // order shows up here. Run, day and month are on; message and session are off. Amounts are
  // doubles, hence 2.0 and not 2.
  EXPECT_EQ(
      json::to_json(std::vector<Budget>(tolvar::records::DEFAULT_BUDGETS.begin(),
                                        tolvar::records::DEFAULT_BUDGETS.end())),
      R"([{"scope":"message","provider":null,"hard_usd":0.5,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":false},)"
      R"({"scope":"run","provider":null,"hard_usd":2.0,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":true},)"
      R"({"scope":"session","provider":null,"hard_usd":10.0,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":false},)"
      R"({"scope":"day","provider":null,"hard_usd":5.0,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":true},)"
      R"({"scope":"month","provider":null,"hard_usd":50.0,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":true}])");
}

TEST(Budget, ReadsObjectsWithDefaultsAndRequiredFieldsInOrder) {
  // The shortest accepted object has scope and hard_usd; the outcome shows the other members
  // filled in and the integer 5 written as 5.0.
  const std::string kDay =
      R"(ok {"scope":"day","provider":null,"hard_usd":5.0,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":true})";
  // With several members missing, the first required one in member order is named: an object with
  // only provider and enabled lacks both scope and hard_usd, and the error names scope at byte 36,
  // the closing brace. An enumeration in object form needs exactly one key: {} fails at its
  // closing brace, byte 11, and {"day":null,"run":null} at byte 20, the end of the first null. A
  // null is accepted for provider, which is optional, but not for hard_usd or action_on_soft.
  const ReadCase cases[] = {
      {R"({"scope":"day","hard_usd":5})", kDay, ""},
      {R"({"hard_usd":5,"scope":{"day":null},"provider":null,"note":"x"})", kDay, ""},
      {R"({"scope":"month","provider":{"gemini":null},"hard_usd":0.1,"soft_pct":150,"action_on_soft":"warn","enabled":false})",
       R"(ok {"scope":"month","provider":"gemini","hard_usd":0.1,"soft_pct":150.0,"action_on_soft":"warn","enabled":false})",
       ""},
      // Nothing beyond the JSON kind is checked.
      {R"({"scope":"provider_limit","hard_usd":-1,"soft_pct":-0.5,"action_on_soft":"downgrade"})",
       R"(ok {"scope":"provider_limit","provider":null,"hard_usd":-1.0,"soft_pct":-0.5,"action_on_soft":"downgrade","enabled":true})",
       ""},
      {R"({"provider":"openai","enabled":true})", "missing field `scope` at line 1 column 36", ""},
      {R"({"scope":"run"})", "missing field `hard_usd` at line 1 column 15", ""},
      {R"({"scope":"week","hard_usd":1})",
       "unknown variant `week`, expected one of `message`, `run`, `session`, `day`, `month`, "
       "`provider_limit` at "
       "line 1 column 15",
       ""},
      {R"({"scope":"Day","hard_usd":1})",
       "unknown variant `Day`, expected one of `message`, `run`, `session`, `day`, `month`, `provider_limit` "
       "at "
       "line 1 column 14",
       ""},
      {R"({"scope":"day","hard_usd":1,"action_on_soft":"Warn"})",
       "unknown variant `Warn`, expected one of `warn`, `downgrade`, `warn_and_downgrade` at line 1 column "
       "51",
       ""},
      {R"({"scope":"day","hard_usd":1,"action_on_soft":null})", "expected value at line 1 column 46",
       "invalid type: null, expected string or map"},
      {R"({"scope":{"day":1},"hard_usd":1})", "invalid type: integer `1`, expected unit at line 1 column 17",
       ""},
      {R"({"scope":{},"hard_usd":1})", "expected value at line 1 column 11",
       "invalid value: map, expected map with a single key"},
      {R"({"scope":{"day":null,"run":null},"hard_usd":1})", "expected value at line 1 column 20",
       "invalid value: map, expected map with a single key"},
      {R"({"scope":"day","hard_usd":1,"enabled":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 39", ""},
      {R"({"scope":"day","hard_usd":null})", "invalid type: null, expected f64 at line 1 column 30", ""},
      {R"({"scope":"day","hard_usd":"5"})", "invalid type: string \"5\", expected f64 at line 1 column 29",
       ""},
      {R"({"scope":"day","hard_usd":1,"provider":"OpenAI"})",
       "unknown variant `OpenAI`, expected one of `openrouter`, `openai`, `anthropic`, `gemini`, `ollama` at "
       "line "
       "1 column 47",
       ""},
      {"null", "invalid type: null, expected struct Budget at line 1 column 4", ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<Budget>(c);
  }
}

// Elements are matched to members by position, so skipping provider in an array that goes on to
// hard_usd takes an explicit null, as in ["run",null,3,50,"warn",false].
TEST(Budget, ArrayFormPassesOverTheDefaultedProvider) {
  // The length in a too-short error is the zero-based position of the missing member, not the
  // element count: ["run"] and ["run","openai"] both report 2. A too-long array reports its real
  // count, 7, and the text error points at byte 31, where the seventh element starts.
  const ReadCase cases[] = {
      {"[]", "invalid length 0, expected struct Budget with 6 elements at line 1 column 2", ""},
      // The provider has a default, so the first field without one is hard_usd at position 2.
      {R"(["run"])", "invalid length 2, expected struct Budget with 6 elements at line 1 column 7", ""},
      {R"(["run","openai"])", "invalid length 2, expected struct Budget with 6 elements at line 1 column 16",
       ""},
      {R"(["run","openai",3])",
       R"(ok {"scope":"run","provider":"openai","hard_usd":3.0,"soft_pct":80.0,"action_on_soft":"warn_and_downgrade","enabled":true})",
       ""},
      {R"(["run",null,3,50,"warn",false])",
       R"(ok {"scope":"run","provider":null,"hard_usd":3.0,"soft_pct":50.0,"action_on_soft":"warn","enabled":false})",
       ""},
      {R"(["run",null,3,50,"warn",false,1])", "trailing characters at line 1 column 31",
       "invalid length 7, expected fewer elements in array"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    expect_reads<Budget>(c);
  }
}

TEST(Budget, EnumerationsWriteTheirNames) {
  // Settings store these names, so a renamed or reordered entry in json_enum would change how
  // saved budgets are read.
  EXPECT_EQ(json::to_json(std::vector<BudgetScope>{BudgetScope::Message, BudgetScope::Run,
                                                   BudgetScope::Session, BudgetScope::Day, BudgetScope::Month,
                                                   BudgetScope::ProviderLimit}),
            R"(["message","run","session","day","month","provider_limit"])");
  EXPECT_EQ(json::to_json(std::vector<SoftAction>{SoftAction::Warn, SoftAction::Downgrade,
                                                  SoftAction::WarnAndDowngrade}),
            R"(["warn","downgrade","warn_and_downgrade"])");
  // The object form with a null value reads as the same enumerator and is written back as a plain
  // string.
  expect_reads<SoftAction>({R"({"downgrade":null})", R"(ok "downgrade")", ""});
  // A number is refused even when it could be an enumerator's position: 5 does not select
  // provider_limit, the sixth name.
  expect_reads<BudgetScope>(
      {R"(5)", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"});
}
