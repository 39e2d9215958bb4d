// Resolver timings that a server reports in its response's "tracing"
// extension, read for the metric's field and path times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gql/analyze/analyze.h"

namespace tarvo::gql::analyze::internal {

struct resolverEntry {
  std::string key;
  std::string field;
  int64_t duration = 0;
};

struct tracingRecord {
  int64_t duration = 0;
  std::vector<resolverEntry> resolvers;
};

// Decodes {"extensions": {"tracing": ...}} from the body. False when the body
// does not decode or carries no tracing record; a malformed record counts as
// none at all, never as a partial one.
bool decodeTracing(std::string_view body, std::string_view root, tracingRecord& out);

void averageInto(TextMap<int64_t>& m, const std::string& key, int64_t duration);

}  // namespace tarvo::gql::analyze::internal
