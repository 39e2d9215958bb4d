/*
 * Holds one immutable build identity per process and renders it as text or JSON. Both public
 * accessors go through identity(), which builds the record on first call, and ClientVersion()
 * caches the rendered text so its reference stays valid.
 */
#include "config/version.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "libs/json/json.h"

#ifndef TARVO_BUILD_VERSION
#define TARVO_BUILD_VERSION "0.0.0"
#endif
#ifndef TARVO_BUILD_COMMIT
#define TARVO_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace tarvo::config {

namespace {

std::string localNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// Taken at load time by the initialiser below, or earlier if another
// initialiser asks for the identity first.
const Version& identity() {
  static const Version v{TARVO_BUILD_VERSION, TARVO_BUILD_COMMIT, localNow()};
  return v;
}

// Forces identity() to run during static initialisation; without it Date would be the time of the
// first request for the version. An earlier call from another initialiser still gets a complete
// record.
[[maybe_unused]] const bool loadTime = (identity(), true);

}  // namespace

std::string Version::String() const { return Version + " : " + Date + " : " + Commit.substr(0, 8); }

void Version::AppendJSON(std::string& out) const {
  json::Writer w(out);
  w.BeginObject();
  w.Key("Version").String(Version);
  w.Key("Commit").String(Commit);
  w.Key("Date").String(Date);
  w.EndObject();
}

nlohmann::json Version::ToJSON() const {
  return nlohmann::json{{"Version", Version}, {"Commit", Commit}, {"Date", Date}};
}

const Version& BuildVersion() { return identity(); }

const std::string& ClientVersion() {
  static const std::string text = identity().String();
  return text;
}

}  // namespace tarvo::config
