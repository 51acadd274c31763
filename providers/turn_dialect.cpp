/*
 * Both failure entries test m_done, then pass through fail to end_turn, the one place that sets
 * the flag.
 */
#include "providers/turn_dialect.h"

#include <utility>

#include <fmt/format.h>

#include "providers/error_classification.h"

namespace tolvar::providers {

void TurnDialect::transport_error(std::string text, std::vector<StreamItem>& out) {
  if (m_done) return;
  fail(make_provider_error(records::ProviderErrorKind::Interrupted, fmt::format("transport error: {}", text)),
       out);
}

void TurnDialect::fail_stream(records::ProviderErrorKind kind, std::string message,
                              std::vector<StreamItem>& out) {
  if (m_done) return;
  fail(make_provider_error(kind, std::move(message)), out);
}

// Does not look at m_done itself, so a derived dialect that calls it or fail must not do so after
// the turn has ended.
void TurnDialect::end_turn(StreamItem item, std::vector<StreamItem>& out) {
  out.push_back(std::move(item));
  m_done = true;
}

void TurnDialect::fail(records::ProviderErrorInfo error, std::vector<StreamItem>& out) {
  end_turn(with_generation_id(std::move(error), generation_id()), out);
}

}  // namespace tolvar::providers
