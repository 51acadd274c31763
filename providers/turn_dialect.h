#pragma once
// TurnDialect: the end of a turn as every dialect keeps it. Once a final item (Done or an error) is
// out, nothing more is; the failures the stream task reports itself (a body that broke off, a crossed
// cap, a stall) become the final error, carrying the generation id the dialect learned from the stream.

#include <optional>
#include <string>
#include <vector>

#include "providers/stream_dialect.h"
#include "records/provider_error.h"

namespace tolvar::providers {

class TurnDialect : public StreamDialect {
 public:
  /// `interrupted` "transport error: {text}".
  void transport_error(std::string text, std::vector<StreamItem>& out) final;
  void fail_stream(records::ProviderErrorKind kind, std::string message, std::vector<StreamItem>& out) final;
  bool is_done() const final { return m_done; }

 protected:
  /// The provider's id of this generation, once the stream has named it.
  virtual std::optional<std::string> generation_id() const = 0;
  /// Appends the final item as it is and ends the turn.
  void end_turn(StreamItem item, std::vector<StreamItem>& out);
  /// Appends `error` carrying generation_id() and ends the turn.
  void fail(records::ProviderErrorInfo error, std::vector<StreamItem>& out);

 private:
  bool m_done = false;
};

}  // namespace tolvar::providers
