#pragma once
// StreamDialect: the parser of one wire format's event stream, driven by the stream task. It owns the
// state of one turn (partial tool calls, usage, finish reason, the generation id once seen) and turns
// decoded events into StreamItem values, ending with exactly one final item (Done or an error).

#include <cstddef>
#include <string>
#include <vector>

#include "providers/sse_decoder.h"
#include "providers/stream_event.h"
#include "records/provider_error.h"

namespace tolvar::providers {

/// The most answer text one turn may stream, in bytes; past it the turn ends with a `decode` error.
/// Generous: the largest output limits of today's models give a few MiB of text at most, and the turn
/// keeps the whole answer in memory.
inline constexpr std::size_t kMaxAnswerTextBytes = std::size_t{16} << 20;  // 16 MiB
/// The most reasoning text one turn may stream, in bytes; past it the turn ends with a `decode` error.
inline constexpr std::size_t kMaxReasoningTextBytes = std::size_t{16} << 20;  // 16 MiB

class StreamDialect {
 public:
  virtual ~StreamDialect() = default;

  /// Handles one event, appending zero or more items to `out`. Once done, events are dropped.
  virtual void on_event(SseEvent event, std::vector<StreamItem>& out) = 0;
  /// The body ended normally while not done: appends the final item (Done, or an `interrupted` error
  /// when the provider never signalled completion) and becomes done.
  virtual void finish(std::vector<StreamItem>& out) = 0;
  /// The body could not be read further: when not done, appends an `interrupted` error "transport
  /// error: {text}" carrying the generation id when known, and becomes done.
  virtual void transport_error(std::string text, std::vector<StreamItem>& out) = 0;
  /// The stream task gives up on the body for a reason of its own (a decoder cap was crossed: `decode`;
  /// nothing new came for too long: `network`): when not done, appends an error of `kind` with
  /// `message`, carrying the generation id when known, and becomes done.
  virtual void fail_stream(records::ProviderErrorKind kind, std::string message,
                           std::vector<StreamItem>& out) = 0;
  /// True once a final item was appended.
  virtual bool is_done() const = 0;
};

}  // namespace tolvar::providers
