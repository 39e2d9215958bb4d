// tarvo check: runs the whole request flow offline, exactly as a host drives
// the agent, and prints one JSON object:
//   {"outcome": "forward" | "block" | "introspection",
//    "request": the request body after the flow,
//    "errors": the recorded errors in their compact form,
//    "response": the body the client would get (null for a forward without
//                --response),
//    "record": the finished query-data record}

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "command.h"
#include "libs/log/log.h"
#include "sidecar/config/sidecar_config.h"
#include "sidecar/offline/offline.h"

namespace tarvo::cli {
namespace {

int runCheck(const Args& args);

const Command kCheck{
    "check",
    "run the agent's whole request flow offline and print the decision",
    "tarvo check --schema SCHEMA --config CONFIG.json [--token JWT] [--header 'Name: value']... "
    "[--remote-addr HOST:PORT] [--get] [--operation-name NAME] [--variables VARS.json] "
    "[--response BODY.json] QUERY",
    runCheck,
};

// Works in two phases: the whole command line is checked first, with mistakes going to UsageError,
// and only then are inputs read and the agent built. Failures in the second phase go to standard
// error with code 1.
int runCheck(const Args& args) {
  std::string schemaPath, configPath, variablesPath, responsePath, queryPath;
  sidecar::offline::CheckInput in;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves the next argument into the given target and advances i past it, or returns false and
    // leaves the target alone at the end of the line. It takes whatever follows, even text
    // starting with a dash, and a repeated option replaces the earlier value.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == "--schema") {
      if (!value(schemaPath)) return UsageError(kCheck, "--schema needs a value");
    } else if (a == "--config") {
      if (!value(configPath)) return UsageError(kCheck, "--config needs a value");
    } else if (a == "--token") {
      if (!value(in.Token)) return UsageError(kCheck, "--token needs a value");
    } else if (a == "--header") {
      std::string h;
      if (!value(h)) return UsageError(kCheck, "--header needs a value");
      // Splits at the first colon only, so "X-Url: http:x" keeps "http:x" as its value. A colon in
      // first place would mean an empty name and is refused.
      size_t colon = h.find(':');
      if (colon == std::string::npos || colon == 0) {
        return UsageError(kCheck, "--header takes 'Name: value'");
      }
      // Only leading spaces and tabs are dropped; trailing ones stay. "Name:" yields an empty
      // value, and repeated headers are all kept in the order given.
      std::string v = h.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
      in.Headers.emplace_back(h.substr(0, colon), v);
    } else if (a == "--remote-addr") {
      if (!value(in.RemoteAddr)) return UsageError(kCheck, "--remote-addr needs a value");
    } else if (a == "--get") {
      in.Get = true;
    } else if (a == "--operation-name") {
      if (!value(in.OperationName)) return UsageError(kCheck, "--operation-name needs a value");
    } else if (a == "--variables") {
      if (!value(variablesPath)) return UsageError(kCheck, "--variables needs a value");
    } else if (a == "--response") {
      if (!value(responsePath)) return UsageError(kCheck, "--response needs a value");
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError(kCheck, "unknown flag " + a);
    } else if (!queryPath.empty()) {
      // The path itself serves as the "already seen" mark, which is why an empty QUERY argument
      // ends up as missing below.
      return UsageError(kCheck, "more than one QUERY");
    } else {
      queryPath = a;
    }
  }
  if (schemaPath.empty()) return UsageError(kCheck, "missing --schema");
  if (configPath.empty()) return UsageError(kCheck, "missing --config");
  if (queryPath.empty()) return UsageError(kCheck, "missing QUERY");

  // Standard output carries the JSON result alone; log lines go to standard error.
  log::SetOutput(&std::cerr, &std::cerr);
  in.Query = ReadInput(queryPath);
  // An empty path means the option was not used, and in.Variables then keeps its default.
  if (!variablesPath.empty()) {
    Result<nlohmann::json> v = sidecar::offline::ReadVariables(ReadInput(variablesPath));
    if (!v) {
      std::cerr << variablesPath << ": " << v.error().Text() << "\n";
      return 1;
    }
    // The value is moved out only after the error check, as a failed result holds no value.
    in.Variables = std::move(v).value();
  }
  if (!responsePath.empty()) in.Response = ReadInput(responsePath);

  // This configuration is separate from the --config file: it is loaded without any path from the
  // command line, while the text of the --config file goes to the agent together with the schema.
  auto cfg = sidecar::LoadSidecarConfig();
  if (!cfg) {
    std::cerr << "configuration: " << cfg.error().Text() << "\n";
    return 1;
  }
  auto agent =
      sidecar::offline::LocalAgent::New(ReadInput(schemaPath), ReadInput(configPath), cfg.value());
  if (!agent) {
    std::cerr << agent.error().Text() << "\n";
    return 1;
  }
  // Reached only with a built agent, so the dereference of agent.value() relies on the check just
  // above.
  auto out = sidecar::offline::RunCheck(*agent.value(), in);
  if (!out) {
    std::cerr << out.error().Text() << "\n";
    return 1;
  }
  std::cout << out.value().ToJSON() << "\n";
  // The exit code says that the check ran, not what it decided: a "block" outcome also returns 0,
  // so scripts must read "outcome" from the JSON.
  return 0;
}

}  // namespace

TARVO_COMMAND(kCheck);

}  // namespace tarvo::cli
