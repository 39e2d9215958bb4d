// The exported functions. Each is a thin wrapper: check its arguments, look up
// its handles, call the agent, and hand results over as malloc'd buffers.
// Nothing thrown inside ever leaves: every function ends in a catch-all that
// turns the fault into the function's own way of failing.

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "capi/header_doc.h"
#include "capi/instance.h"
#include "config/version.h"
#include "libs/json/json.h"
#include "libs/log/log.h"
#include "libs/websocket/tls.h"
#include "tarvo/tarvo.h"

namespace tarvo::capi {
namespace {

// The largest buffer handed to the host (tests lower it).
std::atomic<size_t> maxOutput{size_t{1} << 30};

// The failure of the last create. Written once at start-up in practice, but a
// host may well ask for it from another thread meanwhile.
std::mutex& lastErrorMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::string& lastError() {
  static auto* text = new std::string;
  return *text;
}
void setLastError(std::string text) {
  std::lock_guard lock(lastErrorMu());
  lastError() = std::move(text);
}

char* copyText(std::string_view text) {
  auto* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

std::string envelope(std::string_view message) {
  std::string out = "{\"errors\":[{\"message\":\"";
  json::AppendEscaped(out, message);
  out += "\"}],\"status\":\"BLOCKED\"}";
  return out;
}

// An out-pair is written only when both of its pointers are there.
struct Out {
  char** buf;
  int64_t* len;
  bool usable() const { return buf != nullptr && len != nullptr; }
};

std::string tooLarge(size_t size) {
  return "result of " + std::to_string(size) + " bytes is over the limit of " +
         std::to_string(maxOutput.load(std::memory_order_relaxed)) + " bytes";
}

// The error envelope of message, NUL-terminated. Never throws.
void writeEnvelope(Out out, std::string_view message) noexcept {
  if (!out.usable()) return;
  try {
    const std::string e = envelope(message);
    char* p = copyText(e);
    if (p == nullptr) return;
    *out.buf = p;
    *out.len = static_cast<int64_t>(e.size());
  } catch (...) {
  }
}

// A length-delimited copy of bytes; an envelope in its place when it cannot be
// handed over. Returns whether the bytes themselves were written.
bool writeBytes(Out out, std::string_view bytes) {
  if (!out.usable()) return false;
  if (bytes.size() > maxOutput.load(std::memory_order_relaxed)) {
    writeEnvelope(out, tooLarge(bytes.size()));
    return false;
  }
  // A NUL after the bytes costs nothing and spares a host that reads the
  // buffer as a C string.
  auto* p = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (p == nullptr) {
    writeEnvelope(out, "out of memory");
    return false;
  }
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  p[bytes.size()] = '\0';
  *out.buf = p;
  *out.len = static_cast<int64_t>(bytes.size());
  return true;
}

std::string faultText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown fault";
}

// Takes back what was written to an out-pair.
void clear(Out out) noexcept {
  if (!out.usable() || *out.buf == nullptr) return;
  std::free(*out.buf);
  *out.buf = nullptr;
  *out.len = 0;
}

// A fault caught at the boundary, as the envelope in out (in place of
// anything written there before). Never throws.
void reportFault(Out out, std::exception_ptr e) noexcept {
  std::string text;
  try {
    text = faultText(e);
  } catch (...) {
  }
  clear(out);
  writeEnvelope(out, text.empty() ? "internal error" : text);
}

// The bytes a (pointer, length) argument names, or why it names none.
Result<std::string_view> bytesOf(const char* p, int64_t len, const char* name) {
  if (len < 0) {
    return Error::New(std::string(name) + ": negative length " + std::to_string(len));
  }
  if (len == 0) return std::string_view();
  if (p == nullptr) {
    return Error::New(std::string(name) + ": NULL with length " + std::to_string(len));
  }
  return std::string_view(p, static_cast<size_t>(len));
}

// Looks the instance up; writes the envelope of the failure when it is not one.
std::shared_ptr<Instance> instanceOf(uintptr_t h, Out out) {
  std::shared_ptr<HandleObject> obj = LookupHandle(h);
  if (!obj) {
    writeEnvelope(out, "instance handle not found");
    return nullptr;
  }
  auto inst = HandleCast<Instance>(std::move(obj));
  if (!inst) writeEnvelope(out, "invalid instance handle");
  return inst;
}

// The request the host hands over, built from its query text and the header
// document.
sidecar::httpmsg::Request buildRequest(HeaderDoc& doc, std::string_view query) {
  sidecar::httpmsg::Request req;
  req.Method = "POST";
  req.RequestURI.clear();
  for (auto& [name, value] : doc.Headers) req.Header.Add(name, std::move(value));
  req.Header.Set("Content-Type", "application/json");
  if (doc.HasJwt || req.Header.Get("Authorization").empty()) {
    req.Header.Set("Authorization", doc.Jwt);
  }
  gql::Request body;
  body.OperationName = std::move(doc.OperationName);
  body.Variables = std::move(doc.Variables);
  body.Query = std::string(query);
  std::string text;
  body.AppendJSON(text);
  text += '\n';
  req.SetBody(std::move(text));
  req.RemoteAddr = std::move(doc.RemoteAddr);
  return req;
}

// Finishes a request the host will not hand back, and releases its handle.
void finishInBackground(std::shared_ptr<Instance> inst, std::shared_ptr<RequestHandle> rh,
                        Handle h) {
  RunInBackground([inst = std::move(inst), rh = std::move(rh), h] {
    try {
      inst->Agent().FinishRequestProcessing(rh->Record());
    } catch (...) {
      log::Error().Err(faultText(std::current_exception())).Msg("ingest_query_data failed");
    }
    ReleaseHandle(h);
  });
}

// {"errors":[…],"status":…} for a request with recorded errors.
std::string errorDocument(const sidecar::RequestData& data, bool blocked) {
  const auto& q = data.QueryData;
  std::string doc = "{\"errors\":[";
  if (q.Errors) doc += q.Errors->Serialize();
  doc += blocked ? ",{\"message\":\"request blocked\"}],\"status\":\"BLOCKED\""
                 : "],\"status\":\"MUTATED\"";
  const auto& info = data.ServiceInfo;
  if (info && info->Info && info->Info->Service && info->Info->Service->EnableExtensionsOutput) {
    doc += ",\"extensions\":{\"tarvo\":{\"status\":\"";
    json::AppendEscaped(doc, q.Status);
    doc += "\",\"trace_id\":\"";
    json::AppendEscaped(doc, q.TraceId);
    doc += "\"}}";
  }
  doc += '}';
  return doc;
}

// A request registered and not yet handed back or finished: a fault on the
// way finishes it, so that it is still counted and reported once.
struct Pending {
  std::shared_ptr<Instance> inst;
  std::shared_ptr<RequestHandle> rh;
  Handle h = 0;
};

uintptr_t processRequest(uintptr_t instance, const char* header, int64_t headerLen,
                         const char* query, int64_t queryLen, Out output, Out errorOutput,
                         Pending& pending) {
  std::shared_ptr<Instance> inst = instanceOf(instance, output);
  if (!inst) return 0;
  Result<std::string_view> headerText = bytesOf(header, headerLen, "header");
  Result<std::string_view> queryText = bytesOf(query, queryLen, "query");
  if (!headerText || !queryText) {
    writeEnvelope(output, (!headerText ? headerText.error() : queryText.error()).Text());
    return 0;
  }
  HeaderDoc doc;
  // Most hosts send the plain document, read in place; any other goes to the
  // general reader.
  if (!headerText->empty() && !detail::DecodePlainHeaderDoc(*headerText, doc)) {
    Result<HeaderDoc> decoded = detail::DecodeAnyHeaderDoc(*headerText);
    if (!decoded) {
      writeEnvelope(output, decoded.error().Text());
      return 0;
    }
    doc = std::move(decoded).value();
  }
  sidecar::httpmsg::Request req = buildRequest(doc, *queryText);

  sidecar::Sidecar& agent = inst->Agent();
  auto rh = std::make_shared<RequestHandle>();
  sidecar::RequestData& data = rh->Record();
  agent.InitRequestData(req, data);
  const Handle h = NewHandle(rh);
  pending = {inst, rh, h};

  data.TimerStart();
  const sidecar::RequestOutcome outcome = agent.ProcessRequest(req, data);
  data.TimerStop();

  auto finish = [&] {
    pending = {};
    if (rh->Claim()) finishInBackground(inst, rh, h);
    return uintptr_t{0};
  };

  if (outcome == sidecar::OutcomeIntrospection) {
    sidecar::httpmsg::Response resp = agent.SubstituteIntrospection(req, data);
    if (resp.Body.empty()) {
      writeEnvelope(errorOutput, "request blocked");
    } else {
      writeBytes(output, resp.Body);
    }
    return finish();
  }
  const bool blocked = outcome == sidecar::OutcomeBlock;
  const bool hasErrors = data.QueryData.Errors && !data.QueryData.Errors->Errors.empty();
  if (hasErrors) {
    const std::string document = errorDocument(data, blocked);
    if (!blocked) {
      // The rewritten request must reach the host whole: forwarding the
      // client's original instead would pass what the agent removed. When it
      // cannot be handed over, the request is blocked.
      const size_t largest = std::max(req.Body.size(), document.size());
      if (!output.usable() || largest > maxOutput.load(std::memory_order_relaxed)) {
        writeEnvelope(errorOutput, largest > maxOutput.load(std::memory_order_relaxed)
                                       ? tooLarge(largest)
                                       : std::string("no output for the rewritten request"));
        return finish();
      }
      if (!writeBytes(output, req.Body)) {
        clear(output);
        writeEnvelope(errorOutput, "out of memory");
        return finish();
      }
      writeBytes(errorOutput, document);
      pending = {};
      return h;
    }
    writeBytes(errorOutput, document);
  } else if (blocked) {
    writeEnvelope(errorOutput, "request blocked");
  }
  if (blocked) return finish();
  pending = {};
  return h;
}

void processResponse(uintptr_t instance, uintptr_t request, const char* response,
                     int64_t responseLen, Out output) {
  std::shared_ptr<Instance> inst = instanceOf(instance, output);
  if (!inst) return;
  std::shared_ptr<HandleObject> obj = LookupHandle(request);
  if (!obj) {
    writeEnvelope(output, "request handle not found");
    return;
  }
  auto rh = HandleCast<RequestHandle>(std::move(obj));
  if (!rh) {
    writeEnvelope(output, "invalid request handle");
    return;
  }
  Result<std::string_view> body = bytesOf(response, responseLen, "response");
  if (!body) {
    writeEnvelope(output, body.error().Text());
    return;
  }
  if (!rh->Claim()) {
    writeEnvelope(output, "request already finished");
    return;
  }
  sidecar::httpmsg::Response resp;
  resp.StatusCode = 0;
  resp.Status.clear();
  resp.SetBody(std::string(*body));
  if (std::optional<gql::Error> err = inst->Agent().ProcessResponse(rh->Data(), resp)) {
    writeEnvelope(output, err->Message);
    return;
  }
  if (resp.ContentLength <= 0) {
    writeEnvelope(output, "'ContentLength' should not be 0");
    return;
  }
  if (static_cast<uint64_t>(resp.ContentLength) > resp.Body.size()) {
    writeEnvelope(output, "bytes read not equal to 'ContentLength'");
    return;
  }
  writeBytes(output,
             std::string_view(resp.Body).substr(0, static_cast<size_t>(resp.ContentLength)));
}

}  // namespace

void SetMaxOutputForTest(size_t bytes) { maxOutput.store(bytes, std::memory_order_relaxed); }

}  // namespace tarvo::capi

using namespace tarvo::capi;

extern "C" {

uintptr_t create(const CreateConfig* config) {
  try {
    // The agent's background threads run until the process ends. TLS's own
    // clean-up at exit would pull the library from under a reconnect in
    // progress; without it the process exits cleanly. (When the host set the
    // TLS library up before us, its choice stands.)
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    tarvo::websocket::KeepTlsSetUp();
    if (config == nullptr) throw std::runtime_error("config cannot be nil");
    if (config->schema == nullptr) throw std::runtime_error("schema cannot be empty");
    if (config->token == nullptr) throw std::runtime_error("token cannot be empty");
    CreateInput in;
    in.Debug = config->debug == 1;
    if (config->service != nullptr) in.Service = std::string(config->service);
    in.Token = config->token;
    in.Schema = config->schema;
    tarvo::Result<System*> sys = NewSystem(in);
    if (!sys) throw std::runtime_error(sys.error().Text());
    const Handle h = NewHandle(std::make_shared<Instance>(*sys));
    setLastError(std::string());
    return h;
  } catch (...) {
    try {
      setLastError("error, " + faultText(std::current_exception()));
    } catch (...) {
    }
    return 0;
  }
}

uintptr_t process_request(uintptr_t instance, const char* header, int64_t header_len,
                          const char* query, int64_t query_len, char** output, int64_t* output_len,
                          char** error_output, int64_t* error_output_len) {
  const Out out{output, output_len};
  const Out errOut{error_output, error_output_len};
  Pending pending;
  try {
    return processRequest(instance, header, header_len, query, query_len, out, errOut, pending);
  } catch (...) {
    // The request cannot be answered: the host must not forward it unchecked.
    try {
      if (pending.rh && pending.rh->Claim()) {
        finishInBackground(pending.inst, pending.rh, pending.h);
      } else if (pending.h != 0) {
        ReleaseHandle(pending.h);
      }
    } catch (...) {
    }
    clear(out);
    reportFault(errOut, std::current_exception());
    return 0;
  }
}

void process_response(uintptr_t instance, uintptr_t request, const char* response,
                      int64_t response_len, char** output, int64_t* output_len) {
  const Out out{output, output_len};
  try {
    processResponse(instance, request, response, response_len, out);
  } catch (...) {
    reportFault(out, std::current_exception());
  }
}

void ingest_query_data(uintptr_t instance, uintptr_t request) {
  try {
    auto inst = LookupHandle<Instance>(instance);
    auto rh = LookupHandle<RequestHandle>(request);
    if (!inst || !rh || !rh->Claim()) return;
    finishInBackground(std::move(inst), std::move(rh), request);
  } catch (...) {
  }
}

unsigned char update_schema(uintptr_t instance, const char* schema) {
  bool valid = false;
  try {
    auto inst = LookupHandle<Instance>(instance);
    if (!inst) return 0;
    valid = true;
    // A schema that does not build is reported by the manager; the old one stays.
    (void)inst->Manager().ApplySchemaFromString(schema == nullptr ? "" : schema);
    return 1;
  } catch (...) {
    return valid ? 1 : 0;
  }
}

char* get_version(void) {
  try {
    const tarvo::config::Version& v = tarvo::config::BuildVersion();
    return copyText("{ \"version\": \"" + v.Version + "\", \"commit\": \"" + v.Commit +
                    "\", \"date\": \"" + v.Date + "\" }");
  } catch (...) {
    return nullptr;
  }
}

char* check_lasterror(void) {
  try {
    std::lock_guard lock(lastErrorMu());
    return copyText(lastError());
  } catch (...) {
    return nullptr;
  }
}

void disposeHandle(uintptr_t handle) {
  try {
    ReleaseHandle(handle);
  } catch (...) {
  }
}

void disposeMemory(void* memory) { std::free(memory); }

}  // extern "C"
