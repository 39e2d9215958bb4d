// The parser's log lines go nowhere while fuzzing; trace stays enabled so
// that the code building the lines runs too.
#include <string_view>

#include "gql/schema/schema_parser/parse_log.h"

namespace tarvo::schema::parselog {

bool TraceEnabled() { return true; }
void Trace(std::string_view, std::string_view, std::string_view) {}
void Unexpected(std::string_view, std::string_view) {}

}  // namespace tarvo::schema::parselog
