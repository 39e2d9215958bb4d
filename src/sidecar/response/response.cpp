#include "sidecar/response/response.h"

#include <stdexcept>

namespace tarvo::sidecar {

Result<std::string> SetRawAtPath(std::string_view, std::string_view, std::string_view) {
  return Error::New("not implemented");
}
std::string fillNulls(std::string_view body, const gql::Errors&, const schema::SchemaDocument&) {
  return std::string(body);
}
void checkPII(RequestData&, std::string&) {}
std::optional<gql::Error> checkSizeConstraints(const RequestData&, std::string_view) {
  return std::nullopt;
}
void reductExtensions(Extensions&, const std::vector<std::string>&) {}
Status appendDataToResponse(RequestData&, std::string&, httpmsg::Response*,
                            const controlplane::Config*) {
  return {};
}
httpmsg::Response makeErrorResponse(RequestData&, const controlplane::Config*) { return {}; }
void processErrors(RequestData&) {}
void recordServerErrors(RequestData&, std::string_view) {}

}  // namespace tarvo::sidecar
