// The fixed errors of the JSON path walker and inserter, compared by identity
// (Error::Is).
#pragma once

#include "libs/errors/errors.h"

namespace tarvo::jsonw {

extern const Error ErrMalformedArray;
extern const Error ErrMalformedObject;
extern const Error ErrMalformedJson;
extern const Error ErrKeyPathNotFound;
extern const Error ErrMalformedValue;
extern const Error ErrMalformedString;
extern const Error ErrUnknownValueType;
extern const Error ErrArrayWildcardPath;
extern const Error ErrPathNotFound;
// Stops a list iteration early; also the end of an insertion stream.
extern const Error ErrEOF;
// An insertion whose path leads to, or through, a value that cannot hold it:
// a scalar, a list that is not a list of objects, or a document that is not
// an object.
extern const Error ErrNotContainer;

}  // namespace tarvo::jsonw
