// A control plane that runs on the user's machine (`tarvo devplane`).
//
// One port serves everything an agent talks to:
//   POST /agent/query     the agent service (SidecarUpdate, SidecarAddSchema,
//                         SidecarInstanceReportError); a websocket upgrade on
//                         the same path carries the OnSidecarUpdate
//                         subscription over the "graphql-ws" subprotocol
//   POST /query           the storage service (ConfigURL, QueryDataURL)
//   /o/...                the object store behind the signed URLs it hands out
//   /upload/SESSION       resumable upload sessions
//   GET /devplane/state   what the devplane knows, as JSON
//
// Every call needs "Authorization: Bearer TOKEN" with a service token signed
// (HS256) by the devplane's secret; signed URLs need the token and a valid
// signature. The policy (a service configuration document) is a file that the
// devplane watches: every change that decodes bumps the version and is pushed
// to every open subscription; a change that does not decode is refused and
// the previous policy stays in force.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/errors/errors.h"

namespace tarvo::devplane {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;       // 0: any free port (see Devplane::Port)
  std::string policyPath;  // the policy file; it may not exist yet
  std::string dataDir;     // secret file and uploaded query-data files
  std::string secret;      // empty: kept in dataDir/secret, made on first start
  std::string schemaPath;  // optional SDL file, see README
  // How often the policy file is read; zero leaves it to CheckPolicy.
  std::chrono::milliseconds pollInterval{200};
  // How often open subscriptions get a "ka" message.
  std::chrono::milliseconds keepAlive{10000};
  // Lifetime of the signed URLs handed out by the storage service.
  std::chrono::seconds urlLifetime{900};
  // Seconds since the epoch; the system clock when unset.
  std::function<int64_t()> now;
  // Where log lines go; standard error when unset. Lines never carry tokens,
  // keys, signatures or the secret.
  std::function<void(std::string_view)> log;
};

class Devplane {
 public:
  // Reads the secret, loads the policy once, binds the port and starts
  // serving on a background thread.
  static Result<std::unique_ptr<Devplane>> Start(Options options);
  ~Devplane();
  Devplane(const Devplane&) = delete;
  Devplane& operator=(const Devplane&) = delete;

  // Closes the port and every connection and joins the threads. Idempotent.
  void Stop();

  uint16_t Port() const;
  std::string Listen() const;      // "HOST:PORT"
  std::string AgentURL() const;    // http://HOST:PORT/agent/query
  std::string StorageURL() const;  // http://HOST:PORT/query
  // {"listen": ..., "agent": ..., "storage": ...}
  std::string ReadyLine() const;
  const std::string& Secret() const;

  // Reads the policy file now (the watcher does the same periodically).
  // True when it changed and decoded, which makes a new version.
  bool CheckPolicy();
  // The current policy version; 0 while no policy has been loaded.
  int64_t Version() const;
  // Waits until exactly `n` subscriptions are open, at most `timeout`;
  // false when that did not happen in time.
  bool WaitSubscriptions(int n, std::chrono::milliseconds timeout) const;
  // Instances, version, schemas, error reports and uploads as JSON.
  std::string State() const;

  struct Impl;

 private:
  explicit Devplane(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::devplane
