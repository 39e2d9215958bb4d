/*
 * Defines the sentinels that lookups, list walks and insertions return, one object each, so
 * callers tell them apart with Error::Is and not by message text.
 */
#include "libs/jsonw/errors.h"

namespace tarvo::jsonw {

const Error ErrMalformedArray =
    Error::Sentinel("value is array, but can't find closing ']' symbol");
const Error ErrMalformedObject =
    Error::Sentinel("value looks like object, but can't find closing '}' symbol");
const Error ErrMalformedJson = Error::Sentinel("malformed JSON error");
const Error ErrKeyPathNotFound = Error::Sentinel("key path not found");
const Error ErrMalformedValue = Error::Sentinel(
    "value looks like Number/Boolean/None, but can't find its end: ',' or '}' symbol");
const Error ErrMalformedString =
    Error::Sentinel("value is string, but can't find closing '\"' symbol");
const Error ErrUnknownValueType = Error::Sentinel("unknown value type");
const Error ErrArrayWildcardPath = Error::Sentinel("ArrayWildCardPath");
const Error ErrPathNotFound = Error::Sentinel("PathNotFound");
// Not always a failure: a callback returning it makes arrayEach stop and still report success,
// while the insertion stream returns it at its end.
const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrNotContainer = Error::Sentinel("value at path is neither an object nor a list");

}  // namespace tarvo::jsonw
