// Indented output of an already encoded JSON text, keeping its member order (the shared pretty
// writer re-sorts object keys, which would scramble a record's declaration order).
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace tarvo::sidecar::ratelimit {

// The compact JSON text indented by two spaces per level, "key": value, empty containers kept
// as {} and [].
std::string IndentJSON(std::string_view compact);

// A non-empty prefix followed by " : ", the indented text, then a newline.
void WritePrefixPretty(std::ostream& out, std::string_view prefix, std::string_view compact);

}  // namespace tarvo::sidecar::ratelimit
