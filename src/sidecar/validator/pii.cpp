#include "sidecar/validator/pii.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/log/log.h"
#include "libs/pattern_matcher/mask.h"
#include "libs/pattern_matcher/pattern_matcher.h"

namespace tarvo::sidecar::validator {

namespace pm = pattern_matcher;

namespace {

// The checker last built on this thread, with the kinds it was built for:
// profiles rarely change, and building the patterns costs more than matching
// a typical body.
struct CachedChecker {
  std::vector<controlplane::PII> kinds;
  std::optional<pm::PatternChecker> checker;
};

pm::PatternChecker& checkerFor(std::span<const controlplane::PII> kinds) {
  thread_local CachedChecker cache;
  const bool debug = log::Enabled(log::Level::Debug);
  if (cache.checker &&
      std::equal(cache.kinds.begin(), cache.kinds.end(), kinds.begin(), kinds.end())) {
    if (debug) {
      for (controlplane::PII kind : kinds) {
        log::Debug().Msg("applying PII type '" + std::string(controlplane::String(kind)) + "'");
      }
    }
    return *cache.checker;
  }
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
    if (debug) {
      log::Debug().Msg("applying PII type '" + std::string(controlplane::String(kind)) + "'");
    }
    for (pm::Pattern& p : more) patterns.push_back(std::move(p));
  }
  cache.checker.reset();
  cache.kinds.assign(kinds.begin(), kinds.end());
  cache.checker.emplace(std::move(patterns));
  return *cache.checker;
}

}  // namespace

bool MaskPIIWithPatternMatcher(std::string& buffer, std::span<const controlplane::PII> kinds) {
  if (kinds.empty()) return false;
  pm::PatternChecker& checker = checkerFor(kinds);
  // Reused per thread; the room a body with unusually many matches took is
  // given back after it.
  thread_local std::vector<pm::Location> found;
  checker.FindAllLocations(buffer, found);
  const bool masked = pm::MaskLocations(buffer, found);
  if (found.capacity() > 1024) std::vector<pm::Location>().swap(found);
  return masked;
}

}  // namespace tarvo::sidecar::validator
