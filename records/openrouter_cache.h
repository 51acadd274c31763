#pragma once
// OpenRouterCache: the OpenRouter model catalog with the time it was fetched, cached in the store so
// that costs can be computed at the next start without a network call.
//
//   {"fetched_at":"2026-01-02T03:04:05Z","models":[{"id":"a/b","name":null,...}]}

#include <vector>

#include "base/json/describe.h"
#include "base/time/instant.h"
#include "records/model_info.h"
#include "records/utc_time.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

struct OpenRouterCache {
  /// Written ending in "Z"; read with any UTC offset (or "UTC"), converted to UTC.
  base::time::UtcInstant fetched_at{};
  /// In the order OpenRouter listed them.
  std::vector<ModelInfo> models{};

  bool operator==(const OpenRouterCache&) const = default;
};

constexpr auto json_record(json::Tag<OpenRouterCache>) {
  using R = OpenRouterCache;
  return json::record<R>("struct OpenRouterCache",
                         json::required("fetched_at", &R::fetched_at).as<UtcTimeCodec>(),
                         json::required("models", &R::models));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/openrouter_cache.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct RecordCodec<records::OpenRouterCache>;
}  // namespace tolvar::base::json
