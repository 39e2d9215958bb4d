// tarvo proxy: an HTTP/1.1 reverse proxy that puts the agent in front of any
// GraphQL server. It drives the agent only through the exported C functions
// of tarvo/tarvo.h, as any other host does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "libs/errors/errors.h"

namespace tarvo::proxy {

struct Options {
  std::string ListenHost = "0.0.0.0";
  uint16_t ListenPort = 80;
  std::string EgressURL;  // the GraphQL server, http://host[:port]/path
  std::string GraphQLRoute = "/query";
  std::string PlaygroundRoute;  // GET without a query goes to the server unchanged
  std::string PassThroughURL;   // every other path goes here; empty: 404
  std::string ServiceToken;     // for create
  std::string SchemaPath;       // SDL or an introspection result; empty: introspect the server
  bool Debug = false;

  size_t MaxRequestBytes = 1 << 20;                  // a request's body
  size_t MaxHeaderBytes = 16 << 10;                  // a request's start line and headers
  size_t MaxResponseBytes = 64 << 20;                // an upstream answer's body
  size_t MaxConnections = 10000;                     // client connections open at once
  std::chrono::milliseconds HeaderTimeout{10000};    // idle connection / reading the headers
  std::chrono::milliseconds BodyTimeout{30000};      // reading a body, writing an answer
  std::chrono::milliseconds UpstreamTimeout{30000};  // one exchange with the server
  std::chrono::milliseconds StartupTimeout{30000};   // introspecting the server at start-up
  std::chrono::milliseconds DrainTimeout{30000};     // finishing in-flight requests on stop
  std::chrono::milliseconds FlushWait{2000};         // the agent's reporting, after the drain
  int Threads = 0;                                   // 0: one per core
  // How long a serving thread keeps polling for events after its last one
  // before it sleeps; 0: it sleeps at once.
  std::chrono::microseconds BusyPoll{0};
};

// Reads TARVO_LISTEN_PORT, TARVO_EGRESS_URL, TARVO_GRAPHQL_ROUTE,
// TARVO_GRAPHQL_PLAYGROUND_ROUTE, TARVO_PASS_THROUGH_URL, TARVO_SERVICE_TOKEN
// and the TARVO_PROXY_ settings into options.
Result<void> FromEnvironment(Options& options);

// Applies one command-line flag with its value (--listen HOST:PORT, ...).
// Unknown flags fail.
Result<void> ApplyFlag(Options& options, const std::string& flag, const std::string& value);

// The environment variables and flags, for --help.
std::string Help();

// The schema the agent starts with: the SDL of the file (an introspection
// result is turned into SDL), or of the server's answer to an introspection
// query, retried until the server answers or StartupTimeout passes.
Result<std::string> LoadSchema(const Options& options);

// Creates the agent, listens, hands the ready line ({"listen": "HOST:PORT"})
// to ready, and serves until waitForStop returns. Then it stops accepting,
// finishes what is in flight (up to DrainTimeout), gives the agent FlushWait
// to report, and returns.
Result<void> Serve(const Options& options, const std::string& schema,
                   const std::function<void(const std::string&)>& ready,
                   const std::function<void()>& waitForStop);

}  // namespace tarvo::proxy
