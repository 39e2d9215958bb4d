// The query hash: the key of a role's allow-list of queries. It identifies a
// query by the tree of field names it selects per operation type, so
// operation names, aliases, arguments, variables, directives, comments,
// layout and the order of fields or operations make no difference; a query
// and a mutation selecting the same fields differ. It is the MD5 digest of the
// compact text of the query's access document, as 32 lower-case hex digits.
#pragma once

#include <string>
#include <string_view>

#include "gql/toolkit/ast.h"
#include "libs/errors/errors.h"

namespace tarvo::query {

struct QueryHash {
  std::string Hash;  // empty on error
  tarvo::Error Err;
};

// Parses the text and hashes it. A syntax error gives the parser's message;
// a fragment spread or inline fragment anywhere gives "unknown type: ...".
// Safe to call from any thread.
QueryHash HashQueryString(std::string_view query);

// Hashes an already parsed query document; none gives an empty hash and no
// error.
QueryHash hashQuery(const gql::ast::Document* doc);

// The text the hash digests: exactly the compact text of
// MapQueryToAccess(doc) (its last error in `err`), built without the access
// document's nodes because every request pays for it.
std::string CanonicalQueryText(const gql::ast::Document& doc, tarvo::Error& err);

// The 32 lower-case hex digits of the MD5 digest of the bytes.
std::string MD5Hex(std::string_view bytes);

}  // namespace tarvo::query
