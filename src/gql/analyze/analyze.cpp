#include "gql/analyze/analyze.h"

namespace tarvo::gql::analyze {

RequestVisitorOutput AnalyzeRequest(std::string_view, const ast::Document&,
                                    const schema::SchemaDocument&, Report*) {
  return {};
}

std::pair<ResponseVisitorOutput, Error> AnalyzeResponse(std::string_view, const ast::Document&,
                                                        const schema::SchemaDocument&,
                                                        std::string_view,
                                                        const controlplane::RateLimitProfile*) {
  return {};
}

void AppendJSON(json::Writer&, const RequestVisitorOutput&) {}
void AppendJSON(json::Writer&, const ResponseVisitorOutput&) {}

}  // namespace tarvo::gql::analyze
