#pragma once
// ApprovalRequest: the question put to the user about one pending tool call, with what the call
// would do (ApprovalDetail, tagged by "kind") and the grants an answer may make. Sent in the
// "approval-requested" event and inside approval_pending.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/describe.h"
#include "base/json/value.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

/// The risk class of a tool call.
enum class PermissionClass : std::uint8_t {
  ReadOnly,
  Write,
  Execute,
  Network,
  Control,  // operating mouse and keyboard
};

constexpr auto json_enum(json::Tag<PermissionClass>) {
  return json::enumeration<PermissionClass>("read_only", "write", "execute", "network", "control");
}

/// The latest screenshot, shown with a computer action.
struct PreviewImage {
  std::string mime{};
  /// Base64 image bytes.
  std::string data_b64{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PreviewImage&) const = default;
};

constexpr auto json_record(json::Tag<PreviewImage>) {
  using R = PreviewImage;
  return json::record<R>("struct PreviewImage", json::required("mime", &R::mime),
                         json::required("data_b64", &R::data_b64), json::required("width", &R::width),
                         json::required("height", &R::height));
}

/// A screen point an action touches.
struct ApprovalPoint {
  /// In the pixels of the preview screenshot.
  std::int32_t x = 0;
  std::int32_t y = 0;
  /// The same point in physical screen pixels.
  std::int32_t phys_x = 0;
  std::int32_t phys_y = 0;
  bool operator==(const ApprovalPoint&) const = default;
};

constexpr auto json_record(json::Tag<ApprovalPoint>) {
  using R = ApprovalPoint;
  return json::record<R>("struct ApprovalPoint", json::required("x", &R::x), json::required("y", &R::y),
                         json::required("phys_x", &R::phys_x), json::required("phys_y", &R::phys_y));
}

namespace approval_detail {

struct Command {
  /// The command line.
  std::string command{};
  /// The working directory.
  std::optional<std::string> cwd{};
  /// The time limit in seconds.
  std::optional<std::uint64_t> timeout_s{};
  /// The account the command runs under.
  std::optional<std::string> runs_as{};
  /// The shell that runs it.
  std::optional<std::string> shell{};
  bool operator==(const Command&) const = default;
};

struct Diff {
  /// The file to be written or edited.
  std::string path{};
  /// The unified diff of the change.
  std::string diff{};
  /// The file does not exist yet.
  bool new_file = false;
  bool operator==(const Diff&) const = default;
};

struct Url {
  std::string url{};
  /// The address the host name resolved to.
  std::optional<std::string> resolved_ip{};
  /// The host is on the approval policy's allowlist.
  bool allowlisted = false;
  bool operator==(const Url&) const = default;
};

/// A call shown by its arguments only.
struct Generic {
  json::Value args{};
  bool operator==(const Generic&) const = default;
};

struct Computer {
  /// The computer action.
  std::string action{};
  /// The action's parameters.
  json::Value params{};
  /// The latest screenshot for the preview.
  std::optional<PreviewImage> image{};
  /// The screen points the action touches.
  std::vector<ApprovalPoint> points{};
  /// The monitor concerned.
  std::optional<std::string> monitor{};
  /// Text to be typed.
  std::optional<std::string> text{};
  /// Keys to be pressed.
  std::vector<std::string> keys{};
  /// Remarks shown with the preview.
  std::vector<std::string> notes{};
  bool operator==(const Computer&) const = default;
};

constexpr auto json_record(json::Tag<Command>) {
  using R = Command;
  return json::record<R>("struct variant ApprovalDetail::Command", json::required("command", &R::command),
                         json::optional("cwd", &R::cwd), json::optional("timeout_s", &R::timeout_s),
                         json::optional("runs_as", &R::runs_as), json::optional("shell", &R::shell));
}

constexpr auto json_record(json::Tag<Diff>) {
  using R = Diff;
  return json::record<R>("struct variant ApprovalDetail::Diff", json::required("path", &R::path),
                         json::required("diff", &R::diff), json::required("new_file", &R::new_file));
}

constexpr auto json_record(json::Tag<Url>) {
  using R = Url;
  return json::record<R>("struct variant ApprovalDetail::Url", json::required("url", &R::url),
                         json::optional("resolved_ip", &R::resolved_ip),
                         json::required("allowlisted", &R::allowlisted));
}

constexpr auto json_record(json::Tag<Generic>) {
  return json::record<Generic>("struct variant ApprovalDetail::Generic",
                               json::required("args", &Generic::args));
}

constexpr auto json_record(json::Tag<Computer>) {
  using R = Computer;
  return json::record<R>("struct variant ApprovalDetail::Computer", json::required("action", &R::action),
                         json::required("params", &R::params), json::optional("image", &R::image),
                         json::required("points", &R::points), json::optional("monitor", &R::monitor),
                         json::optional("text", &R::text), json::required("keys", &R::keys),
                         json::required("notes", &R::notes));
}

}  // namespace approval_detail

/// What the user is shown about the call; every absent optional is written as null.
struct ApprovalDetail : std::variant<approval_detail::Command, approval_detail::Diff, approval_detail::Url,
                                     approval_detail::Generic, approval_detail::Computer> {
  using variant::variant;
};

constexpr auto json_union(json::Tag<ApprovalDetail>) {
  return json::tagged_union<ApprovalDetail>("kind", "internally tagged enum ApprovalDetail", "command",
                                            "diff", "url", "generic", "computer");
}

struct ApprovalRequest {
  /// This request's identifier; the answer names it.
  std::string id{};
  /// The run that waits.
  std::string run_id{};
  std::uint32_t step = 0;
  /// The `id` of the pending ToolCall.
  std::string call_id{};
  /// The tool's name.
  std::string tool{};
  PermissionClass risk = PermissionClass::ReadOnly;
  /// The model that asked for the call.
  std::string model{};
  /// A one-line description of the call, from the tool.
  std::string summary{};
  /// Why consent is asked.
  std::string reason{};
  ApprovalDetail detail{};
  /// Whether an approve_session answer may take effect.
  bool session_grant_allowed = false;
  /// Whether an approve_always answer may take effect.
  bool always_allow_allowed = false;
  /// Whether an approve_run answer may take effect.
  bool run_grant_allowed = false;

  bool operator==(const ApprovalRequest&) const = default;
};

constexpr auto json_record(json::Tag<ApprovalRequest>) {
  using R = ApprovalRequest;
  return json::record<R>("struct ApprovalRequest", json::required("id", &R::id),
                         json::required("run_id", &R::run_id), json::required("step", &R::step),
                         json::required("call_id", &R::call_id), json::required("tool", &R::tool),
                         json::required("risk", &R::risk), json::required("model", &R::model),
                         json::required("summary", &R::summary), json::required("reason", &R::reason),
                         json::required("detail", &R::detail),
                         json::required("session_grant_allowed", &R::session_grant_allowed),
                         json::required("always_allow_allowed", &R::always_allow_allowed),
                         json::required("run_grant_allowed", &R::run_grant_allowed));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/approval.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct EnumCodec<records::PermissionClass>;
extern template struct RecordCodec<records::PreviewImage>;
extern template struct RecordCodec<records::ApprovalPoint>;
extern template struct UnionCodec<records::ApprovalDetail>;
extern template struct RecordCodec<records::ApprovalRequest>;
}  // namespace tolvar::base::json
