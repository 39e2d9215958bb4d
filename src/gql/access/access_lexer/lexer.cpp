/*
 * Instantiates the shared lexer core for the access dialect.
 */
#include "gql/access/access_lexer/lexer.h"

#include "gql/lexcore/lexer_impl.h"

namespace tarvo::lexcore {

template class Lexer<access::Dialect>;

}  // namespace tarvo::lexcore
