#pragma once
// The Tool interface: every action a model can take on the computer is a tool with four operations,
// used by the run in this order for each call: `spec` (to check the arguments against its schema),
// `assess` (to classify the call for the approval decision and describe it to the user), `timeout` and
// `invoke`. Tool objects are shared (std::shared_ptr) and any thread may use them at once: the four
// operations are const, the file, shell and web tools hold nothing but what they were built with, and
// a tool that remembers something from call to call (the computer tool: its latest screenshot, the
// capture scales and where the agent put the pointer) guards that state itself.
//
// `assess` only looks and `invoke` acts; each works from the arguments and the file system at its own
// moment. What the assessment resolved the call to act on (the preview's `target`) travels with the
// call: the run hands it to invoke, which refuses to act anywhere else. Nothing else of the call passes
// from one to the other, but what a tool remembers from call to call is there for both: the computer
// tool's assess of an action takes a screenshot for the question when it has none yet, and its invoke
// reads the call's points on whatever screenshot is the latest when it runs.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json/describe.h"
#include "base/json/value.h"
#include "records/approval.h"
#include "records/tool_spec.h"
#include "tools/tool_assessment.h"
#include "tools/tool_context.h"
#include "tools/tool_output.h"

namespace tolvar::tools {

namespace json = tolvar::base::json;

/// What `assess` resolved the call to act on, for `invoke` to hold to. The approval decision looked at
/// this resolution (and the user may have been asked about it); should the file system lead elsewhere
/// by the time the call runs, nobody agreed to that. A tool that acts on a path refuses a call that
/// comes without its target.
struct AssessedTarget {
  /// The path the call's `path` argument resolved to; none for a call that was not assessed or names
  /// no path.
  std::optional<std::filesystem::path> path{};
  /// The assessment counted the call as acting outside the workspace (so the decision asked about that).
  bool outside_workspace = false;

  bool operator==(const AssessedTarget&) const = default;
};

/// What a successful `assess` yields: the classification, what the user is shown when asked, and the
/// target the call is held to.
struct ToolPreview {
  ToolAssessment assessment{};
  /// One line describing the call; the approval request's `summary`.
  std::string summary{};
  /// The approval request's `detail`.
  records::ApprovalDetail detail{};
  /// Handed to `invoke` unchanged. Not part of the JSON form: it stays inside the process.
  AssessedTarget target{};

  bool operator==(const ToolPreview&) const = default;
};

constexpr auto json_record(json::Tag<ToolPreview>) {
  using R = ToolPreview;
  return json::record<R>("struct ToolPreview", json::required("assessment", &R::assessment),
                         json::required("summary", &R::summary), json::required("detail", &R::detail));
}

/// A call's time limit; none means the caller's default (120 s in the run).
using ToolTimeout = std::optional<std::chrono::nanoseconds>;

class Tool {
 public:
  virtual ~Tool() = default;

  /// The tool's name, description and argument schema, built anew on every call (a schema may depend
  /// on the tool's settings). Cannot fail.
  [[nodiscard]] virtual records::ToolSpec spec() const = 0;

  /// Classifies the call and describes it for the approval question. Changes nothing on the computer.
  /// Fails with the text the model receives, unchanged, as the call's error result (bad arguments).
  /// Blocks the calling thread until done.
  [[nodiscard]] virtual std::expected<ToolPreview, std::string> assess(const json::Value& args,
                                                                       const ToolContext& context) const = 0;

  /// Carries the call out and reports the result; never fails otherwise: every failure is an output
  /// with `is_error` set. Blocks the calling thread until done.
  ///
  /// `target` is the `target` of the preview that `assess` gave for the same arguments. A tool that acts
  /// on a path (the file tools; the shell tool's working folder) acts on the target's path or not at
  /// all; the others leave the path unset and do not read it.
  ///
  /// `token` is the call's own stop token. The caller stops it when it gives up waiting (time limit,
  /// stopped run) and does not wait for the call to end; what the token ends is each tool's to say (a
  /// process tree is killed, held input released, a transfer aborted; a file job may run to its end and
  /// its result is dropped). Anything the call still needs after that must be owned by the call itself.
  /// `context` and this tool must stay alive until invoke returns, also after the caller has stopped
  /// waiting: a caller that may give up runs invoke in a job owning shared pointers to both.
  [[nodiscard]] virtual ToolOutput invoke(json::Value args, const AssessedTarget& target,
                                          const ToolContext& context, std::stop_token token) const = 0;

  /// This call's time limit; none means the caller's default. Cannot fail.
  [[nodiscard]] virtual ToolTimeout timeout(const json::Value& args) const = 0;
};

/// The `timeout` of tools that take the caller's default limit: always none.
[[nodiscard]] ToolTimeout default_timeout(const json::Value& args);

}  // namespace tolvar::tools

// The codecs are instantiated once, in tools/tool.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<tools::ToolPreview>;
}  // namespace tolvar::base::json
