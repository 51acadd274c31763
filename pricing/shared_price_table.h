#pragma once
// SharedPriceTable: the process's one price table, shared by every run and command as an immutable
// snapshot. A reader takes the current snapshot and prices from it for as long as it likes, without a
// lock and without a copy; a catalogue refresh builds a new table beside it and swaps the pointer, so a
// reader sees the old or the new catalogue, never a mix, and a refresh during a model turn takes effect
// at the next one.
//
//   auto prices = std::make_shared<SharedPriceTable>(load_static_prices());
//   std::shared_ptr<const PriceTable> table = prices->snapshot();
//   double cost = projected_cost(*table, provider, model, prompt_tokens, output_tokens, now);

#include <memory>
#include <mutex>

#include "pricing/price_table.h"
#include "records/openrouter_cache.h"

namespace tolvar::pricing {

class SharedPriceTable {
 public:
  explicit SharedPriceTable(PriceTable table);

  SharedPriceTable(const SharedPriceTable&) = delete;
  SharedPriceTable& operator=(const SharedPriceTable&) = delete;

  /// The table as it stands now; it never changes, whatever later refreshes do. Safe from any thread.
  [[nodiscard]] std::shared_ptr<const PriceTable> snapshot() const;

  /// Makes the table with the catalogue of `cache` (set_openrouter_catalog) the current one. Safe from
  /// any thread; of two refreshes at once, the one that swaps last stays.
  void set_openrouter_catalog(const records::OpenRouterCache& cache);

 private:
  // Guards only the pointer, for the copy or the swap: nobody waits on it while building or pricing.
  mutable std::mutex m_mutex;
  std::shared_ptr<const PriceTable> m_table;
};

}  // namespace tolvar::pricing
