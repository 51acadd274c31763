#include "pricing/shared_price_table.h"

#include <utility>

namespace tolvar::pricing {

SharedPriceTable::SharedPriceTable(PriceTable table)
    : m_table(std::make_shared<const PriceTable>(std::move(table))) {}

std::shared_ptr<const PriceTable> SharedPriceTable::snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_table;
}

void SharedPriceTable::set_openrouter_catalog(const records::OpenRouterCache& cache) {
  // Built outside the lock: converting a catalogue of hundreds of models must not hold up readers.
  PriceTable next{.static_table = snapshot()->static_table, .openrouter = {}, .openrouter_fetched_at = {}};
  pricing::set_openrouter_catalog(next, cache);
  auto table = std::make_shared<const PriceTable>(std::move(next));
  std::lock_guard lock(m_mutex);
  m_table = std::move(table);
}

}  // namespace tolvar::pricing
