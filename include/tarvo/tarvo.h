/*
 * Tarvo: a GraphQL security and observability agent, embedded through nine C functions.
 *
 * 1. Handles. An instance handle (from create) and a request handle (from process_request) are
 *    numbers, never pointers. 0 means "no handle". Numbers are never reused. A function that
 *    takes a handle checks that it is registered and of the right kind; a wrong one is reported
 *    (see 5), never a crash.
 *
 * 2. Buffers. Every buffer the library returns (the out-values of process_request and
 *    process_response, the texts of get_version and check_lasterror) is allocated with malloc
 *    and belongs to the caller, who frees it with disposeMemory. Buffers written through the
 *    out-pointers are length-delimited: the length goes to the paired int64_t. Only error
 *    envelopes carry a NUL after that length. No buffer is longer than 2^30 bytes: a result
 *    that would be is replaced by an error envelope that says so.
 *    Inputs are read during the call only; the library keeps its own copies.
 *
 * 3. One request:
 *      char *out = NULL, *err = NULL; int64_t out_len = 0, err_len = 0;
 *      uintptr_t req = process_request(inst, hdr, hdr_len, query, query_len,
 *                                      &out, &out_len, &err, &err_len);
 *      if (req == 0) {
 *        answer the client with out (introspection) or err (blocked); the request is finished.
 *      } else {
 *        forward out (the rewritten body) when set, else the client's request, to the server;
 *        err, when set, is the "MUTATED" document listing what was removed;
 *        process_response(inst, req, body, body_len, &resp, &resp_len);  send resp;
 *        disposeHandle(req);
 *        -- or, when no response will come: ingest_query_data(inst, req) (no disposeHandle).
 *      }
 *      disposeMemory(out); disposeMemory(err); disposeMemory(resp);
 *    Set every out-value to NULL/0 before each call: the library writes an out-pair only when it
 *    has something for it. A NULL out-pointer is never written through.
 *    A request is finished exactly once: by process_request itself (return value 0), by
 *    process_response, or by ingest_query_data. A second process_response or an
 *    ingest_query_data after process_response on the same handle is refused.
 *
 * 4. Threads. create is called once, at start-up, and returns when the first schema is present.
 *    Every other function may be called from any number of threads at once. The instance's
 *    background work (post-processing, reporting, the control-plane loop) runs on threads of its
 *    own for the life of the process, even after its handle is released.
 *
 * 5. Failures. No function throws or aborts on bad input.
 *    - create returns 0; check_lasterror then gives "error, " followed by the reason.
 *    - process_request and process_response write an error envelope,
 *      {"errors":[{"message":"..."}],"status":"BLOCKED"}, to output (error_output for a blocked
 *      or unanswerable request); process_request then returns 0.
 *    - ingest_query_data and disposeHandle ignore unknown handles; update_schema returns 0.
 *
 * 6. The header document of process_request (header, header_len; length 0 for none) is a JSON
 *    object. Its members, matched without regard to case, all optional:
 *      "jwt"           the client's token, sent as the Authorization header unchanged;
 *      "operationName" the client's operation name;
 *      "variables"     the client's variables (an object);
 *      "headers"       the client's HTTP headers: name to a text or a list of texts;
 *      "remoteAddr"    the client's address, "host:port".
 */
#ifndef TARVO_TARVO_H
#define TARVO_TARVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TARVO_EXPORT __attribute__((visibility("default")))
#else
#define TARVO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version, carried in the library's SONAME (libtarvo.so.1). */
#define TARVO_INTERFACE_VERSION 1

/* Read only during create; the strings are copied. */
typedef struct CreateConfig {
  /* Exactly 1 turns on debug logging and the configuration dump; anything else leaves logging
   * off. */
  unsigned char debug;
  unsigned char reserved[15];
  /* The control plane's agent endpoint; NULL keeps the configured one (TARVO_SERVICE_URL). */
  const char* service;
  /* The service token issued by the control plane; must not be NULL. */
  const char* token;
  /* The initial schema, GraphQL SDL; must not be NULL. */
  const char* schema;
} CreateConfig;

#ifdef __cplusplus
static_assert(offsetof(CreateConfig, service) == 16, "CreateConfig.service is at 16");
static_assert(offsetof(CreateConfig, token) == 24, "CreateConfig.token is at 24");
static_assert(offsetof(CreateConfig, schema) == 32, "CreateConfig.schema is at 32");
#else
_Static_assert(offsetof(CreateConfig, service) == 16, "CreateConfig.service is at 16");
_Static_assert(offsetof(CreateConfig, token) == 24, "CreateConfig.token is at 24");
_Static_assert(offsetof(CreateConfig, schema) == 32, "CreateConfig.schema is at 32");
#endif

/* Creates an instance: loads the configuration, connects to the control plane, applies the
 * schema and starts the background work. Returns its handle, or 0 (see check_lasterror). */
TARVO_EXPORT uintptr_t create(const CreateConfig* config);

/* Checks one GraphQL request (query: the query text). Returns a request handle when the request
 * is to be forwarded, else 0 with the answer for the client in output or error_output. */
TARVO_EXPORT uintptr_t process_request(uintptr_t instance, const char* header, int64_t header_len,
                                       const char* query, int64_t query_len, char** output,
                                       int64_t* output_len, char** error_output,
                                       int64_t* error_output_len);

/* Processes the server's response to a forwarded request; the body for the client goes to
 * output. The request handle stays registered: release it with disposeHandle. */
TARVO_EXPORT void process_response(uintptr_t instance, uintptr_t request, const char* response,
                                   int64_t response_len, char** output, int64_t* output_len);

/* Finishes a forwarded request whose response will not be processed, and releases its handle.
 * Returns at once; the work runs in the background. */
TARVO_EXPORT void ingest_query_data(uintptr_t instance, uintptr_t request);

/* Applies a new schema (SDL, NUL-terminated). 1 for a valid instance handle (a schema that does
 * not build is reported and the old one kept), 0 otherwise. */
TARVO_EXPORT unsigned char update_schema(uintptr_t instance, const char* schema);

/* {"version": ..., "commit": ..., "date": ...}, NUL-terminated; free with disposeMemory. */
TARVO_EXPORT char* get_version(void);

/* The failure of the last create, "error, <reason>", or the empty text; NUL-terminated; free
 * with disposeMemory. */
TARVO_EXPORT char* check_lasterror(void);

/* Releases a handle. 0 and unknown handles are ignored. */
TARVO_EXPORT void disposeHandle(uintptr_t handle);

/* Frees a buffer the library returned. NULL is ignored. */
TARVO_EXPORT void disposeMemory(void* memory);

#ifdef __cplusplus
}
#endif

#endif /* TARVO_TARVO_H */
