#pragma once
// Fakes of the fallback engine's two seams for its tests: a price table that knows a few entries, and a
// budget probe with an answer per entry.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fallback/fallback_state.h"
#include "fallback/model_oracle.h"

namespace tolvar::testing {

inline records::ChainEntry openrouter(std::string model) {
  return {.provider = records::ProviderId::OpenRouter, .model = std::move(model)};
}
inline records::ChainEntry entry(records::ProviderId provider, std::string model) {
  return {.provider = provider, .model = std::move(model)};
}

/// Answers from the records a test sets: an entry has what its record says (free when its price is
/// 0.0), and an entry without a record knows nothing and has no price. Which providers are free is the
/// price table's rule (pricing::is_free_provider); a test gives such an entry a price of 0.0.
class FakeOracle final : public fallback::ModelOracle {
 public:
  struct Record {
    records::ModelCaps caps{};
    std::optional<double> price{};
  };

  void set(const records::ChainEntry& e, Record record) { m_records[fallback::entry_key(e)] = record; }

  records::ModelCaps model_caps(const records::ChainEntry& e) override {
    auto found = m_records.find(fallback::entry_key(e));
    return found == m_records.end() ? records::ModelCaps{} : found->second.caps;
  }
  std::optional<double> blended_price(const records::ChainEntry& e) override {
    auto found = m_records.find(fallback::entry_key(e));
    return found == m_records.end() ? std::nullopt : found->second.price;
  }
  bool is_free_model(const records::ChainEntry& e) override { return blended_price(e) == 0.0; }

 private:
  std::map<std::string, Record> m_records;
};

/// Within every budget unless told otherwise; remembers which entries it was asked about.
class FakeProbe final : public fallback::BudgetProbe {
 public:
  void set(const records::ChainEntry& e, fallback::BudgetProbeResult result) {
    m_results[fallback::entry_key(e)] = result;
  }

  fallback::BudgetProbeResult probe(const records::ChainEntry& e) override {
    probed.push_back(fallback::entry_key(e));
    auto found = m_results.find(fallback::entry_key(e));
    return found == m_results.end() ? fallback::BudgetProbeResult{} : found->second;
  }

  std::vector<std::string> probed;

 private:
  std::map<std::string, fallback::BudgetProbeResult> m_results;
};

}  // namespace tolvar::testing
