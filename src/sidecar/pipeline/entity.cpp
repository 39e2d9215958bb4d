/*
 * Turns finished request records into flat rows and writes those rows as a Parquet file,
 * optionally gzip-compressed. A record becomes a row either by copying or by moving its texts and
 * lists, through one template that differs only in the constness of the record. The schema is a
 * tree of columns in a fixed order, and the row writer walks the same leaf columns by position, so
 * the two must change together. Nested lists and maps are flattened into column entries carrying
 * repetition levels. The rows have to stay alive and unchanged until the file is closed, because
 * their texts are handed over by reference.
 */
#include "sidecar/pipeline/entity.h"

#include <libdeflate.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <type_traits>

#include "libs/log/log.h"
#include "libs/parquetlib/parquetlib.h"

namespace tarvo::sidecar::pipeline {

namespace pq = tarvo::parquet;

namespace {

// The decimal text as a signed 64-bit number; 0 when empty, not a number or
// out of range.
int64_t parseId(std::string_view s) {
  // std::from_chars accepts a leading minus but no plus, so one plus is removed here: "+42" gives
  // 42, while "++42" gives 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return 0;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing characters: "12a" parses as 12 but stops before the "a", so the
  // result is 0 and not 12.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// A member of a record as the row takes it: moved from a record that may be
// given up, copied from one that may not.
template <typename Rec, typename T>
decltype(auto) take(T& v) {
  // Both branches return a reference, so nothing is moved until the caller builds or assigns its
  // target from it.
  if constexpr (std::is_const_v<Rec>) {
    return static_cast<const T&>(v);
  } else {
    return std::move(v);
  }
}

// Flattens a map into key and value pairs in the map's own iteration order. Only the values go
// through take; the keys are passed as they are, even for a mutable record.
template <typename Rec, typename Map>
auto mapOf(Map& m) {
  KeyValues<std::decay_t<decltype(m.begin()->second)>> out;
  out.reserve(m.size());
  for (auto& [k, v] : m) out.emplace_back(k, take<Rec>(v));
  return out;
}

// An absent optional becomes a default value, so a row cannot tell a missing user id from an empty
// one.
template <typename Rec, typename Opt>
auto valueOr(Opt& v) {
  using T = typename std::remove_cvref_t<Opt>::value_type;
  return v ? T(take<Rec>(*v)) : T();
}

// Rec is a const or a mutable record.
template <typename Rec>
void fillRow(Rec& r, const ServiceData& sd, QueryDataM& m) {
  m.Id = parseId(r.Id);
  m.OrgName = sd.OrgName;
  m.TraceId = take<Rec>(r.TraceId);
  m.ServiceId = sd.ServiceID;
  m.ServiceName = sd.ServiceName;
  m.ServiceLabel = sd.ServiceLabel;
  // Floor rounds towards the past, also before the epoch: 1.9 ms becomes 1 and -1.5 ms becomes -2,
  // where a plain duration cast would give -1.
  m.ObservedAt =
      std::chrono::floor<std::chrono::milliseconds>(r.ObservedAt.time_since_epoch()).count();
  m.ClientAddr = take<Rec>(r.ClientAddr);
  m.ClientVersion = take<Rec>(r.ClientVersion);
  m.UserId = valueOr<Rec>(r.UserId);
  m.Profile = valueOr<Rec>(r.Profile);
  // The row comes in freshly made, so a part the record lacks simply keeps its default. Absent
  // roles and an empty role list therefore look the same.
  if (r.Roles) m.Roles = take<Rec>(*r.Roles);
  m.OperationType = take<Rec>(r.OperationType);
  m.OperationName = take<Rec>(r.OperationName);
  m.QueryHash = take<Rec>(r.QueryHash);
  m.QueryInput = take<Rec>(r.QueryInput);
  m.QueryOutput = take<Rec>(r.QueryOutput);
  m.Depth = r.Depth;
  m.Height = r.Height;
  m.Directives = r.Directives;
  m.RequestSize = r.RequestSize;
  m.ResponseSize = r.ResponseSize;
  m.CountTotal = r.CountTotal;
  m.CreditLeft = r.CreditLeft;
  m.CreditLeftPerMinute = r.CreditLeftPerMinute;
  m.CreditLeftPerHour = r.CreditLeftPerHour;
  m.CallsLeftPerMinute = r.CallsLeftPerMinute;
  m.CallsLeftPerHour = r.CallsLeftPerHour;
  m.Duration = r.Duration;
  m.SidecarProcessTime = r.SidecarProcessTime;
  m.ServerProcessTime = r.ServerProcessTime;
  m.Status = take<Rec>(r.Status);
  m.InternalReason = take<Rec>(r.InternalReason);
  // Without metrics all five maps stay empty, and they are later written as empty maps.
  if (r.Metrics) {
    m.TypeCounts = mapOf<Rec>(r.Metrics->TypeCounts);
    m.FieldCounts = mapOf<Rec>(r.Metrics->FieldCounts);
    m.PathCounts = mapOf<Rec>(r.Metrics->PathCounts);
    m.FieldTime = mapOf<Rec>(r.Metrics->FieldTime);
    m.PathTime = mapOf<Rec>(r.Metrics->PathTime);
  }
  m.HasErrors = r.HasErrors;
  if (r.Errors) {
    m.Errors.reserve(r.Errors->Errors.size());
    for (auto& e : r.Errors->Errors) {
      // Each error becomes a map of its own with one entry, message to path, so two errors with
      // the same message both survive and keep their order.
      m.Errors.push_back({{take<Rec>(e.Message), e.Path.Items()}});
    }
  }
  if (r.ErrorReasonsMap) m.ErrorReasonsMap = mapOf<Rec>(r.ErrorReasonsMap->Map);
  m.InternalError = valueOr<Rec>(r.InternalError);
  m.InternalStack = valueOr<Rec>(r.InternalStack);
  if (r.Stopwatch) {
    m.Stopwatch.reserve(r.Stopwatch->Steps.size());
    for (const auto& s : r.Stopwatch->Steps) {
      // One single-entry map per step keeps the order of the steps and any repeated labels. The
      // label is copied into a string that the row owns.
      m.Stopwatch.push_back({{std::string(s.Label), s.Duration}});
    }
  }
}

template <typename Rec>
void toRows(std::span<Rec> records, const ServiceData& sd, std::vector<QueryDataM>& rows) {
  // Rows are appended after those already present; the vector is not cleared.
  rows.reserve(rows.size() + records.size());
  for (Rec& r : records) fillRow(r, sd, rows.emplace_back());
}

}  // namespace

// The const span makes Rec a const type, so take copies and the records stay intact.
void QueryDataToEntity(std::span<const querydata::QueryDataInput> records, const ServiceData& sd,
                       std::vector<QueryDataM>& rows) {
  toRows(records, sd, rows);
}

// The mutable span makes take move. Moved-from texts and lists are left with unspecified contents,
// so the caller must not read them from the records afterwards.
void MoveQueryDataToEntity(std::span<querydata::QueryDataInput> records, const ServiceData& sd,
                           std::vector<QueryDataM>& rows) {
  toRows(records, sd, rows);
}

namespace {

// The row schema, in file column order.
std::vector<pq::Node> rowFields() {
  using pq::Annotation;
  using pq::Node;
  using pq::Type;
  auto text = [](const char* name, bool dict = false) {
    return Node::Leaf(name, Type::ByteArray, Annotation::String, dict);
  };
  auto int32 = [](const char* name) { return Node::Leaf(name, Type::Int32); };
  auto dbl = [](const char* name) { return Node::Leaf(name, Type::Double); };
  auto countMap = [&](const char* name, Type value) {
    return Node::Map(name, text("key"), Node::Leaf("value", value));
  };
  std::vector<Node> f;
  // shredRow addresses leaf columns by position, in exactly this order. A plain field or a list of
  // scalars takes one leaf and a map takes two, its key and its value. Here id is column 0, depth
  // is 17, type_counts takes 33 and 34, and the last stopwatch column is 51. Adding, removing or
  // moving a field here needs the same change there, or later values land in the wrong columns.
  f.push_back(Node::Leaf("id", Type::Int64, Annotation::Int64));
  f.push_back(text("org_name"));
  f.push_back(text("trace_id"));
  f.push_back(Node::Leaf("service_id", Type::Int64, Annotation::Int64));
  f.push_back(text("service_name", true));
  f.push_back(text("service_label", true));
  f.push_back(Node::Leaf("observed_at", Type::Int64, Annotation::TimestampMillis));
  f.push_back(text("client_addr", true));
  f.push_back(text("client_version", true));
  f.push_back(Node::Leaf("user_id", Type::ByteArray, Annotation::None, true));
  f.push_back(text("profile", true));
  f.push_back(Node::List("roles", Node::Leaf("element", Type::ByteArray)));
  f.push_back(text("operation_type", true));
  f.push_back(text("operation_name", true));
  f.push_back(text("query_hash", true));
  f.push_back(text("query_input", true));
  f.push_back(text("query_output", true));
  // These names must stay in the order of the values in shredRow's matching Int32 loop; since all
  // are of one type, a swap would go unnoticed.
  for (const char* n : {"depth", "height", "directives", "request_size", "response_size",
                        "count_total", "credit_left", "credit_left_per_minute",
                        "credit_left_per_hour", "calls_left_per_minute", "calls_left_per_hour"}) {
    f.push_back(int32(n));
  }
  f.push_back(dbl("duration"));
  f.push_back(dbl("sidecar_process_time"));
  f.push_back(dbl("server_process_time"));
  f.push_back(text("status", true));
  f.push_back(text("internal_reason", true));
  f.push_back(countMap("type_counts", Type::Int32));
  f.push_back(countMap("field_counts", Type::Int32));
  f.push_back(countMap("path_counts", Type::Int32));
  f.push_back(countMap("field_time", Type::Int64));
  f.push_back(countMap("path_time", Type::Int64));
  f.push_back(Node::Leaf("has_errors", Type::Boolean));
  // A list of maps from a text to a list of texts: three nested repeated levels, but only two leaf
  // columns, the key and the innermost element.
  f.push_back(Node::List("errors",
                         Node::Map("element", text("key"), Node::List("value", text("element")))));
  f.push_back(Node::Map("error_reasons_map", text("key"),
                        Node::List("value", Node::Leaf("element", Type::Int32))));
  f.push_back(text("internal_error"));
  f.push_back(text("internal_stack"));
  f.push_back(
      Node::List("stopwatch", Node::Map("element", text("key"), Node::Leaf("value", Type::Int64))));
  return f;
}

// A map of scalars at the top level: key and value columns.
template <typename V, typename Put>
void shredMap(const KeyValues<V>& kv, pq::ColumnWriter& key, pq::ColumnWriter& value, Put put) {
  // An empty map still needs an entry in both columns, or they would fall a row behind the others.
  // Level 0 says that nothing exists below the map itself.
  if (kv.empty()) {
    key.Empty(0);
    value.Empty(0);
    return;
  }
  // Repetition level 0 starts a new row and 1 continues the same map. For {a: 1, b: 2} the key
  // column gets a at 0 and b at 1, and the value column gets 1 at 0 and 2 at 1.
  uint8_t rep = 0;
  for (const auto& [k, v] : kv) {
    key.BytesRef(k, rep);
    put(value, v, rep);
    rep = 1;
  }
}

// Texts go in by reference: the rows outlive the file writer.
void shredRow(const QueryDataM& m, pq::FileWriter& w) {
  // Each call of next moves on by one leaf column, so it must be called once per leaf, even when
  // the field is empty.
  size_t c = 0;
  auto next = [&]() -> pq::ColumnWriter& { return w.Column(c++); };
  next().Int64(m.Id);
  next().BytesRef(m.OrgName);
  next().BytesRef(m.TraceId);
  next().Int64(m.ServiceId);
  next().BytesRef(m.ServiceName);
  next().BytesRef(m.ServiceLabel);
  next().Int64(m.ObservedAt);
  next().BytesRef(m.ClientAddr);
  next().BytesRef(m.ClientVersion);
  next().BytesRef(m.UserId);
  next().BytesRef(m.Profile);
  {
    pq::ColumnWriter& roles = next();
    // With no roles the loop below does not run, so this entry alone stands for the row.
    if (m.Roles.empty()) roles.Empty(0);
    for (size_t i = 0; i < m.Roles.size(); ++i) roles.BytesRef(m.Roles[i], i == 0 ? 0 : 1);
  }
  next().BytesRef(m.OperationType);
  next().BytesRef(m.OperationName);
  next().BytesRef(m.QueryHash);
  next().BytesRef(m.QueryInput);
  next().BytesRef(m.QueryOutput);
  for (int32_t v :
       {m.Depth, m.Height, m.Directives, m.RequestSize, m.ResponseSize, m.CountTotal, m.CreditLeft,
        m.CreditLeftPerMinute, m.CreditLeftPerHour, m.CallsLeftPerMinute, m.CallsLeftPerHour}) {
    next().Int32(v);
  }
  next().Double(m.Duration);
  next().Double(m.SidecarProcessTime);
  next().Double(m.ServerProcessTime);
  next().BytesRef(m.Status);
  next().BytesRef(m.InternalReason);
  auto putInt32 = [](pq::ColumnWriter& col, int32_t v, uint8_t rep) { col.Int32(v, rep); };
  auto putInt64 = [](pq::ColumnWriter& col, int64_t v, uint8_t rep) { col.Int64(v, rep); };
  for (const auto* kv : {&m.TypeCounts, &m.FieldCounts, &m.PathCounts}) {
    // The key column is fetched in its own statement because C++ leaves the evaluation order of
    // function arguments open; two next() calls in one argument list could swap key and value.
    pq::ColumnWriter& key = next();
    shredMap(*kv, key, next(), putInt32);
  }
  for (const auto* kv : {&m.FieldTime, &m.PathTime}) {
    pq::ColumnWriter& key = next();
    shredMap(*kv, key, next(), putInt64);
  }
  next().Bool(m.HasErrors);
  {
    // errors: list (level 1) of maps (level 2) of lists of texts (level 3).
    pq::ColumnWriter& key = next();
    pq::ColumnWriter& value = next();
    if (m.Errors.empty()) {
      key.Empty(0);
      value.Empty(0);
    }
    for (size_t i = 0; i < m.Errors.size(); ++i) {
      // The repetition level names the list that continues: 0 a new row, 1 another error, 2
      // another key in the same error, 3 another path element.
      const uint8_t rep = i == 0 ? 0 : 1;
      // The error exists but its map has no entries, hence level 1 where an empty error list has
      // level 0.
      if (m.Errors[i].empty()) {
        key.Empty(1, rep);
        value.Empty(1, rep);
      }
      for (size_t j = 0; j < m.Errors[i].size(); ++j) {
        const uint8_t kvRep = j == 0 ? rep : 2;
        const auto& [message, path] = m.Errors[i][j];
        key.BytesRef(message, kvRep);
        // The message exists while its path is empty, so the key column gets a text and the value
        // column an empty entry at level 2.
        if (path.empty()) value.Empty(2, kvRep);
        // The first path element repeats at the level of its key, later ones at 3. Errors [{m1:
        // [a, b]}, {m2: []}] give keys m1 at 0 and m2 at 1, and values a at 0, b at 3 and an empty
        // entry at 1.
        for (size_t x = 0; x < path.size(); ++x) value.BytesRef(path[x], x == 0 ? kvRep : 3);
      }
    }
  }
  {
    // error_reasons_map: map (level 1) of lists of INT32 (level 2).
    pq::ColumnWriter& key = next();
    pq::ColumnWriter& value = next();
    if (m.ErrorReasonsMap.empty()) {
      key.Empty(0);
      value.Empty(0);
    }
    for (size_t j = 0; j < m.ErrorReasonsMap.size(); ++j) {
      const uint8_t rep = j == 0 ? 0 : 1;
      const auto& [reason, codes] = m.ErrorReasonsMap[j];
      key.BytesRef(reason, rep);
      if (codes.empty()) value.Empty(1, rep);
      // For {r1: [3, 4], r2: []} the keys are r1 at 0 and r2 at 1; the values are 3 at 0, 4 at 2
      // and an empty entry at 1.
      for (size_t x = 0; x < codes.size(); ++x) value.Int32(codes[x], x == 0 ? rep : 2);
    }
  }
  next().BytesRef(m.InternalError);
  next().BytesRef(m.InternalStack);
  {
    // stopwatch: list (level 1) of maps (level 2) of INT64.
    pq::ColumnWriter& key = next();
    pq::ColumnWriter& value = next();
    if (m.Stopwatch.empty()) {
      key.Empty(0);
      value.Empty(0);
    }
    for (size_t i = 0; i < m.Stopwatch.size(); ++i) {
      const uint8_t rep = i == 0 ? 0 : 1;
      if (m.Stopwatch[i].empty()) {
        key.Empty(1, rep);
        value.Empty(1, rep);
      }
      for (size_t j = 0; j < m.Stopwatch[i].size(); ++j) {
        // Rows made by fillRow hold one entry per step, so their levels are 0 for the first step
        // and 1 for the rest; 2 arises only for a map with several entries.
        const uint8_t kvRep = j == 0 ? rep : 2;
        key.BytesRef(m.Stopwatch[i][j].first, kvRep);
        value.Int64(m.Stopwatch[i][j].second, kvRep);
      }
    }
  }
}

}  // namespace

struct ParquetWriter::Impl {
  pq::Schema schema;
  pq::WriterOptions options;
};

ParquetWriter::ParquetWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as destroying a unique_ptr to it requires.
ParquetWriter::~ParquetWriter() = default;

Result<std::shared_ptr<const ParquetWriter>> ParquetWriter::New() { return New(1); }

// The schema is built once per writer and reused for each file; a schema error is returned and no
// writer is made.
Result<std::shared_ptr<const ParquetWriter>> ParquetWriter::New(size_t encoders) {
  auto schema = pq::Schema::Make("query_data", rowFields());
  if (!schema) return schema.error();
  auto impl = std::make_unique<Impl>(Impl{std::move(*schema), {}});
  impl->options.encoders = encoders;
  return std::shared_ptr<const ParquetWriter>(new ParquetWriter(std::move(impl)));
}

// Appends one complete file to out. On failure out is cut back to its former length, so the caller
// keeps what it held before and sees no partial file.
Status ParquetWriter::Write(std::span<const QueryDataM> rows, std::string& out) const {
  const size_t start = out.size();
  // The row count belongs to this one file, so it is set on a copy and the shared options stay as
  // they were.
  pq::WriterOptions options = impl_->options;
  options.expectedRows = rows.size();
  pq::FileWriter w(impl_->schema, options, out);
  for (const auto& row : rows) {
    shredRow(row, w);
    if (Status s = w.EndRow(); !s) {
      log::Error().Err(s.error()).Msg("failed to write item");
      out.resize(start);
      return s;
    }
  }
  // The file is complete only after a successful Close, so its failure discards the output just as
  // a failed row does.
  if (Status s = w.Close(); !s) {
    log::Error().Err(s.error()).Msg("WriteStop error");
    out.resize(start);
    return s;
  }
  log::Debug().Msg("parquet Write Finished");
  return {};
}

Status ParquetWriter::WriteGzip(std::span<const QueryDataM> rows, std::string& out) const {
  std::string file;
  // The file goes into a local buffer first, so a failure up to the resize below leaves out
  // untouched.
  TARVO_TRY(Write(rows, file));
  // The whole file is at hand, so it is compressed in one call; the level is
  // the usual default (6).
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(
      libdeflate_alloc_compressor(6), libdeflate_free_compressor);
  if (!c) return Error::New("gzip: cannot start the stream");
  const size_t start = out.size();
  // The bound is the worst-case compressed size, so the output has room even for data that does
  // not shrink. With 100 bytes already in out, a bound of 1050 and a result of 300, out grows to
  // 1150 and ends at 400.
  const size_t bound = libdeflate_gzip_compress_bound(c.get(), file.size());
  out.resize(start + bound);
  const size_t n =
      libdeflate_gzip_compress(c.get(), file.data(), file.size(), out.data() + start, bound);
  // libdeflate reports failure as a size of 0; a valid gzip stream is never empty, even for empty
  // input.
  if (n == 0) {
    out.resize(start);
    return Error::New("gzip: compression failed");
  }
  out.resize(start + n);
  return {};
}

}  // namespace tarvo::sidecar::pipeline
