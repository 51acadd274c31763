#include "app/long_commands.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace app = tolvar::app;
using app::CommandReply;
using app::LongCommands;

constexpr std::string_view kUnrun = "the command's task did not run";
constexpr LongCommands::Kind kLocal = LongCommands::Kind::Local;
constexpr LongCommands::Kind kNetwork = LongCommands::Kind::Network;
constexpr LongCommands::Kind kLaunch = LongCommands::Kind::Launch;

/// The answers of calls, by call number; nullopt while a call waits.
class Answers {
 public:
  app::ReplyHandle reply_for(std::size_t call) {
    if (m_answers.size() <= call) m_answers.resize(call + 1);
    return [this, call](CommandReply reply) { m_answers[call] = std::move(reply); };
  }
  const std::optional<CommandReply>& of(std::size_t call) const { return m_answers.at(call); }

 private:
  std::vector<std::optional<CommandReply>> m_answers;
};

TEST(LongCommands, RefusesCallsBeyondTheBoundUntilOneHasAnswered) {
  LongCommands running(/*max_running=*/2);
  Answers answers;
  auto first = running.admit("key_status", kLocal, std::nullopt, answers.reply_for(0), kUnrun);
  auto second = running.admit("unlock_vault", kLocal, std::nullopt, answers.reply_for(1), kUnrun);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(running.running(), 2u);

  EXPECT_FALSE(running.admit("key_status", kLocal, std::nullopt, answers.reply_for(2), kUnrun));
  EXPECT_EQ(answers.of(2), CommandReply(std::unexpected(std::string(LongCommands::kTooManyText))));

  first->answer(std::string("{}"));
  EXPECT_EQ(answers.of(0), CommandReply(std::string("{}")));
  EXPECT_EQ(running.running(), 1u);
  EXPECT_TRUE(running.admit("key_status", kLocal, std::nullopt, answers.reply_for(3), kUnrun));
}

// Calls that wait on remote services fill their own bound only: the calls that wait on this machine
// (the keys' state) are still taken, and the other way round; and runs' launches, which may wait out
// another process's lock on the database, fill their own too.
TEST(LongCommands, EachKindHasItsOwnBound) {
  LongCommands running(/*max_running=*/2);
  Answers answers;
  std::vector<LongCommands::Slot> slots;
  std::size_t calls = 0;
  // Fills the bound of `kind` with calls of `command`: one more is refused.
  const auto fill = [&](std::string_view command, LongCommands::Kind kind) {
    for (std::size_t k = 0; k < 2; ++k) {
      auto slot = running.admit(command, kind, std::nullopt, answers.reply_for(calls++), kUnrun);
      ASSERT_TRUE(slot) << command << " " << k;
      slots.push_back(std::move(*slot));
    }
    EXPECT_FALSE(running.admit(command, kind, std::nullopt, answers.reply_for(calls), kUnrun));
    EXPECT_EQ(answers.of(calls++), CommandReply(std::unexpected(std::string(LongCommands::kTooManyText))));
  };
  fill("test_connection", kNetwork);
  fill("key_status", kLocal);
  EXPECT_EQ(running.running(), 4u);
  slots.front().answer(std::string("1"));
  EXPECT_TRUE(
      running.admit("openrouter_key_info", kNetwork, std::nullopt, answers.reply_for(calls++), kUnrun));
  fill("send_message", kLaunch);
  EXPECT_EQ(running.running(), 5u);
}

TEST(LongCommands, CallsAskingTheSameWhileItIsAskedShareItsAnswer) {
  LongCommands running(/*max_running=*/4, /*max_sharing=*/2);
  Answers answers;
  auto openai =
      running.admit("test_connection", kNetwork, "test_connection openai", answers.reply_for(0), kUnrun);
  ASSERT_TRUE(openai);
  // Two share it without a task of their own; a third is told it runs already.
  EXPECT_FALSE(
      running.admit("test_connection", kNetwork, "test_connection openai", answers.reply_for(1), kUnrun));
  EXPECT_FALSE(
      running.admit("test_connection", kNetwork, "test_connection openai", answers.reply_for(2), kUnrun));
  EXPECT_FALSE(
      running.admit("test_connection", kNetwork, "test_connection openai", answers.reply_for(3), kUnrun));
  EXPECT_FALSE(answers.of(1) || answers.of(2));
  EXPECT_EQ(answers.of(3), CommandReply(std::unexpected(std::string(
                               "`test_connection` with the same arguments is already running; try again when "
                               "it has answered"))));
  // Another provider is another question.
  auto gemini =
      running.admit("test_connection", kNetwork, "test_connection gemini", answers.reply_for(4), kUnrun);
  ASSERT_TRUE(gemini);
  EXPECT_EQ(running.running(), 2u);

  openai->answer(std::string("3"));
  for (std::size_t call : {0, 1, 2})
    EXPECT_EQ(answers.of(call), CommandReply(std::string("3"))) << call;
  EXPECT_FALSE(answers.of(4));
  // Answered, the question may be asked anew.
  EXPECT_TRUE(
      running.admit("test_connection", kNetwork, "test_connection openai", answers.reply_for(5), kUnrun));
}

TEST(LongCommands, ASlotLetGoUnansweredAnswersEveryoneWithItsText) {
  LongCommands running;
  Answers answers;
  {
    auto slot = running.admit("refresh_openrouter_models", kNetwork, "refresh_openrouter_models",
                              answers.reply_for(0), kUnrun);
    ASSERT_TRUE(slot);
    EXPECT_FALSE(running.admit("refresh_openrouter_models", kNetwork, "refresh_openrouter_models",
                               answers.reply_for(1), kUnrun));
  }
  for (std::size_t call : {0, 1})
    EXPECT_EQ(answers.of(call), CommandReply(std::unexpected(std::string(kUnrun)))) << call;
  EXPECT_EQ(running.running(), 0u);
}

}  // namespace
