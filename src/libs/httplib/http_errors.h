// The errors HTTP transports report. Each is a sentinel wrapped with the
// details of the failed exchange; test for one with Error::Is.
#pragma once

#include "libs/errors/errors.h"

namespace tarvo::http {

// The host name did not resolve to an address.
extern const Error ErrCouldNotResolve;
// No connection could be opened to the server (refused, unreachable).
extern const Error ErrCouldNotConnect;
// The connection broke before a complete response arrived.
extern const Error ErrConnectionLost;
// The request's deadline passed before the response was complete.
extern const Error ErrTimeout;
// The request's stop token was triggered.
extern const Error ErrCanceled;
// The request cannot be sent as given (bad URL, method or header).
extern const Error ErrInvalidRequest;

// True when err means the server could not be reached or the connection to it
// failed: resolving, connecting, or a connection lost mid-exchange. A time-out
// or a cancellation is not one, since it says nothing about the server.
bool IsConnectionError(const Error& err);

}  // namespace tarvo::http
