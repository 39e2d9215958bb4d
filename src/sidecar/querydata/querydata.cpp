/*
 * Writes a request record as JSON. MarshalJSON gives AppendJSON a writer over a fresh string;
 * AppendJSON emits the members in a fixed order, formats the time through FormatTime and hands
 * nested values to their own writers. Optional members are tested for presence, not content, so a
 * present but empty string is still written.
 */
#include "sidecar/querydata/querydata.h"

#include <cstdio>

namespace tarvo::sidecar::querydata {

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one nanosecond
  // before the epoch becomes 1969-12-31 with 23:59:59.999999999.
  const auto day = floor<days>(ns);
  const year_month_day date{sys_days{day}};
  const hh_mm_ss<nanoseconds> time{ns - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                        static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                        static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (int64_t frac = time.subseconds().count(); frac != 0) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    // The fraction is not 0, so some digit stops the loop before len reaches 0. Padding to nine
    // digits keeps the place value: 5000000 ns is "005000000", cut to ".005".
    size_t len = 9;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, len);
  }
  out.push_back('Z');
  return out;
}

void AppendJSON(json::Writer& w, const Results& r) {
  w.BeginObject().Key("steps");
  // A stopwatch without steps is written as null, not as an empty array.
  if (r.Steps.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : r.Steps) {
      w.BeginObject().Key("label").String(s.Label).Key("duration").Int(s.Duration).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void QueryDataInput::AppendJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("id").String(Id);
  w.Key("traceId").String(TraceId);
  w.Key("observedAt").String(FormatTime(ObservedAt));
  w.Key("clientAddr").String(ClientAddr);
  w.Key("clientVersion").String(ClientVersion);
  if (UserId) w.Key("userId").String(*UserId);
  if (Profile) w.Key("profile").String(*Profile);
  if (Roles) {
    w.Key("roles");
    // Readers see three forms: no member when Roles is absent, null when it is present but empty,
    // otherwise an array.
    if (Roles->empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& r : *Roles) w.String(r);
      w.EndArray();
    }
  }
  w.Key("queryInput").String(QueryInput);
  w.Key("queryOutput").String(QueryOutput);
  w.Key("operationName").String(OperationName);
  w.Key("operationType").String(OperationType);
  w.Key("queryHash").String(QueryHash);
  w.Key("depth").Int(Depth);
  w.Key("height").Int(Height);
  w.Key("directives").Int(Directives);
  w.Key("requestSize").Int(RequestSize);
  w.Key("responseSize").Int(ResponseSize);
  w.Key("countTotal").Int(CountTotal);
  w.Key("creditLeft").Int(CreditLeft);
  w.Key("creditLeftPerMinute").Int(CreditLeftPerMinute);
  w.Key("creditLeftPerHour").Int(CreditLeftPerHour);
  w.Key("callsLeftPerMinute").Int(CallsLeftPerMinute);
  w.Key("callsLeftPerHour").Int(CallsLeftPerHour);
  // Milliseconds, unlike the step durations under "stopwatch", which are nanoseconds.
  w.Key("duration").Double(Duration);
  w.Key("sidecarProcessTime").Double(SidecarProcessTime);
  w.Key("serverProcessTime").Double(ServerProcessTime);
  w.Key("status").String(Status);
  w.Key("internalReason").String(InternalReason);
  if (Metrics) {
    w.Key("metrics");
    controlplane::AppendJSON(w, *Metrics);
  }
  w.Key("hasErrors").Bool(HasErrors);
  // Raw takes text that is already JSON; String would quote it a second time.
  if (Errors) w.Key("errors").Raw(Errors->MarshalJSON());
  if (ErrorReasonsMap) {
    w.Key("errorReasonsMap");
    controlplane::AppendJSON(w, *ErrorReasonsMap);
  }
  if (InternalError) w.Key("internalError").String(*InternalError);
  if (InternalStack) w.Key("internalStack").String(*InternalStack);
  if (Stopwatch) {
    w.Key("stopwatch");
    // The namespace is needed: inside this member function a plain AppendJSON finds the
    // one-argument member and hides the free function.
    querydata::AppendJSON(w, *Stopwatch);
  }
  w.EndObject();
}

std::string QueryDataInput::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  AppendJSON(w);
  return out;
}

}  // namespace tarvo::sidecar::querydata
