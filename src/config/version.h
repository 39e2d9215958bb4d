// The build identity of the library: its version, the commit it was built
// from, and the local time at which the library was loaded.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tarvo::config {

struct Version {
  std::string Version;
  std::string Commit;
  std::string Date;

  // "<Version> : <Date> : <first 8 characters of Commit>".
  std::string String() const;
  // {"Version":...,"Commit":...,"Date":...} in that order.
  void AppendJSON(std::string& out) const;
  nlohmann::json ToJSON() const;
};

// The identity of this build; Date is the time the library was loaded, as
// "YYYY-MM-DD HH:MM:SS" in local time.
const Version& BuildVersion();

// The text sent to the control plane with every request: BuildVersion().String().
const std::string& ClientVersion();

}  // namespace tarvo::config
