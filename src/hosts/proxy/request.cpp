/*
 * Turns a client's GraphQL request, from a JSON body or from URL parameters, into one
 * GraphQLRequest, and writes the JSON header document from such a request. Both readers match
 * names without regard to case and then insist on the exact spelling, so a variant is refused
 * instead of overlooked. They gather the three values in the order of kMembers and hand them to
 * fill, which applies the same kind checks to either source. The first problem found is the one
 * reported.
 */
#include "hosts/proxy/request.h"

#include <array>
#include <cstdint>
#include <utility>

#include "libs/json/json.h"
#include "libs/utf8/ascii.h"

namespace tarvo::proxy {

namespace {

// The members a GraphQL server reads, as it spells them.
constexpr std::array<std::string_view, 3> kMembers = {"query", "operationName", "variables"};

// Index into kMembers of the member a name folds to, or -1.
int memberOf(std::string_view name) {
  for (size_t i = 0; i < kMembers.size(); ++i) {
    if (ascii::EqualFold(name, kMembers[i])) return static_cast<int>(i);
  }
  return -1;
}

// Collects the three members and notices any that could be read two ways.
class Members : public json::MemberVisitor {
 public:
  // The return value only selects which members are taken, so trouble is noted in ambiguous_ for
  // ReadBody to check after the parse. The kind is ignored here because fill checks it.
  bool Want(std::string_view name, json::Kind) override {
    const int m = memberOf(name);
    if (m < 0) return false;
    if (name != kMembers[static_cast<size_t>(m)] && ambiguous_.empty()) {
      ambiguous_ = "member \"" + std::string(name) + "\" is not spelled \"" +
                   std::string(kMembers[static_cast<size_t>(m)]) + "\"";
    }
    // The count before the increment is 0 for the first occurrence and 1 for the second, which is
    // the one reported. "query" and "Query" share a slot, so they also count as a repeat.
    if (seen_[static_cast<size_t>(m)]++ == 1 && ambiguous_.empty()) {
      ambiguous_ = "member \"" + std::string(kMembers[static_cast<size_t>(m)]) +
                   "\" is given more than once";
    }
    return true;
  }
  void Take(std::string_view name, nlohmann::json&& value) override {
    // Relies on being called only for names Want accepted: a -1 from memberOf would become a huge
    // index.
    values_[static_cast<size_t>(memberOf(name))] = std::move(value);
  }

  // Indexed like kMembers; a member that never came stays null, which fill treats like an explicit
  // null.
  std::array<nlohmann::json, 3> values_;
  std::array<int, 3> seen_{};
  std::string ambiguous_;
};

// Fills the request from the three values read, checking their kinds.
Result<GraphQLRequest> fill(nlohmann::json& query, nlohmann::json& name, nlohmann::json& vars) {
  // Moves the contents out of its arguments. A null leaves the field at its default, so Variables
  // stays unset for null but holds an empty object for {}.
  GraphQLRequest req;
  if (query.is_string()) {
    req.Query = std::move(query.get_ref<std::string&>());
  } else if (!query.is_null()) {
    return Error::New("\"query\" must be a string");
  }
  if (name.is_string()) {
    req.OperationName = std::move(name.get_ref<std::string&>());
  } else if (!name.is_null()) {
    return Error::New("\"operationName\" must be a string");
  }
  if (vars.is_object()) {
    req.Variables = std::move(vars);
  } else if (!vars.is_null()) {
    return Error::New("\"variables\" must be an object");
  }
  return req;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding with '+' as a space; a malformed escape fails.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" passes and yields
      // 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Calls f(name, value) for each "name=value" pair, both still escaped.
template <typename F>
void eachParameter(std::string_view parameters, F&& f) {
  while (!parameters.empty()) {
    const size_t amp = parameters.find('&');
    // Without a further '&', amp is npos and substr takes all that is left. "a=1&&b" gives (a, 1)
    // and (b, empty); only the first '=' splits, so a value may contain more.
    std::string_view pair = parameters.substr(0, amp);
    parameters = amp == std::string_view::npos ? std::string_view{} : parameters.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    f(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
  }
}

}  // namespace

Result<GraphQLRequest> ReadBody(std::string_view body) {
  Members members;
  auto kind = json::ReadMembers(body, members);
  if (!kind) return Error::Wrap("the body is not JSON", kind.error());
  if (*kind != json::Kind::Object) return Error::New("the body is not a JSON object");
  if (!members.ambiguous_.empty()) return Error::New(members.ambiguous_);
  return fill(members.values_[0], members.values_[1], members.values_[2]);
}

Result<GraphQLRequest> ReadQueryParameters(std::string_view parameters) {
  std::array<std::optional<std::string>, 3> values;
  std::string problem;
  eachParameter(parameters, [&](std::string_view rawName, std::string_view rawValue) {
    // The callback cannot end the loop, so once a problem is set the remaining pairs are skipped
    // here.
    if (!problem.empty()) return;
    auto name = unescape(rawName);
    if (!name) {
      problem = "a parameter name is not properly escaped";
      return;
    }
    // Matched after decoding, so "%71uery" counts as "query" and cannot slip past the duplicate
    // check.
    const int m = memberOf(*name);
    if (m < 0) return;
    const auto idx = static_cast<size_t>(m);
    if (*name != kMembers[idx]) {
      problem = "parameter \"" + *name + "\" is not spelled \"" + std::string(kMembers[idx]) + "\"";
      return;
    }
    if (values[idx]) {
      problem = "parameter \"" + *name + "\" is given more than once";
      return;
    }
    values[idx] = unescape(rawValue);
    if (!values[idx]) problem = "parameter \"" + *name + "\" is not properly escaped";
  });
  if (!problem.empty()) return Error::New(problem);
  nlohmann::json query = values[0] ? nlohmann::json(std::move(*values[0])) : nlohmann::json();
  nlohmann::json name = values[1] ? nlohmann::json(std::move(*values[1])) : nlohmann::json();
  nlohmann::json vars;
  // "variables=" counts as absent, since empty text would not parse as JSON.
  if (values[2] && !values[2]->empty()) {
    auto parsed = json::ParseBounded(*values[2]);
    if (!parsed) return Error::Wrap("\"variables\" is not JSON", parsed.error());
    vars = std::move(*parsed);
  }
  return fill(query, name, vars);
}

std::optional<std::string> QueryParameter(std::string_view parameters, std::string_view name) {
  std::optional<std::string> found;
  eachParameter(parameters, [&](std::string_view rawName, std::string_view rawValue) {
    if (found) return;
    auto n = unescape(rawName);
    // A matching name whose value is badly escaped yields an empty string, not nullopt, and still
    // ends the search.
    if (n && *n == name) found = unescape(rawValue).value_or(std::string());
  });
  return found;
}

std::string HeaderDocument(const GraphQLRequest& request, std::string_view authorization,
                           const std::vector<HeaderField>& headers, std::string_view remoteAddr) {
  std::string out = "{\"jwt\":";
  json::AppendQuoted(out, authorization);
  if (!request.OperationName.empty()) {
    out += ",\"operationName\":";
    json::AppendQuoted(out, request.OperationName);
  }
  if (request.Variables) {
    out += ",\"variables\":";
    json::Marshal(out, *request.Variables);
  }
  out += ",\"headers\":{";
  // Repeated names become one list, in the order they came.
  std::vector<bool> done(headers.size(), false);
  bool first = true;
  // Groups names without regard to case under the first spelling: A: 1, B: 2, a: 3 becomes
  // "A":["1","3"],"B":["2"]. Each value is a list, even when single.
  for (size_t i = 0; i < headers.size(); ++i) {
    if (done[i]) continue;
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, headers[i].Name);
    out += ":[";
    bool firstValue = true;
    for (size_t j = i; j < headers.size(); ++j) {
      if (done[j] || !ascii::EqualFold(headers[j].Name, headers[i].Name)) continue;
      done[j] = true;
      if (!firstValue) out += ',';
      firstValue = false;
      json::AppendQuoted(out, headers[j].Value);
    }
    out += ']';
  }
  out += "},\"remoteAddr\":";
  json::AppendQuoted(out, remoteAddr);
  out += '}';
  return out;
}

}  // namespace tarvo::proxy
