// One query-data row (QueryDataM) per handled request, the file writer that
// turns a batch of rows into a Parquet file, and the gzip stream around it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "libs/errors/errors.h"
#include "libs/jwtlib/jwtlib.h"
#include "sidecar/querydata/querydata.h"

namespace tarvo::sidecar::pipeline {

// The service identity stamped on every row (the instance id only travels in
// the upload URL request).
struct ServiceData {
  int64_t ServiceID = 0;
  int64_t OrgID = 0;
  int64_t InstanceID = 0;
  std::string ServiceName;
  std::string OrgName;
  std::string ServiceLabel;
  bool operator==(const ServiceData&) const = default;
};

// ServiceID from the claim UserID, OrgID from OrgID, InstanceID 0; UserName
// split at "/": ORG/SERVICE or ORG/SERVICE/LABEL, otherwise the whole name is
// the service name.
ServiceData ServiceDataFromTokenClaims(const jwtlib::CustomClaims& claims);

// A list of (key, value) pairs kept in the record's order.
template <typename V>
using KeyValues = std::vector<std::pair<std::string, V>>;

// One row, in file column order.
struct QueryDataM {
  int64_t Id = 0;
  std::string OrgName;
  std::string TraceId;
  int64_t ServiceId = 0;
  std::string ServiceName;
  std::string ServiceLabel;
  int64_t ObservedAt = 0;  // milliseconds since 1970-01-01 UTC
  std::string ClientAddr;
  std::string ClientVersion;
  std::string UserId;
  std::string Profile;
  std::vector<std::string> Roles;
  std::string OperationType;
  std::string OperationName;
  std::string QueryHash;
  std::string QueryInput;
  std::string QueryOutput;
  int32_t Depth = 0;
  int32_t Height = 0;
  int32_t Directives = 0;
  int32_t RequestSize = 0;
  int32_t ResponseSize = 0;
  int32_t CountTotal = 0;
  int32_t CreditLeft = 0;
  int32_t CreditLeftPerMinute = 0;
  int32_t CreditLeftPerHour = 0;
  int32_t CallsLeftPerMinute = 0;
  int32_t CallsLeftPerHour = 0;
  double Duration = 0;
  double SidecarProcessTime = 0;
  double ServerProcessTime = 0;
  std::string Status;
  std::string InternalReason;
  KeyValues<int32_t> TypeCounts;
  KeyValues<int32_t> FieldCounts;
  KeyValues<int32_t> PathCounts;
  KeyValues<int64_t> FieldTime;
  KeyValues<int64_t> PathTime;
  bool HasErrors = false;
  // Per GraphQL error one map {message: the error's path as texts}.
  std::vector<KeyValues<std::vector<std::string>>> Errors;
  KeyValues<std::vector<int32_t>> ErrorReasonsMap;
  std::string InternalError;
  std::string InternalStack;
  // Per stopwatch step one map {label: nanoseconds}.
  std::vector<KeyValues<int64_t>> Stopwatch;
  bool operator==(const QueryDataM&) const = default;
};

// One row per record, in order, appended to rows.
void QueryDataToEntity(std::span<const querydata::QueryDataInput> records, const ServiceData& sd,
                       std::vector<QueryDataM>& rows);
// The same rows, with the records' texts, lists and maps moved into them
// instead of copied: the records are left valid but unspecified.
void MoveQueryDataToEntity(std::span<querydata::QueryDataInput> records, const ServiceData& sd,
                           std::vector<QueryDataM>& rows);

// The prepared row schema. Immutable once made, so any number of workers may
// write with one writer at the same time.
class ParquetWriter {
 public:
  // Prepares the row schema.
  static Result<std::shared_ptr<const ParquetWriter>> New();
  // The same with `encoders` threads encoding the columns of each file (New
  // uses one: the benchmark shows no gain from more at batch sizes).
  static Result<std::shared_ptr<const ParquetWriter>> New(size_t encoders);

  // Appends the Parquet file of rows to out.
  Status Write(std::span<const QueryDataM> rows, std::string& out) const;
  // Appends the Parquet file of rows to out as one gzip stream (default level).
  Status WriteGzip(std::span<const QueryDataM> rows, std::string& out) const;

  ~ParquetWriter();
  struct Impl;

 private:
  explicit ParquetWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::sidecar::pipeline
