/*
 * Folds short event sequences into a view and compares the list it gives back with the one a
 * returning page should be told. A table covers the rules for what is kept and what is dropped,
 * each row starting from a new view that has taken in run_started and step 2. A second test
 * streams an answer well past the text limit and checks what is left of it.
 */
#include "app/run_view.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_watch_events.h"

namespace {

namespace app = tolvar::app;
namespace records = tolvar::records;
namespace ae = tolvar::records::agent_event;
using records::AgentEvent;
using tolvar::testing::watch_events::kStep2;
using tolvar::testing::watch_events::question;
using tolvar::testing::watch_events::requested;

// What a question, a pause or the streamed text leaves behind once the run moves on.
TEST(RunView, KeptStateFollowsTheRun) {
  struct Case {
    std::string name;
    std::vector<AgentEvent> after_step;  // events after run_started and step 2
    std::vector<AgentEvent> kept;        // what a watch is told after those two
  };
  // The two messages differ in role because only an assistant message empties the streamed text.
  const records::Message tool_message{.id = "m1", .role = records::Role::Tool, .parts = {}};
  const records::Message answer{.id = "m2", .role = records::Role::Assistant, .parts = {}};
  // The kept lists follow the order of events(), not of arrival: in the second case the decision
  // on c1 is folded last, yet comes back right after the request of c1 and before that of c2.
  const Case cases[] = {
      {"a result closes the question of its call",
       {requested(2, "c1"), ae::ApprovalPending{.request = question("q1", "c1")},
        ae::ToolResult{.call_id = "c1", .tool = "fs_write", .summary = "denied"}},
       {requested(2, "c1"), ae::ToolResult{.call_id = "c1", .tool = "fs_write", .summary = "denied"}}},
      {"a decision on another call leaves the question open",
       {requested(2, "c1"), requested(2, "c2"), ae::ApprovalPending{.request = question("q2", "c2")},
        ae::ToolDecision{.call_id = "c1", .tool = "fs_write", .decision = "allow"}},
       {requested(2, "c1"), ae::ToolDecision{.call_id = "c1", .tool = "fs_write", .decision = "allow"},
        requested(2, "c2"), ae::ApprovalPending{.request = question("q2", "c2")}}},
      {"a resume ends the pause", {ae::Paused{.reason = "takeover"}, ae::Resumed{}}, {}},
      {"a reset voids the text", {ae::TextDelta{.text = "a"}, ae::StreamReset{.reason = "retry"}}, {}},
      {"a stored answer takes the text, a tool message does not",
       {ae::TextDelta{.text = "a"}, ae::MessageDone{.message = tool_message}, ae::TextDelta{.text = "b"}},
       {ae::TextDelta{.text = "ab"}}},
      {"an answer stored ends the text",
       {ae::TextDelta{.text = "a"}, ae::MessageDone{.message = answer}},
       {}},
      {"the last error and the last usage stay",
       {ae::ProviderError{.model = "m", .error = {.message = "one"}, .action = "retry"},
        ae::ProviderError{.model = "m", .error = {.message = "two"}, .action = "retry"},
        ae::Usage{.message_id = "m1"}, ae::Usage{.message_id = "m2"}},
       {ae::ProviderError{.model = "m", .error = {.message = "two"}, .action = "retry"},
        ae::Usage{.message_id = "m2"}}},
      {"a switch stays until the next step",
       {ae::ModelSwitched{.to = "openai:n", .reason = "rate limited"}},
       {ae::ModelSwitched{.to = "openai:n", .reason = "rate limited"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::RunView view(ae::RunStarted{.run_id = "r1", .session_id = "s"});
    view.fold(kStep2);
    for (const AgentEvent& event : c.after_step)
      view.fold(event);
    std::vector<AgentEvent> expected = {ae::RunStarted{.run_id = "r1", .session_id = "s"}, kStep2};
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    EXPECT_EQ(view.events(), expected);
  }
}

// A long answer is kept by its end, cut where a character starts, so a page that comes back goes on
// where the run is; memory stays bounded however long the model writes.
TEST(RunView, TheKeptTextIsTheEndOfALongAnswer) {
  app::RunView view(ae::RunStarted{.run_id = "r1", .session_id = "s"});
  view.fold(kStep2);
  std::string all;
  const std::string piece = "é€x";  // 2, 3 and 1 bytes
  // Three times the limit forces repeated cuts: the text first passes 262144 bytes at 262146 and
  // is cut to 196608, and the next cut comes only after another 65538 bytes.
  while (all.size() < 3 * app::kMaxKeptStreamBytes) {
    all += piece;
    view.fold(ae::TextDelta{.text = piece});
  }
  // The text is the last event only because no pause or usage was folded; events() puts both after
  // it, and std::get would then throw.
  const std::string kept = std::get<ae::TextDelta>(view.events().back()).text;
  EXPECT_LE(kept.size(), app::kMaxKeptStreamBytes);
  // A cut leaves three quarters of the limit, less the few bytes skipped to reach a character, so
  // half is a loose lower bound.
  EXPECT_GE(kept.size(), app::kMaxKeptStreamBytes / 2);
  EXPECT_TRUE(all.ends_with(kept));
  EXPECT_TRUE(kept.starts_with("é") || kept.starts_with("€") || kept.starts_with("x")) << kept.substr(0, 4);
}

}  // namespace
