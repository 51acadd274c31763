#pragma once
// StreamDialect: the parser of one wire format's event stream, driven by the stream task. It owns the
// state of one turn (partial tool calls, usage, finish reason, the generation id once seen) and turns
// decoded events into StreamItem values, ending with exactly one final item (Done or an error).

#include <string>
#include <vector>

#include "providers/sse_decoder.h"
#include "providers/stream_event.h"

namespace tolvar::providers {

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
  /// The body cannot be decoded further (a memory cap was crossed): when not done, appends a `decode`
  /// error with `message`, carrying the generation id when known, and becomes done.
  virtual void decode_error(std::string message, std::vector<StreamItem>& out) = 0;
  /// True once a final item was appended.
  virtual bool is_done() const = 0;
};

}  // namespace tolvar::providers
