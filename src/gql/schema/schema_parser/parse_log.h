// The parser's log lines, behind plain functions so that the parser itself
// does not depend on the logger's header (the fuzz build replaces them).
#pragma once

#include <string_view>

namespace tarvo::schema::parselog {

bool TraceEnabled();
// A trace line with one text field.
void Trace(std::string_view message, std::string_view key, std::string_view value);
// The debug line of an unexpected token: "kind" and "tok" fields.
void Unexpected(std::string_view kind, std::string_view tok);

}  // namespace tarvo::schema::parselog
