#include "sidecar/validator/pii.h"

#include <stdexcept>
#include <vector>

#include "libs/log/log.h"
#include "libs/pattern_matcher/mask.h"
#include "libs/pattern_matcher/pattern_matcher.h"

namespace tarvo::sidecar::validator {

namespace pm = pattern_matcher;

bool MaskPIIWithPatternMatcher(std::string& buffer, std::span<const controlplane::PII> kinds) {
  if (kinds.empty()) return false;
  std::vector<pm::Pattern> patterns;
  for (controlplane::PII kind : kinds) {
    std::vector<pm::Pattern> more;
    switch (kind) {
      case controlplane::PII::SSN:
        more = pm::SSNPatterns();
        break;
      case controlplane::PII::CreditCard:
        more = pm::CreditCardPatterns();
        break;
      default:
        throw std::runtime_error("requested pii checker not found");
    }
    if (auto ev = log::Debug(); ev.Enabled()) {
      ev.Msg("applying PII type '" + std::string(controlplane::String(kind)) + "'");
    }
    for (pm::Pattern& p : more) patterns.push_back(std::move(p));
  }
  pm::PatternChecker checker(std::move(patterns));
  return pm::MaskLocations(buffer, checker.FindAllLocations(buffer));
}

}  // namespace tarvo::sidecar::validator
