// tarvo querydata encode: query-data records (one JSON record per line, the
// form `tarvo check` prints under "record") into the Parquet file the
// pipeline uploads for a batch, optionally gzip-compressed as uploaded.
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "command.h"
#include "libs/jwtlib/jwtlib.h"
#include "sidecar/pipeline/entity.h"
#include "sidecar/querydata/querydata.h"

namespace tarvo::cli {
namespace {

// Limits on the records file: the longest line and the deepest nesting of a
// record (its own structure is five levels; the rest is room for error
// extensions).
constexpr size_t kMaxLine = 16 << 20;
constexpr size_t kMaxDepth = 128;

int runQueryData(const Args& args);

const Command kQueryData{
    "querydata",
    "encode query-data records (JSON lines) into the Parquet file the agent uploads",
    "tarvo querydata encode [--gzip] [--service-id N] [--org-id N] "
    "[--name ORG/SERVICE[/LABEL]] RECORDS.jsonl OUT   (RECORDS \"-\" reads standard input)",
    runQueryData,
};

bool parseInt64(const std::string& s, int64_t& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be the number: "12x" stops before its end and fails, and a value beyond 64
  // bits sets ec. from_chars takes a minus sign but no leading space or plus.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

int runQueryData(const Args& args) {
  if (args.empty() || args[0] != "encode") return UsageError(kQueryData, "missing \"encode\"");
  bool gzip = false;
  jwtlib::CustomClaims claims;
  std::vector<std::string> paths;
  // Starts at 1 because args[0] is the word "encode" checked above.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following argument as the value and moves i onto it, so the loop does not see it
    // again; false means the arguments ran out.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--gzip") {
      gzip = true;
    } else if (a == "--service-id" || a == "--org-id") {
      int64_t n = 0;
      if (!value(v) || !parseInt64(v, n)) return UsageError(kQueryData, a + " wants an integer");
      (a == "--service-id" ? claims.UserID : claims.OrgID) = n;
    } else if (a == "--name") {
      if (!value(claims.UserName)) return UsageError(kQueryData, "--name wants a value");
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError(kQueryData, "unknown flag " + a);
    } else {
      paths.push_back(a);
    }
  }
  if (paths.size() != 2) return UsageError(kQueryData, "want RECORDS.jsonl and OUT");
  const std::string& in = paths[0];
  const std::string& outPath = paths[1];

  const std::string text = ReadInput(in);
  // A single label store serves every record. Being declared before records, it is also destroyed
  // after them.
  sidecar::querydata::LabelStore labels;
  std::vector<sidecar::querydata::QueryDataInput> records;
  size_t lineNo = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline runs to the end of the text. For "a\nb" the lines are [0,1)
    // and [2,3), and pos then becomes 4 and ends the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    ++lineNo;
    // Blank lines are skipped after being counted, so lineNo in messages matches the file. "\r" is
    // in the set so that blank lines with CRLF endings are skipped too.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    // A line of exactly 16777216 bytes still passes.
    if (line.size() > kMaxLine) {
      std::cerr << "tarvo querydata: " << in << ":" << lineNo << ": line longer than " << kMaxLine
                << " bytes\n";
      return 1;
    }
    auto r = sidecar::querydata::DecodeQueryDataJSON(line, labels, kMaxDepth);
    // The first bad record ends the run, and since OUT is not opened until everything is encoded,
    // an existing file there stays as it was.
    if (!r) {
      std::cerr << "tarvo querydata: " << in << ":" << lineNo << ": " << r.error().Text() << "\n";
      return 1;
    }
    records.push_back(std::move(*r));
  }

  std::vector<sidecar::pipeline::QueryDataM> rows;
  sidecar::pipeline::QueryDataToEntity(records,
                                       sidecar::pipeline::ServiceDataFromTokenClaims(claims), rows);
  auto writer = sidecar::pipeline::ParquetWriter::New();
  if (!writer) {
    std::cerr << "tarvo querydata: " << writer.error().Text() << "\n";
    return 1;
  }
  std::string file;
  // Both calls fill file in memory, and --gzip only selects which one runs.
  Status s = gzip ? (*writer)->WriteGzip(rows, file) : (*writer)->Write(rows, file);
  if (!s) {
    std::cerr << "tarvo querydata: " << s.error().Text() << "\n";
    return 1;
  }
  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  out.close();
  // The stream keeps a failure from opening, writing or closing, so one test after close covers
  // all three; testing before it could miss data that failed to flush.
  if (!out) {
    std::cerr << "tarvo querydata: write " << outPath << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

TARVO_COMMAND(kQueryData);

}  // namespace tarvo::cli
