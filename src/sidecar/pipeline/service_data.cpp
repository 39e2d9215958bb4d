/*
 * Turns token claims into ServiceData by splitting the user name at its slashes; the number of
 * parts decides which name fields are filled.
 */
#include <string_view>
#include <vector>

#include "sidecar/pipeline/entity.h"

namespace tarvo::sidecar::pipeline {

ServiceData ServiceDataFromTokenClaims(const jwtlib::CustomClaims& claims) {
  ServiceData sd;
  sd.ServiceID = claims.UserID;
  sd.OrgID = claims.OrgID;
  std::vector<std::string_view> parts;
  std::string_view name = claims.UserName;
  for (size_t start = 0;;) {
    size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 2) {
    sd.OrgName = parts[0];
    sd.ServiceName = parts[1];
  } else if (parts.size() == 3) {
    sd.OrgName = parts[0];
    sd.ServiceName = parts[1];
    sd.ServiceLabel = parts[2];
  } else {
    // One part, or more than three, keeps the name whole: "a/b/c/d" becomes the service name and
    // OrgName stays unset.
    sd.ServiceName = claims.UserName;
  }
  return sd;
}

}  // namespace tarvo::sidecar::pipeline
