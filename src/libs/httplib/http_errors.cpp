/*
 * Defines the sentinels that transport errors wrap and groups the three about resolving,
 * connecting and losing a connection; a time-out, cancellation or invalid request on its own does
 * not match that group.
 */
#include "libs/httplib/http_errors.h"

namespace tarvo::http {

const Error ErrCouldNotResolve = Error::Sentinel("could not resolve host");
const Error ErrCouldNotConnect = Error::Sentinel("could not connect");
const Error ErrConnectionLost = Error::Sentinel("connection lost");
const Error ErrTimeout = Error::Sentinel("time limit exceeded");
const Error ErrCanceled = Error::Sentinel("request canceled");
const Error ErrInvalidRequest = Error::Sentinel("invalid request");

bool IsConnectionError(const Error& err) {
  return err.Is(ErrCouldNotResolve) || err.Is(ErrCouldNotConnect) || err.Is(ErrConnectionLost);
}

}  // namespace tarvo::http
