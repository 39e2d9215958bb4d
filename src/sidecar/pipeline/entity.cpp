#include "sidecar/pipeline/entity.h"

namespace tarvo::sidecar::pipeline {

struct ParquetWriter::Impl {};

ParquetWriter::ParquetWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParquetWriter::~ParquetWriter() = default;

void QueryDataToEntity(std::span<const querydata::QueryDataInput> records, const ServiceData& sd,
                       std::vector<QueryDataM>& rows) {
  for (const auto& r : records) {
    QueryDataM m;
    m.TraceId = r.TraceId;
    m.ServiceId = sd.ServiceID;
    rows.push_back(std::move(m));
  }
}

Result<std::shared_ptr<const ParquetWriter>> ParquetWriter::New() {
  return std::shared_ptr<const ParquetWriter>(new ParquetWriter(std::make_unique<Impl>()));
}

// Placeholder bytes until the file writer lands: the row count between two magics.
Status ParquetWriter::Write(std::span<const QueryDataM> rows, std::string& out) const {
  out += "PAR1" + std::to_string(rows.size()) + "PAR1";
  return {};
}

Status ParquetWriter::WriteGzip(std::span<const QueryDataM> rows, std::string& out) const {
  return Write(rows, out);
}

}  // namespace tarvo::sidecar::pipeline
