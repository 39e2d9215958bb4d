// Query-data rows: the conversion from records, and the files the writer makes
// as two independent readers see them.
#include "sidecar/pipeline/entity.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "libs/parquetlib/readers.h"

namespace tarvo::sidecar::pipeline {
namespace {

using nlohmann::json;
using parquet::testing::ReadBack;
using parquet::testing::WriteTemp;
using querydata::QueryDataInput;

// Takes nanoseconds since 1970. Where the system clock ticks in nanoseconds, as in libstdc++, the
// cast loses nothing; a coarser tick would truncate toward zero and turn the -1 of the rounding
// test into 0.
std::chrono::system_clock::time_point at(int64_t unixNanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(unixNanos)));
}

// Filled by position, so the order of the members matters. The column test below expects 42 as the
// service id, shop as its name, acme as the organisation and blue as the label; the values differ
// so that a swap shows.
const ServiceData kService{42, 7, 99, "shop", "acme", "blue"};

// A bare record: no metrics, roles, errors or optional texts.
QueryDataInput bare() {
  QueryDataInput q;
  q.Id = "123";
  q.TraceId = "trace-1";
  // The LL suffix makes the product 64-bit, since 1797405610 * 1000000000 does not fit an int. As
  // a row this becomes 1797405610500 milliseconds.
  q.ObservedAt = at(1797405610LL * 1000000000 + 500000000);  // half a second past
  q.ClientAddr = "10.0.0.1";
  q.ClientVersion = "1.2.3";
  q.OperationName = "Q";
  return q;
}

// A record with every optional member and nested lists and maps.
QueryDataInput full() {
  QueryDataInput q = bare();
  // This is 2^53 - 1, the last of the consecutive integers that a double holds exactly.
  q.Id = "9007199254740991";
  q.TraceId = "trace-2";
  q.UserId = "user-7";
  q.Profile = "gold";
  q.Roles = std::vector<std::string>{"admin", "dev"};
  q.QueryInput = "query Q { a { b } }";
  q.QueryOutput = "query Q { a { b } }";
  q.OperationType = "QUERY";
  q.QueryHash = "0123456789abcdef0123456789abcdef01234567";
  q.Depth = 2;
  q.Height = 3;
  q.Directives = 1;
  q.RequestSize = 120;
  // A negative size, so the column has to be signed and must keep the sign through both readers.
  q.ResponseSize = -5;
  q.CountTotal = 4;
  q.Duration = 12;
  q.SidecarProcessTime = 12;
  q.Status = "PASSED";
  q.InternalReason = "NONE";
  controlplane::GQLMetric m;
  m.TypeCounts = {{"Query", 1}, {"User", 3}};
  m.FieldCounts = {{"Query.a", 1}};
  m.PathCounts = {{"query.a", 1}, {"query.a.b", 2}};
  // More than 32 bits can hold, so the time maps need 64-bit values while the count maps get by
  // with 32.
  m.FieldTime = {{"Query.a", 1500000000000LL}};
  m.PathTime = {{"query.a", 7}};
  q.Metrics = m;
  q.HasErrors = true;
  gql::Error e1;
  e1.Message = "boom";
  // Mixes field names with a list index; in the row the index becomes text, giving a, 0, b.
  e1.Path = gql::Path{std::string("a"), int64_t{0}, std::string("b")};
  gql::Error e2;
  // This error keeps its default path, which must come out as an empty list under its message, not
  // as a dropped error.
  e2.Message = "no path";
  q.Errors = gql::Errors{{e1, e2}};
  controlplane::ErrorReasonsMap erm;
  // EMPTY has no numbers: the key must survive with an empty list, which a writer of nested lists
  // can easily lose.
  erm.Map = {{"DEPTH", {1, 2}}, {"EMPTY", {}}};
  q.ErrorReasonsMap = erm;
  q.InternalError = "internal";
  q.InternalStack = "stack\nline";
  // Two steps in order. The row keeps them as a list of one-entry maps, parse first and validate
  // second.
  q.Stopwatch = querydata::Results{{{"parse", 1000}, {"validate", 2500}}};
  return q;
}

// Texts outside ASCII, empty texts and an empty id.
QueryDataInput unusual() {
  QueryDataInput q = bare();
  // An empty id is no number, so the row's id becomes 0.
  q.Id = "";
  q.TraceId = "";
  // Holds UTF-8 characters of two, three and four bytes, so a count of characters used in place of
  // a count of bytes would cut the text.
  q.OperationName = "Größe 名前 🚀";
  q.ClientAddr = "";
  // Roles, metrics, stopwatch and errors are assigned here but hold nothing, whereas bare() leaves
  // them untouched. Both forms go into the same files below.
  q.Roles = std::vector<std::string>{};
  q.Metrics = controlplane::GQLMetric{};  // present but empty
  q.Stopwatch = querydata::Results{};
  q.Errors = gql::Errors{};
  return q;
}

// The rows of records, made by copying; every case also checks that moving
// the records' contents makes the very same rows.
std::vector<QueryDataM> rowsOf(const std::vector<QueryDataInput>& records) {
  std::vector<QueryDataM> rows;
  QueryDataToEntity(records, kService, rows);
  // Moving empties its source and the parameter is const, so the move runs on a copy of the
  // records.
  std::vector<QueryDataInput> given = records;
  std::vector<QueryDataM> moved;
  MoveQueryDataToEntity(given, kService, moved);
  // A mismatch is recorded but does not stop the caller, which goes on with the copied rows.
  EXPECT_TRUE(moved == rows) << "moving the records made other rows than copying them";
  return rows;
}

// Rows come out in the order of the records, so rows[0] belongs to full() and rows[1] to bare().
// The size is asserted first because the checks then index into the vector.
TEST(QueryDataToEntity, FillsEveryColumnFromRecordAndService) {
  auto rows = rowsOf({full(), bare()});
  ASSERT_EQ(rows.size(), 2u);
  const QueryDataM& m = rows[0];
  EXPECT_EQ(m.Id, 9007199254740991);
  EXPECT_EQ(m.OrgName, "acme");
  EXPECT_EQ(m.ServiceId, 42);
  EXPECT_EQ(m.ServiceName, "shop");
  EXPECT_EQ(m.ServiceLabel, "blue");
  EXPECT_EQ(m.ObservedAt, 1797405610500);
  EXPECT_EQ(m.UserId, "user-7");
  EXPECT_EQ(m.Roles, (std::vector<std::string>{"admin", "dev"}));
  EXPECT_EQ(m.TypeCounts, (KeyValues<int32_t>{{"Query", 1}, {"User", 3}}));
  EXPECT_EQ(m.FieldTime, (KeyValues<int64_t>{{"Query.a", 1500000000000LL}}));
  using Paths = std::vector<KeyValues<std::vector<std::string>>>;
  // Each error becomes a map of its own, from message to path, inside a list. One shared map would
  // merge two errors with the same message and lose their order.
  EXPECT_EQ(m.Errors, (Paths{{{"boom", {"a", "0", "b"}}}, {{"no path", {}}}}));
  EXPECT_EQ(m.ErrorReasonsMap, (KeyValues<std::vector<int32_t>>{{"DEPTH", {1, 2}}, {"EMPTY", {}}}));
  EXPECT_EQ(m.Stopwatch,
            (std::vector<KeyValues<int64_t>>{{{"parse", 1000}}, {{"validate", 2500}}}));
  EXPECT_EQ(m.InternalStack, "stack\nline");
  // Absent optional members become empty texts and empty collections.
  const QueryDataM& b = rows[1];
  EXPECT_EQ(b.UserId, "");
  EXPECT_EQ(b.Profile, "");
  EXPECT_TRUE(b.Roles.empty());
  EXPECT_TRUE(b.TypeCounts.empty());
  EXPECT_TRUE(b.Errors.empty());
  EXPECT_TRUE(b.Stopwatch.empty());
  // These two texts are the exception to the rule above: when the record does not set them, the
  // row says unknown, in lower case for the query and in upper case for the operation type.
  EXPECT_EQ(b.QueryInput, "unknown");
  EXPECT_EQ(b.OperationType, "UNKNOWN");
}

// The whole text has to be one decimal number that fits 64 bits, with at most one sign; anything
// else gives 0, not an error or a partial value.
TEST(QueryDataToEntity, IdIsDecimalOrZero) {
  struct Case {
    std::string id;
    int64_t want;
  };
  // 12abc gives 0, not 12, and one past INT64_MAX gives 0, not the clamped maximum. Neither usual
  // parser gives this table alone: std::from_chars refuses the plus sign of +7, while strtoll
  // skips the space of " 1".
  const Case cases[] = {
      {"123", 123},
      {"", 0},
      {"abc", 0},
      {"12abc", 0},
      {"-5", -5},
      {"+7", 7},
      {" 1", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"0x10", 0},
      {"++1", 0},
  };
  for (const auto& c : cases) {
    QueryDataInput q = bare();
    q.Id = c.id;
    // Goes through rowsOf, so the moving conversion is held to the same table. The id is printed
    // because the loop would otherwise not tell which case failed.
    EXPECT_EQ(rowsOf({q})[0].Id, c.want) << c.id;
  }
}

// Rounding goes toward the past, not toward zero, which differs only for times before 1970.
TEST(QueryDataToEntity, ObservedAtRoundsDownToTheMillisecond) {
  struct Case {
    int64_t nanos;
    int64_t wantMillis;
  };
  // In the second case 999999 ns is one short of a millisecond and is dropped, leaving
  // 1797405610000. For -1 ns a plain division by 1000000 would give 0, where rounding down gives
  // -1.
  const Case cases[] = {
      {1797405610LL * 1000000000 + 500000000, 1797405610500},
      {1797405610LL * 1000000000 + 999999, 1797405610000},
      {-1, -1},  // just before 1970 belongs to the millisecond before
      {0, 0},
  };
  for (const auto& c : cases) {
    QueryDataInput q = bare();
    q.ObservedAt = at(c.nanos);
    EXPECT_EQ(rowsOf({q})[0].ObservedAt, c.wantMillis) << c.nanos;
  }
}

// Unpacks exactly one gzip stream. It reports problems as test failures and still returns what it
// has unpacked, so the caller's comparison runs too.
std::string gunzip(const std::string& in) {
  z_stream z;
  // zlib reads the allocator pointers and the input fields during inflateInit2; zeros choose its
  // default allocator and mean no input yet.
  std::memset(&z, 0, sizeof z);
  // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only, so a bare zlib
  // stream would fail.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  // next_in is a pointer to non-const data unless ZLIB_CONST is defined; inflate does not write
  // through it, so the cast leaves the input unchanged.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Z_OK means there may be more to do. A complete stream leaves the loop with Z_STREAM_END; a
  // truncated one runs out of input, gets Z_BUF_ERROR and fails the check below.
  while (rc == Z_OK) {
    char buf[65536];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this round produced; the last
    // round seldom fills the buffer.
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  // inflate stops at the end of the first stream, so a second gzip member or stray bytes would
  // still be counted here. This is what proves there is one stream.
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&z);
  return out;
}

TEST(ParquetWriter, GzipIsOneStreamAroundTheFile) {
  auto w = ParquetWriter::New();
  ASSERT_TRUE(w) << w.error().Text();
  auto rows = rowsOf({full(), bare()});
  // The text already in the output shows that WriteGzip appends and does not clear it first.
  std::string plain, zipped = "prefix";
  ASSERT_TRUE((*w)->Write(rows, plain));
  ASSERT_TRUE((*w)->WriteGzip(rows, zipped));
  ASSERT_EQ(zipped.substr(0, 6), "prefix");
  // Compares byte for byte, so writing the same rows twice must also give identical files.
  EXPECT_EQ(gunzip(zipped.substr(6)), plain);
  // A Parquet file starts and ends with this four-byte mark.
  EXPECT_EQ(plain.substr(0, 4), "PAR1");
  EXPECT_EQ(plain.substr(plain.size() - 4), "PAR1");
}

// How both readers show a row: 64-bit numbers exact, maps as objects, lists
// as arrays; observed_at is checked on its own (each reader shows it its way).
json expected(const QueryDataM& m) {
  // Turns a list of key and value pairs into a JSON object. The order of the pairs is lost and a
  // repeated key would keep its last value, so order is checked in the conversion test, not here.
  auto obj = [](const auto& kv) {
    json o = json::object();
    for (const auto& [k, v] : kv) o[k] = v;
    return o;
  };
  json errors = json::array();
  for (const auto& e : m.Errors) errors.push_back(obj(e));
  json stopwatch = json::array();
  for (const auto& s : m.Stopwatch) stopwatch.push_back(obj(s));
  // The whole object is compared, so a column missing here, or one too many, fails just as a wrong
  // value does. Numbers compare by value, so an integer here equals the same number read as a
  // double.
  return json{{"id", m.Id},
              {"org_name", m.OrgName},
              {"trace_id", m.TraceId},
              {"service_id", m.ServiceId},
              {"service_name", m.ServiceName},
              {"service_label", m.ServiceLabel},
              {"client_addr", m.ClientAddr},
              {"client_version", m.ClientVersion},
              {"user_id", m.UserId},
              {"profile", m.Profile},
              {"roles", m.Roles},
              {"operation_type", m.OperationType},
              {"operation_name", m.OperationName},
              {"query_hash", m.QueryHash},
              {"query_input", m.QueryInput},
              {"query_output", m.QueryOutput},
              {"depth", m.Depth},
              {"height", m.Height},
              {"directives", m.Directives},
              {"request_size", m.RequestSize},
              {"response_size", m.ResponseSize},
              {"count_total", m.CountTotal},
              {"credit_left", m.CreditLeft},
              {"credit_left_per_minute", m.CreditLeftPerMinute},
              {"credit_left_per_hour", m.CreditLeftPerHour},
              {"calls_left_per_minute", m.CallsLeftPerMinute},
              {"calls_left_per_hour", m.CallsLeftPerHour},
              {"duration", m.Duration},
              {"sidecar_process_time", m.SidecarProcessTime},
              {"server_process_time", m.ServerProcessTime},
              {"status", m.Status},
              {"internal_reason", m.InternalReason},
              {"type_counts", obj(m.TypeCounts)},
              {"field_counts", obj(m.FieldCounts)},
              {"path_counts", obj(m.PathCounts)},
              {"field_time", obj(m.FieldTime)},
              {"path_time", obj(m.PathTime)},
              {"has_errors", m.HasErrors},
              {"errors", errors},
              {"error_reasons_map", obj(m.ErrorReasonsMap)},
              {"internal_error", m.InternalError},
              {"internal_stack", m.InternalStack},
              {"stopwatch", stopwatch}};
}

// Every row as both readers read it, with observed_at in milliseconds.
void expectRows(const json& got, const std::vector<QueryDataM>& rows) {
  // The reader tool can fail as a whole or for one reader, so three places are checked. ASSERT
  // returns from this helper alone; the calling test continues.
  ASSERT_FALSE(got.contains("error")) << got.dump();
  ASSERT_FALSE(got["duckdb"].contains("error")) << got["duckdb"].dump();
  ASSERT_FALSE(got["wasm"].contains("error")) << got["wasm"].dump();
  const json& duck = got["duckdb"]["rows"];
  const json& wasm = got["wasm"]["rows"];
  ASSERT_EQ(duck.size(), rows.size());
  ASSERT_EQ(wasm.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    json want = expected(rows[i]);
    // The two readers shape their rows differently: duckdb wraps the columns in "row" with
    // observed_at_ms beside it, while the wasm rows are the columns themselves.
    json d = duck[i]["row"];
    EXPECT_EQ(duck[i]["observed_at_ms"], rows[i].ObservedAt) << "duckdb row " << i;
    // Taken out after its own check because expected() has no such column and the objects must
    // match in full.
    d.erase("observed_at");
    json w = wasm[i];
    EXPECT_EQ(w["observed_at"], rows[i].ObservedAt) << "wasm row " << i;
    w.erase("observed_at");
    EXPECT_EQ(d, want) << "duckdb row " << i;
    EXPECT_EQ(w, want) << "wasm row " << i;
  }
}

// Each column's type as each reader reports it.
const json kDuckTypes = json::parse(R"j({
  "id": "BIGINT", "org_name": "VARCHAR", "trace_id": "VARCHAR", "service_id": "BIGINT",
  "service_name": "VARCHAR", "service_label": "VARCHAR",
  "observed_at": "TIMESTAMP WITH TIME ZONE", "client_addr": "VARCHAR",
  "client_version": "VARCHAR", "user_id": "BLOB", "profile": "VARCHAR", "roles": "BLOB[]",
  "operation_type": "VARCHAR", "operation_name": "VARCHAR", "query_hash": "VARCHAR",
  "query_input": "VARCHAR", "query_output": "VARCHAR", "depth": "INTEGER", "height": "INTEGER",
  "directives": "INTEGER", "request_size": "INTEGER", "response_size": "INTEGER",
  "count_total": "INTEGER", "credit_left": "INTEGER", "credit_left_per_minute": "INTEGER",
  "credit_left_per_hour": "INTEGER", "calls_left_per_minute": "INTEGER",
  "calls_left_per_hour": "INTEGER", "duration": "DOUBLE", "sidecar_process_time": "DOUBLE",
  "server_process_time": "DOUBLE", "status": "VARCHAR", "internal_reason": "VARCHAR",
  "type_counts": "MAP(VARCHAR, INTEGER)", "field_counts": "MAP(VARCHAR, INTEGER)",
  "path_counts": "MAP(VARCHAR, INTEGER)", "field_time": "MAP(VARCHAR, BIGINT)",
  "path_time": "MAP(VARCHAR, BIGINT)", "has_errors": "BOOLEAN",
  "errors": "MAP(VARCHAR, VARCHAR[])[]", "error_reasons_map": "MAP(VARCHAR, INTEGER[])",
  "internal_error": "VARCHAR", "internal_stack": "VARCHAR", "stopwatch": "MAP(VARCHAR, BIGINT)[]"
})j");

// user_id and roles are binary here, unlike the other texts, because their columns carry no UTF8
// annotation. JSON objects compare without regard to order, so column order is left to the schema
// test. The text is parsed before main, where a syntax error would end the program.
const json kWasmTypes = json::parse(R"j({
  "id": "Int64", "org_name": "Utf8", "trace_id": "Utf8", "service_id": "Int64",
  "service_name": "Utf8", "service_label": "Utf8", "observed_at": "Timestamp<MILLISECOND, UTC>",
  "client_addr": "Utf8", "client_version": "Utf8", "user_id": "Binary", "profile": "Utf8",
  "roles": "List<Binary>", "operation_type": "Utf8", "operation_name": "Utf8",
  "query_hash": "Utf8", "query_input": "Utf8", "query_output": "Utf8", "depth": "Int32",
  "height": "Int32", "directives": "Int32", "request_size": "Int32", "response_size": "Int32",
  "count_total": "Int32", "credit_left": "Int32", "credit_left_per_minute": "Int32",
  "credit_left_per_hour": "Int32", "calls_left_per_minute": "Int32",
  "calls_left_per_hour": "Int32", "duration": "Float64", "sidecar_process_time": "Float64",
  "server_process_time": "Float64", "status": "Utf8", "internal_reason": "Utf8",
  "type_counts": "Map<{key:Utf8, value:Int32}>", "field_counts": "Map<{key:Utf8, value:Int32}>",
  "path_counts": "Map<{key:Utf8, value:Int32}>", "field_time": "Map<{key:Utf8, value:Int64}>",
  "path_time": "Map<{key:Utf8, value:Int64}>", "has_errors": "Bool",
  "errors": "List<Map<{key:Utf8, value:List<Utf8>}>>",
  "error_reasons_map": "Map<{key:Utf8, value:List<Int32>}>", "internal_error": "Utf8",
  "internal_stack": "Utf8", "stopwatch": "List<Map<{key:Utf8, value:Int64}>>"
})j");

// The file's schema as parquet_schema() lists it: name, physical type,
// repetition, converted type, logical type; groups have no physical type.
struct SchemaRow {
  const char* name;
  // Empty for groups; orNull turns the reader's null into the same empty text.
  const char* type;
  const char* repetition;
  // Empty where the column has no annotation, as for the plain INT32 counters and for user_id.
  const char* converted;
  const char* logical;
};

// A value that is neither null nor a string makes get throw, which fails the test.
std::string orNull(const json& v) { return v.is_null() ? "" : v.get<std::string>(); }

class ParquetFile : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_REQUIRE_READERS();
    auto w = ParquetWriter::New();
    ASSERT_TRUE(w) << w.error().Text();
    // Shares ownership, so the writer outlives the local result. SetUp runs before each test, so
    // no writer is carried from one test to the next.
    writer_ = *w;
  }
  // The gzip flag selects the writing method and also tells ReadBack to unpack; the two must
  // agree, since the readers expect plain Parquet.
  json writeAndRead(const std::vector<QueryDataM>& rows, const char* name, bool gzip = false) {
    std::string out;
    Status s = gzip ? writer_->WriteGzip(rows, out) : writer_->Write(rows, out);
    // ASSERT cannot be used in a function that returns a value, so a failed write is recorded and
    // reading still goes ahead.
    EXPECT_TRUE(s) << s.error().Text();
    return ReadBack(WriteTemp(name, out), gzip);
  }
  std::shared_ptr<const ParquetWriter> writer_;
};

TEST_F(ParquetFile, BothReadersSeeEveryColumnWithItsType) {
  // The three records put filled, untouched and assigned-but-empty collections next to each other
  // in one file, where a wrong nesting level would shift values into a neighbouring row.
  const auto rows = rowsOf({full(), bare(), unusual()});
  const json got = writeAndRead(rows, "records.parquet");
  expectRows(got, rows);
  EXPECT_EQ(got["duckdb"]["types"], kDuckTypes);
  EXPECT_EQ(got["wasm"]["types"], kWasmTypes);
  EXPECT_EQ(got["duckdb"]["file"]["format_version"], 1);
  EXPECT_EQ(got["duckdb"]["file"]["num_row_groups"], 1);
  // Half a second after a whole second.
  EXPECT_EQ(rows[0].ObservedAt % 1000, 500);
  // 1797405610 seconds are 20803 whole days and 26410 seconds, which is 07:20:10; the other 500 ms
  // show as .5. The text also relies on the reader printing in UTC.
  EXPECT_EQ(got["duckdb"]["rows"][0]["row"]["observed_at"], "2026-12-16 07:20:10.5+00");
}

TEST_F(ParquetFile, SchemaCarriesPhysicalConvertedAndLogicalTypes) {
  // One bare record is enough: its lists and maps are empty, yet their groups must still appear in
  // the schema.
  const json got = writeAndRead(rowsOf({bare()}), "schema.parquet");
  ASSERT_FALSE(got["duckdb"].contains("error")) << got["duckdb"].dump();
  const char* str = "StringType()";
  const char* i64 = "IntType(bitWidth=@, isSigned=1)";  // 64 printed as a character
  // Listed depth first, each group followed by its children, as in roles, list, element. Apart
  // from the root, entries are REQUIRED or REPEATED and never optional, so a missing value has to
  // be written as an empty one, not as null.
  const SchemaRow want[] = {
      {"query_data", "", "", "", ""},
      {"id", "INT64", "REQUIRED", "INT_64", i64},
      {"org_name", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"trace_id", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"service_id", "INT64", "REQUIRED", "INT_64", i64},
      {"service_name", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"service_label", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"observed_at", "INT64", "REQUIRED", "TIMESTAMP_MILLIS",
       "TimestampType(isAdjustedToUTC=1, unit=TimeUnit(MILLIS=MilliSeconds(), MICROS=<null>, "
       "NANOS=<null>))"},
      {"client_addr", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"client_version", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"user_id", "BYTE_ARRAY", "REQUIRED", "", ""},
      {"profile", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"roles", "", "REQUIRED", "LIST", "ListType()"},
      {"list", "", "REPEATED", "", ""},
      {"element", "BYTE_ARRAY", "REQUIRED", "", ""},
      {"operation_type", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"operation_name", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"query_hash", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"query_input", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"query_output", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"depth", "INT32", "REQUIRED", "", ""},
      {"height", "INT32", "REQUIRED", "", ""},
      {"directives", "INT32", "REQUIRED", "", ""},
      {"request_size", "INT32", "REQUIRED", "", ""},
      {"response_size", "INT32", "REQUIRED", "", ""},
      {"count_total", "INT32", "REQUIRED", "", ""},
      {"credit_left", "INT32", "REQUIRED", "", ""},
      {"credit_left_per_minute", "INT32", "REQUIRED", "", ""},
      {"credit_left_per_hour", "INT32", "REQUIRED", "", ""},
      {"calls_left_per_minute", "INT32", "REQUIRED", "", ""},
      {"calls_left_per_hour", "INT32", "REQUIRED", "", ""},
      {"duration", "DOUBLE", "REQUIRED", "", ""},
      {"sidecar_process_time", "DOUBLE", "REQUIRED", "", ""},
      {"server_process_time", "DOUBLE", "REQUIRED", "", ""},
      {"status", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"internal_reason", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"type_counts", "", "REQUIRED", "MAP", "MapType()"},
      {"key_value", "", "REPEATED", "", ""},
      {"key", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"value", "INT32", "REQUIRED", "", ""},
      {"field_counts", "", "REQUIRED", "MAP", "MapType()"},
      {"key_value", "", "REPEATED", "", ""},
      {"key", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"value", "INT32", "REQUIRED", "", ""},
      {"path_counts", "", "REQUIRED", "MAP", "MapType()"},
      {"key_value", "", "REPEATED", "", ""},
      {"key", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"value", "INT32", "REQUIRED", "", ""},
      {"field_time", "", "REQUIRED", "MAP", "MapType()"},
      {"key_value", "", "REPEATED", "", ""},
      {"key", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"value", "INT64", "REQUIRED", "", ""},
      {"path_time", "", "REQUIRED", "MAP", "MapType()"},
      {"key_value", "", "REPEATED", "", ""},
      {"key", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"value", "INT64", "REQUIRED", "", ""},
      {"has_errors", "BOOLEAN", "REQUIRED", "", ""},
      {"errors", "", "REQUIRED", "LIST", "ListType()"},
      {"list", "", "REPEATED", "", ""},
      {"element", "", "REQUIRED", "MAP", "MapType()"},
      {"key_value", "", "REPEATED", "", ""},
      {"key", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"value", "", "REQUIRED", "LIST", "ListType()"},
      {"list", "", "REPEATED", "", ""},
      {"element", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"error_reasons_map", "", "REQUIRED", "MAP", "MapType()"},
      {"key_value", "", "REPEATED", "", ""},
      {"key", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"value", "", "REQUIRED", "LIST", "ListType()"},
      {"list", "", "REPEATED", "", ""},
      {"element", "INT32", "REQUIRED", "", ""},
      {"internal_error", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"internal_stack", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"stopwatch", "", "REQUIRED", "LIST", "ListType()"},
      {"list", "", "REPEATED", "", ""},
      {"element", "", "REQUIRED", "MAP", "MapType()"},
      {"key_value", "", "REPEATED", "", ""},
      {"key", "BYTE_ARRAY", "REQUIRED", "UTF8", str},
      {"value", "INT64", "REQUIRED", "", ""},
  };
  const json& schema = got["duckdb"]["schema"];
  // Must hold before the loop, which pairs the entries by position. Names cannot serve as keys,
  // since list, key and value occur many times; the trace adds the index for the same reason.
  ASSERT_EQ(schema.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const json& r = schema[i];
    SCOPED_TRACE(std::to_string(i) + " " + want[i].name);
    EXPECT_EQ(orNull(r["name"]), want[i].name);
    EXPECT_EQ(orNull(r["type"]), want[i].type);
    EXPECT_EQ(orNull(r["repetition_type"]), want[i].repetition);
    EXPECT_EQ(orNull(r["converted_type"]), want[i].converted);
    EXPECT_EQ(orNull(r["logical_type"]), want[i].logical);
  }
}

TEST_F(ParquetFile, LargeBatchUsesDictionariesWhereTheTableSays) {
  std::vector<QueryDataInput> records;
  for (int i = 0; i < 5000; ++i) {
    // Every third row is full, 1667 of 5000, so filled and empty collections alternate through the
    // whole batch.
    QueryDataInput q = i % 3 == 0 ? full() : bare();
    q.Id = std::to_string(1000000 + i);
    q.TraceId = "trace-" + std::to_string(i);
    // Seven operation names and eleven addresses repeat across the batch, which suits a
    // dictionary, while ids and trace ids differ in each row.
    q.OperationName = "Op" + std::to_string(i % 7);
    q.QueryInput = "query Op" + std::to_string(i % 7) + " { user(id: 1) { name email } }";
    q.ClientAddr = "10.0.0." + std::to_string(i % 11);
    // Rows are one millisecond apart. The product is computed in 64 bits because 4999 * 1000000 is
    // beyond an int.
    q.ObservedAt = at(1797405610LL * 1000000000 + int64_t{i} * 1000000);
    records.push_back(std::move(q));
  }
  const auto rows = rowsOf(records);
  const json got = writeAndRead(rows, "batch.parquet");
  expectRows(got, rows);
  // The choice follows the column, not the data: org_name is the same in each row and still has to
  // be written without a dictionary.
  const std::set<std::string> dictionary = {
      "service_name", "service_label",  "client_addr",    "client_version", "user_id",
      "profile",      "operation_type", "operation_name", "query_hash",     "query_input",
      "query_output", "status",         "internal_reason"};
  size_t columns = 0;
  for (const auto& c : got["duckdb"]["metadata"]) {
    // Nested leaves are listed under their full path, so they match no name in the set and must
    // have no dictionary.
    const std::string path = c["path_in_schema"];
    SCOPED_TRACE(path);
    EXPECT_EQ(c["compression"], "SNAPPY");
    const std::string enc = c["encodings"];
    if (dictionary.count(path)) {
      EXPECT_NE(enc.find("PLAIN_DICTIONARY"), std::string::npos) << enc;
      EXPECT_FALSE(c["dictionary_page_offset"].is_null());
    } else {
      // The shorter word is searched on purpose: it matches both PLAIN_DICTIONARY and
      // RLE_DICTIONARY.
      EXPECT_EQ(enc.find("DICTIONARY"), std::string::npos) << enc;
      EXPECT_TRUE(c["dictionary_page_offset"].is_null());
    }
    ++columns;
  }
  // One entry per leaf column: 36 columns have a single leaf, roles among them, and the eight
  // built on maps have two each, 36 + 16 = 52. A second row group would double the count, so this
  // also shows that 5000 rows stay in one.
  EXPECT_EQ(columns, 52u);
}

TEST_F(ParquetFile, TextLongerThanAPageAndGzipForm) {
  QueryDataInput q = full();
  // Cleared first because the loop runs until the text itself reaches 40000 bytes; the numbered
  // words keep it from being one repeated pattern.
  q.QueryInput.clear();
  for (int i = 0; q.QueryInput.size() < 40000; ++i)
    q.QueryInput += "field" + std::to_string(i) + " ";
  // The opposite kind of text, a single repeated byte. It also lands in a column without a
  // dictionary, while query_input has one, so both ways of writing meet a long value.
  q.InternalStack = std::string(20000, 'x');
  // The long record comes twice with an unusual one between, so long values follow short ones and
  // the same long query text occurs again in its dictionary column.
  const auto rows = rowsOf({bare(), q, unusual(), q});
  expectRows(writeAndRead(rows, "long.parquet.gz", true), rows);
}

}  // namespace
}  // namespace tarvo::sidecar::pipeline
