/*
 * Passes the parser's trace and debug lines on to the logger; TraceEnabled lets a caller avoid
 * preparing text for a line that would be dropped.
 */
#include "gql/schema/schema_parser/parse_log.h"

#include "libs/log/log.h"

namespace tarvo::schema::parselog {

bool TraceEnabled() { return log::Enabled(log::Level::Trace); }

void Trace(std::string_view message, std::string_view key, std::string_view value) {
  log::Trace().Str(key, value).Msg(message);
}

void Unexpected(std::string_view kind, std::string_view tok) {
  log::Debug().Str("kind", kind).Str("tok", tok).Msg("unexpectedError");
}

}  // namespace tarvo::schema::parselog
