/* A host written from tarvo.h alone: it walks every exported function and the ways a host can
 * misuse them. Run by the C interface tests against a local control plane; it prints one line
 * per check and exits non-zero when any fails.
 *
 * Usage: c_host TOKEN SCHEMA_FILE DONE_FILE
 *   TARVO_SERVICE_URL and TARVO_STORAGE_URL name the control plane. After the checks the host
 *   keeps running, so that its reporting can finish, until DONE_FILE exists (at most 5 min). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tarvo/tarvo.h>
#include <time.h>
#include <unistd.h>

/* Raised by CHECK and never lowered; it decides both the PASS or FAILED line and the exit status. */
static int failures = 0;
static int finished = 0; /* requests finished, each one a row of the query data */

/* A failed check is counted and the run goes on, so later conditions must test a pointer for NULL
   before reading through it. The condition is evaluated once, which lets the call under test stand
   inside it, and the do-while form makes the macro a single statement. */
#define CHECK(cond, name)                                               \
  do {                                                                  \
    if (cond) {                                                         \
      printf("ok %s\n", name);                                          \
    } else {                                                            \
      printf("FAIL %s (%s:%d: %s)\n", name, __FILE__, __LINE__, #cond); \
      failures++;                                                       \
    }                                                                   \
  } while (0)

/* Sizes the buffer by seeking to the end, with one byte more for the terminator. Gives NULL when
   the file can't be opened, memory runs out or the read is short; otherwise the caller owns the
   result and frees it with free, not disposeMemory. */
static char* readFile(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* s = malloc((size_t)n + 1);
  if (s == NULL || fread(s, 1, (size_t)n, f) != (size_t)n) {
    fclose(f);
    free(s);
    return NULL;
  }
  s[n] = '\0';
  fclose(f);
  return s;
}

/* The out-values of one call, reset before it as the interface asks. */
typedef struct {
  /* Both buffers come from the library and go back through disposeMemory. The lengths count bytes
     without the terminator. */
  char* out;
  int64_t out_len;
  char* err;
  int64_t err_len;
} Outs;

/* Only clears the fields and frees nothing, so buffers still held must go through release first or
   they leak. */
static void reset(Outs* o) {
  o->out = NULL;
  o->out_len = 0;
  o->err = NULL;
  o->err_len = 0;
}

/* Leaves the struct cleared as well as freed, which is why a call may directly follow release
   without another reset. */
static void release(Outs* o) {
  disposeMemory(o->out);
  disposeMemory(o->err);
  reset(o);
}

/* The query must not be NULL, since its length is measured here; a NULL header is passed with
   length 0. Tests that need odd lengths or pointers call process_request directly. The result is a
   request handle, or 0 when there is nothing to forward. */
static uintptr_t request(uintptr_t inst, const char* header, const char* query, Outs* o) {
  reset(o);
  return process_request(inst, header, header ? (int64_t)strlen(header) : 0, query,
                         (int64_t)strlen(query), &o->out, &o->out_len, &o->err, &o->err_len);
}

/* Searches by length rather than by terminator. With 5 bytes and a 3-byte text the start index
   runs from 0 to 2, so no comparison reads past the end. */
static int contains(const char* buf, int64_t len, const char* what) {
  size_t n = strlen(what);
  if (buf == NULL || (size_t)len < n) return 0;
  for (int64_t i = 0; i + (int64_t)n <= len; i++) {
    if (memcmp(buf + i, what, n) == 0) return 1;
  }
  return 0;
}

/* Compares the whole document byte for byte and then the terminator just past the counted length.
   The fixed text takes 46 bytes, so "request handle not found", with 24, needs a length of exactly
   70. The message is inserted without JSON escaping, so it must not need any. */
static int isEnvelope(const char* buf, int64_t len, const char* message) {
  char want[512];
  snprintf(want, sizeof want, "{\"errors\":[{\"message\":\"%s\"}],\"status\":\"BLOCKED\"}",
           message);
  return buf != NULL && (size_t)len == strlen(want) && memcmp(buf, want, (size_t)len) == 0 &&
         buf[len] == '\0';
}

/* An empty string, not NULL, stands for no error. The text handed back is the caller's to dispose. */
static void lastErrorIs(const char* want, const char* name) {
  char* e = check_lasterror();
  CHECK(e != NULL && strcmp(e, want) == 0, name);
  if (e != NULL && strcmp(e, want) != 0) printf("  last error: %s\n", e);
  disposeMemory(e);
}

/* Must run before any other create, because its first error check expects that none has failed
   yet. Each create below has one thing wrong, so the error text can be tied to that field. */
static void startUp(const char* token, const char* schema) {
  char* v = get_version();
  CHECK(v != NULL && strncmp(v, "{ \"version\": \"", 14) == 0 && strstr(v, "\"commit\": \"") &&
            strstr(v, "\"date\": \""),
        "get_version");
  disposeMemory(v);
  lastErrorIs("", "check_lasterror before create is empty");

  CHECK(create(NULL) == 0, "create(NULL)");
  lastErrorIs("error, config cannot be nil", "create(NULL) error");

  CreateConfig c;
  /* Zeroing leaves the fields not set here NULL or 0, so the first create with a config lacks just
     its schema. */
  memset(&c, 0, sizeof c);
  c.token = token;
  CHECK(create(&c) == 0, "create without schema");
  lastErrorIs("error, schema cannot be empty", "create without schema error");
  c.schema = schema;
  c.token = NULL;
  CHECK(create(&c) == 0, "create without token");
  lastErrorIs("error, token cannot be empty", "create without token error");

  c.token = "not a token";
  CHECK(create(&c) == 0, "create with a malformed token");
  char* e = check_lasterror();
  /* Only the 7-byte prefix "error, " and some text after it are required, as the wording of the
     reason is not fixed here. */
  CHECK(e != NULL && strncmp(e, "error, ", 7) == 0 && strlen(e) > 7, "malformed token error");
  disposeMemory(e);

  /* A schema that does not build and no control plane that could send one: create fails
   * instead of waiting for ever. */
  c.token = token;
  c.schema = "type Query {";
  c.service = "http://127.0.0.1:1/agent/query";
  CHECK(create(&c) == 0, "create with a schema that does not build");
  e = check_lasterror();
  CHECK(e != NULL && strncmp(e, "error, ", 7) == 0 && strlen(e) > 7, "schema build error");
  if (e) printf("  last error: %s\n", e);
  disposeMemory(e);
}

/* Expects each misuse to be answered or ignored while the instance keeps working. The one real
   request made here stays open throughout and is handed back through leftover, so the caller must
   finish it. */
static void hostileCalls(uintptr_t inst, uintptr_t* leftover) {
  Outs o;
  /* Unknown and wrong-kind handles. */
  reset(&o);
  /* A faulty handle is reported in the output buffer, with the error buffer left NULL, so the host
     can return the text to its client as the response. */
  CHECK(process_request(987654321, NULL, 0, "{ a }", 5, &o.out, &o.out_len, &o.err, &o.err_len) ==
                0 &&
            isEnvelope(o.out, o.out_len, "instance handle not found") && o.err == NULL,
        "process_request: unknown instance");
  release(&o);

  uintptr_t req = request(inst, NULL, "{ user(id: \"1\") { id } }", &o);
  CHECK(req != 0, "a forwarded request for the hostile calls");
  release(&o);
  reset(&o);
  CHECK(process_request(req, NULL, 0, "{ a }", 5, &o.out, &o.out_len, &o.err, &o.err_len) == 0 &&
            isEnvelope(o.out, o.out_len, "invalid instance handle"),
        "process_request: a request handle as instance");
  release(&o);
  process_response(inst, 987654321, "{}", 2, &o.out, &o.out_len);
  CHECK(isEnvelope(o.out, o.out_len, "request handle not found"), "process_response: unknown");
  release(&o);
  /* A handle that exists but has the wrong kind is reported as invalid, while an unknown number is
     reported as not found. */
  process_response(inst, inst, "{}", 2, &o.out, &o.out_len);
  CHECK(isEnvelope(o.out, o.out_len, "invalid request handle"),
        "process_response: an instance handle as request");
  release(&o);
  process_response(req, req, "{}", 2, &o.out, &o.out_len);
  CHECK(isEnvelope(o.out, o.out_len, "invalid instance handle"),
        "process_response: a request handle as instance");
  release(&o);

  /* Bad lengths and pointers. */
  reset(&o);
  /* A NULL header is accepted with length 0, as other calls here show; it is the non-zero length
     that makes this one an error. */
  CHECK(process_request(inst, NULL, 10, "{ a }", 5, &o.out, &o.out_len, &o.err, &o.err_len) == 0 &&
            o.out != NULL && contains(o.out, o.out_len, "header: NULL with length 10"),
        "process_request: NULL header with a length");
  release(&o);
  CHECK(process_request(inst, "{}", -1, "{ a }", 5, &o.out, &o.out_len, &o.err, &o.err_len) == 0 &&
            contains(o.out, o.out_len, "negative length"),
        "process_request: negative header length");
  release(&o);
  CHECK(process_request(inst, NULL, 0, NULL, 7, &o.out, &o.out_len, &o.err, &o.err_len) == 0 &&
            contains(o.out, o.out_len, "query: NULL with length 7"),
        "process_request: NULL query with a length");
  release(&o);
  CHECK(process_request(inst, NULL, 0, "{ a }", -5, &o.out, &o.out_len, &o.err, &o.err_len) == 0 &&
            contains(o.out, o.out_len, "negative length"),
        "process_request: negative query length");
  release(&o);
  CHECK(process_request(inst, NULL, 0, "{ user(id: 1) { friend { friend { friend { id } } } } }",
                        56, NULL, NULL, NULL, NULL) == 0,
        "process_request: NULL out-pointers on a blocked request");
  finished++;
  process_response(inst, req, NULL, 3, NULL, NULL);
  /* The same request is used twice in a row. This call still reports the bad body rather than a
     finished request, so a refused body does not use the request up. */
  process_response(inst, req, NULL, 3, &o.out, &o.out_len);
  CHECK(contains(o.out, o.out_len, "response: NULL with length 3"),
        "process_response: NULL body with a length");
  release(&o);

  /* Header documents that cannot be read. */
  const char* bad[] = {"[1]",         "\"jwt\"",
                       "{\"jwt\":5}", "{\"variables\":[1]}",
                       "{\"jwt\":",   "{\"headers\":{\"X\":[1]}}"};
  /* Each entry is either broken JSON or has a value of the wrong type, such as a number for jwt.
     The entry also serves as the name of its check. */
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
    CHECK(request(inst, bad[i], "{ a }", &o) == 0 && o.out != NULL &&
              contains(o.out, o.out_len, "\"status\":\"BLOCKED\"") && o.err == NULL,
          bad[i]);
    release(&o);
  }

  /* Handles that are 0 or unknown are ignored. */
  disposeHandle(0);
  disposeHandle(987654321);
  ingest_query_data(inst, 987654321);
  ingest_query_data(987654321, req);
  disposeMemory(NULL);
  /* The result tells whether the instance was found, not whether the schema was taken: 0 for a bad
     handle, but 1 for a live instance even when the new schema is refused and the old one stays. */
  CHECK(update_schema(987654321, "type Query { a: Int }") == 0, "update_schema: unknown");
  CHECK(update_schema(req, "type Query { a: Int }") == 0, "update_schema: a request handle");
  CHECK(update_schema(inst, NULL) == 1, "update_schema: NULL schema keeps the old one");
  CHECK(update_schema(inst, "type Query {") == 1, "update_schema: a schema that does not build");
  *leftover = req;
}

/* Exits with 2 for wrong arguments or an unreadable schema file, 1 for failed checks and 0 when
   all pass. */
int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: c_host TOKEN SCHEMA_FILE DONE_FILE\n");
    return 2;
  }
  const char* token = argv[1];
  /* The config points into this buffer and is used again for the second instance, so it is freed
     only after the last create. */
  char* schema = readFile(argv[2]);
  if (schema == NULL) {
    fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  startUp(token, schema);

  /* Only exactly 1 turns logging on; the service comes from TARVO_SERVICE_URL. */
  CreateConfig c;
  memset(&c, 0, sizeof c);
  c.debug = 2;
  c.token = token;
  c.schema = schema;
  uintptr_t inst = create(&c);
  CHECK(inst != 0, "create");
  lastErrorIs("", "check_lasterror after create is empty");
  /* Nothing below can run without an instance, so this leaves at once, without the summary or the
     wait for DONE_FILE. */
  if (inst == 0) return 1;

  Outs o;
  /* No header document: an empty Authorization header; nothing recorded, nothing written. */
  uintptr_t req = request(inst, NULL, "{ user(id: \"1\") { id name } }", &o);
  /* A non-zero handle with no output tells the host to forward the client's own query unchanged. */
  CHECK(req != 0 && o.out == NULL && o.out_len == 0 && o.err == NULL && o.err_len == 0,
        "a passing request leaves the out-values untouched");
  const char* body = "{\"data\":{\"user\":{\"id\":\"1\",\"name\":\"Ann\"}}}";
  process_response(inst, req, body, (int64_t)strlen(body), &o.out, &o.out_len);
  CHECK(o.out != NULL && contains(o.out, o.out_len, "\"name\":\"Ann\""), "process_response");
  release(&o);
  /* The handle stays registered after its response, so a second one is answered with "already
     finished" rather than "not found". Only disposeHandle below removes it. */
  process_response(inst, req, body, (int64_t)strlen(body), &o.out, &o.out_len);
  CHECK(isEnvelope(o.out, o.out_len, "request already finished"),
        "a request is finished only once");
  release(&o);
  ingest_query_data(inst, req); /* refused: already finished */
  disposeHandle(req);
  finished++;

  /* Blocked by depth, with the extension block off: the serialized errors carry no
   * extensions. */
  req = request(inst, "{\"jwt\":\"\"}",
                "{ user(id: \"1\") { friend { friend { friend { id } } } } }", &o);
  /* A query blocked by a rule is reported in the error buffer, unlike the faulty calls in
     hostileCalls, which are answered in the output buffer. The 23 bytes compared are the text up
     to the opening quote of the first message. */
  CHECK(req == 0 && o.out == NULL && o.err != NULL &&
            strncmp(o.err, "{\"errors\":[{\"message\":\"", 23) == 0 &&
            contains(o.err, o.err_len,
                     "\"},{\"message\":\"request blocked\"}],\"status\":\"BLOCKED\"}") &&
            !contains(o.err, o.err_len, "extensions") && !contains(o.err, o.err_len, "\"path\""),
        "a request blocked by depth");
  if (o.err) printf("  %.*s\n", (int)o.err_len, o.err);
  release(&o);
  /* A blocked request has no handle to finish or dispose of, yet it counts as one row. */
  finished++;

  /* Introspection answered here, in output. */
  req = request(inst, NULL, "{ __schema { queryType { name } } }", &o);
  /* Handle 0 with output means the answer is complete: the host returns it and forwards nothing. */
  CHECK(req == 0 && o.out != NULL && contains(o.out, o.out_len, "\"queryType\"") && o.err == NULL,
        "introspection in output");
  release(&o);
  finished++;

  /* A field the caller may not see is removed; the client's operation name and variables
   * travel with the rewritten request. */
  req = request(inst,
                "{\"JWT\":\"\",\"operationName\":\"Q\",\"variables\":{\"id\":\"7\"},"
                "\"headers\":{\"X-Trace-Id\":\"trace-c-host\"},\"remoteAddr\":\"10.0.0.1:5\"}",
                "query Q($id: ID!) { user(id: $id) { id email } }", &o);
  /* A non-zero handle with output means the output is to be forwarded in place of the client's
     query. The error buffer then carries a report of the change, not a refusal. */
  CHECK(req != 0 && o.out != NULL && contains(o.out, o.out_len, "\"operationName\":\"Q\"") &&
            contains(o.out, o.out_len, "\"variables\":{\"id\":\"7\"}") &&
            !contains(o.out, o.out_len, "email") && o.err != NULL &&
            contains(o.err, o.err_len, "\"status\":\"MUTATED\""),
        "a mutated request keeps its operation name and variables");
  if (o.out) printf("  %.*s\n", (int)o.out_len, o.out);
  release(&o);
  /* No response will come. */
  ingest_query_data(inst, req);
  finished++;

  /* An empty response body. */
  req = request(inst, NULL, "{ user(id: \"2\") { id } }", &o);
  CHECK(req != 0, "a request for an empty response");
  /* The pointer is valid and only the length is 0, so this is a different case from the NULL body
     with a length in hostileCalls. */
  process_response(inst, req, "", 0, &o.out, &o.out_len);
  CHECK(isEnvelope(o.out, o.out_len, "'ContentLength' should not be 0"), "an empty response");
  release(&o);
  disposeHandle(req);
  finished++;

  uintptr_t leftover = 0;
  hostileCalls(inst, &leftover);
  /* Closes the request that hostileCalls left open, so it counts as finished like the others. */
  ingest_query_data(inst, leftover);
  finished++;

  CHECK(update_schema(inst, schema) == 1, "update_schema");

  /* Without TARVO_SERVICE_URL the built-in endpoint is used; it cannot be reached from here,
   * and the host's schema still serves. */
  unsetenv("TARVO_SERVICE_URL");
  unsetenv("TARVO_STORAGE_URL");
  /* Reuses the config with its service still NULL, so with the variables gone neither source names
     an endpoint. The first instance is still alive, so two exist side by side until the disposals
     below. */
  uintptr_t offline = create(&c);
  CHECK(offline != 0, "create with the built-in endpoints");
  req = request(offline, NULL, "{ user(id: \"1\") { id } }", &o);
  CHECK(req != 0, "a request to the instance on the built-in endpoints");
  ingest_query_data(offline, req);
  disposeHandle(offline);

  disposeHandle(inst);
  free(schema);
  /* A full run prints 7: six counted around the calls in main and one inside hostileCalls. The
     request to the second instance is not counted. */
  printf("finished %d\n", finished);
  printf("%s\n", failures == 0 ? "PASS" : "FAILED");
  /* Output to a pipe is held in a buffer, so without this flush a reader might see no results
     until the wait below ends. */
  fflush(stdout);
  const struct timespec pause = {0, 10 * 1000 * 1000};
  /* 30000 pauses of 10 ms make the 5 minutes. Running out of time is not a failure, as the exit
     status depends on the checks alone. */
  for (int i = 0; i < 30000 && access(argv[3], F_OK) != 0; i++) nanosleep(&pause, NULL);
  return failures == 0 ? 0 : 1;
}
