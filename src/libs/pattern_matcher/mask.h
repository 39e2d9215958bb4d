// Masking matched ranges in a JSON body while keeping it valid JSON.
#pragma once

#include <span>
#include <string>

#include "libs/pattern_matcher/pattern_matcher.h"

namespace tarvo::pattern_matcher {

// Overwrites the union of the ranges with "*" and returns true, or returns
// false and leaves the body as it is when there are none.
//
// Inside a JSON string every byte of the union becomes "*", so the length is
// kept; only the hexadecimal digits of a \u escape stay, since starring them
// would break the escape (they are not digits of the text anyway). A range
// outside strings is part of a bare JSON number: the whole number is replaced
// by a JSON string of as many "*" as the number has bytes, which makes the body
// two bytes longer per such number.
bool MaskLocations(std::string& body, std::span<const Location> locations);

}  // namespace tarvo::pattern_matcher
