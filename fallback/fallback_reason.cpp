/*
 * Maps each FallbackReason to a fixed string literal through one switch; the returned views point
 * at static storage, so a caller may keep them without copying.
 */
#include "fallback/fallback_reason.h"

namespace tolvar::fallback {

std::string_view fallback_reason_text(FallbackReason reason) {
  // There is no default label, so a compiler that checks switches over enums can report an
  // enumerator added without a text.
  switch (reason) {
    case FallbackReason::BudgetNearLimit:
      return "budget near limit";
    case FallbackReason::RateLimited:
      return "rate limited";
    case FallbackReason::Overloaded:
      return "overloaded";
    case FallbackReason::ServerError:
      return "server error";
    case FallbackReason::NetworkError:
      return "network error";
    case FallbackReason::InsufficientCredits:
      return "insufficient credits";
    case FallbackReason::SpendLimitReached:
      return "spend limit reached";
    case FallbackReason::AuthenticationFailed:
      return "authentication failed";
    case FallbackReason::ContextTooLong:
      return "context too long";
    case FallbackReason::ModelLacksToolSupport:
      return "model lacks tool support";
    case FallbackReason::ModelLacksImageInput:
      return "model lacks image input";
    case FallbackReason::Moderation:
      return "moderation";
    case FallbackReason::PrimaryCoolingDown:
      return "primary cooling down";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "primary cooling down";
}

}  // namespace tolvar::fallback
