// Personal-data masking of response bodies for the security profile's list of
// kinds.
#pragma once

#include <span>
#include <string>

#include "controlplane/model/enums.h"

namespace tarvo::sidecar::validator {

// Masks every number of the requested kinds found in the body (keys and bare
// numbers included) and returns true, or returns false and leaves the body
// untouched. Inside strings each matched byte becomes "*"; a matched bare JSON
// number becomes a string of "*" as long as the number, so the body grows by
// two bytes per such number: take the length from the body afterwards.
//
// Throws std::runtime_error("requested pii checker not found") for a kind
// that has no patterns.
bool MaskPIIWithPatternMatcher(std::string& buffer, std::span<const controlplane::PII> kinds);

}  // namespace tarvo::sidecar::validator
