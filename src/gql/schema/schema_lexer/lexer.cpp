/*
 * Instantiates the shared lexing core's templates for the schema dialect.
 */
#include "gql/schema/schema_lexer/lexer.h"

#include "gql/lexcore/lexer_impl.h"

namespace tarvo::lexcore {

template class Lexer<schema::Dialect>;

}  // namespace tarvo::lexcore
