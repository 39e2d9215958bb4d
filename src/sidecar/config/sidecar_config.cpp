/*
 * Describes the agent's settings to the configuration loader, loads them and writes them out as
 * JSON. Each ConfigFields table ties a member to its name, default and source keys, and
 * LoadSidecarConfig fills a SidecarConfig from defaults, built-in endpoints and the environment.
 * ToJSON and AppendJSON list the members by hand, apart from the tables, so a new setting has to
 * be added in each place where it should appear.
 */
#include "sidecar/config/sidecar_config.h"

#include <nlohmann/json.hpp>

#include "libs/json/json.h"

namespace tarvo::sidecar {

using configload::Field;
using configload::MakeField;
using configload::Record;

// Both endpoints are macros that must be defined when this is compiled. They reach the
// configuration through BuiltinEndpoints.
const char* const kAgentEndpoint = TARVO_AGENT_ENDPOINT;
const char* const kStorageEndpoint = TARVO_STORAGE_ENDPOINT;

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The env names are short because SidecarConfig's entry for this record carries the
// prefix: QUERYDATABATCH_ and MAX_COUNT belong together.
const Record& QueryDataBatch::ConfigFields() {
  static const Field fields[] = {
      MakeField<&QueryDataBatch::MaxCount>("MaxCount",
                                           R"(default:"30" env:"MAX_COUNT" yaml:"MaxCount")"),
      MakeField<&QueryDataBatch::MaxTime>("MaxTime",
                                          R"(default:"30s" env:"MAX_TIME" yaml:"MaxTime")"),
  };
  static const Record record{"sidecar::QueryDataBatch", fields};
  return record;
}

// Values below 1 can be loaded; the Sidecar constructor raises them to 1 when it sizes the queue
// and counts its workers.
const Record& PostProcess::ConfigFields() {
  static const Field fields[] = {
      MakeField<&PostProcess::QueueBuffer>(
          "QueueBuffer", R"(default:"5000" env:"QUEUE_BUFFER" yaml:"QueueBuffer")"),
      MakeField<&PostProcess::WorkerCount>("WorkerCount",
                                           R"(default:"1" env:"WORKER_COUNT" yaml:"WorkerCount")"),
  };
  static const Record record{"sidecar::PostProcess", fields};
  return record;
}

// The one setting has no default tag, so it keeps its initial value unless a source supplies it.
const Record& SchemaFetchConfig::ConfigFields() {
  static const Field fields[] = {
      MakeField<&SchemaFetchConfig::IntrospectionFile>(
          "IntrospectionFile", R"(env:"INTROSPECTION_FILE" yaml:"IntrospectionFile")"),
  };
  static const Record record{"sidecar::SchemaFetchConfig", fields};
  return record;
}

// Settings without a default tag depend on the other sources; ServiceURL and StorageURL get theirs
// from BuiltinEndpoints. Nested records carry an envPrefix instead of an env name of their own.
// The default UploadChunkSize of 8388608 is 8 * 1024 * 1024, or 8 MiB. SidecarJWTSecret has "-" as
// its yaml name, the usual mark for a field that is kept out of YAML.
const Record& SidecarConfig::ConfigFields() {
  using C = SidecarConfig;
  static const Field fields[] = {
      MakeField<&C::DeploymentEnv>("DeploymentEnv", R"(env:"DEPLOYMENT_ENV" yaml:"DeploymentEnv")"),
      MakeField<&C::LogType>("LogType", R"(env:"LOG_TYPE" yaml:"LogType")"),
      MakeField<&C::SidecarEnable>("SidecarEnable",
                                   R"(default:"true" env:"ENABLE" yaml:"SidecarEnable")"),
      MakeField<&C::ListenPort>("ListenPort",
                                R"(default:"80" env:"LISTEN_PORT" yaml:"ListenPort")"),
      MakeField<&C::EgressURL>("EgressURL", R"(env:"EGRESS_URL" yaml:"EgressURL")"),
      MakeField<&C::ServiceURL>("ServiceURL", R"(env:"SERVICE_URL" yaml:"ServiceURL")"),
      MakeField<&C::StorageURL>("StorageURL", R"(env:"STORAGE_URL" yaml:"StorageURL")"),
      MakeField<&C::ServiceToken>("ServiceToken", R"(env:"SERVICE_TOKEN" yaml:"ServiceToken")"),
      MakeField<&C::GraphQLRoute>("GraphQLRoute",
                                  R"(default:"/query" env:"GRAPHQL_ROUTE" yaml:"GraphQLRoute")"),
      MakeField<&C::GraphQLPlaygroundRoute>(
          "GraphQLPlaygroundRoute",
          R"(env:"GRAPHQL_PLAYGROUND_ROUTE" yaml:"GraphQLPlaygroundRoute")"),
      MakeField<&C::PassThroughURL>("PassThroughURL",
                                    R"(env:"PASS_THROUGH_URL" yaml:"PassThroughURL")"),
      MakeField<&C::GatewayEnable>("GatewayEnable",
                                   R"(default:"false" env:"GATEWAY_ENABLE" yaml:"GatewayEnable")"),
      MakeField<&C::QueryDataBatch>("QueryDataBatch",
                                    R"(envPrefix:"QUERYDATABATCH_" yaml:"QueryDataBatch")"),
      MakeField<&C::PostProcess>("PostProcess", R"(envPrefix:"POSTPROCESS_" yaml:"PostProcess")"),
      MakeField<&C::SchemaFetch>("SchemaFetch", R"(envPrefix:"SCHEMAFETCH_" yaml:"SchemaFetch")"),
      MakeField<&C::UploadMaxTries>("UploadMaxTries",
                                    R"(default:"5" env:"UPLOAD_MAX_TRIES" yaml:"UploadMaxTries")"),
      MakeField<&C::UploadChunkSize>(
          "UploadChunkSize", R"(default:"8388608" env:"UPLOAD_CHUNK_SIZE" yaml:"UploadChunkSize")"),
      MakeField<&C::WorkersNumber>("WorkersNumber",
                                   R"(default:"10" env:"WORKERS_NUMBER" yaml:"WorkersNumber")"),
      MakeField<&C::SidecarJWTSecret>("SidecarJWTSecret", R"(env:"SIDECAR_JWT_SECRET" yaml:"-")"),
  };
  // Refers to the static table above, which therefore has to be static as well.
  static const Record record{"sidecar::SidecarConfig", fields};
  return record;
}

// Leaves out ServiceToken and SidecarJWTSecret, so neither secret shows up in the output; keep it
// that way when adding members. The doubled braces around nested records matter:
// {{"IntrospectionFile", x}} becomes an object, while {"IntrospectionFile", x} would become an
// array of two values. MaxTime is written as text.
nlohmann::json SidecarConfig::ToJSON() const {
  return nlohmann::json{
      {"DeploymentEnv", DeploymentEnv},
      {"LogType", LogType},
      {"SidecarEnable", SidecarEnable},
      {"ListenPort", ListenPort},
      {"EgressURL", EgressURL},
      {"ServiceURL", ServiceURL},
      {"StorageURL", StorageURL},
      {"GraphQLRoute", GraphQLRoute},
      {"GraphQLPlaygroundRoute", GraphQLPlaygroundRoute},
      {"PassThroughURL", PassThroughURL},
      {"GatewayEnable", GatewayEnable},
      {"QueryDataBatch",
       {{"MaxCount", QueryDataBatch.MaxCount}, {"MaxTime", QueryDataBatch.MaxTime.String()}}},
      {"PostProcess",
       {{"QueueBuffer", PostProcess.QueueBuffer}, {"WorkerCount", PostProcess.WorkerCount}}},
      {"SchemaFetch", {{"IntrospectionFile", SchemaFetch.IntrospectionFile}}},
      {"UploadMaxTries", UploadMaxTries},
      {"UploadChunkSize", UploadChunkSize},
      {"WorkersNumber", WorkersNumber},
  };
}

// Writes the same members as ToJSON, again without the two secrets, but straight into the string
// and without building a JSON tree. The keys come out in the order of the calls, whereas
// nlohmann::json sorts them by name, so the two texts can differ in order. A change to one method
// needs the same change in the other.
void SidecarConfig::AppendJSON(std::string& out) const {
  json::Writer w(out);
  w.BeginObject();
  w.Key("DeploymentEnv").String(DeploymentEnv);
  w.Key("LogType").String(LogType);
  w.Key("SidecarEnable").Bool(SidecarEnable);
  w.Key("ListenPort").String(ListenPort);
  w.Key("EgressURL").String(EgressURL);
  w.Key("ServiceURL").String(ServiceURL);
  w.Key("StorageURL").String(StorageURL);
  w.Key("GraphQLRoute").String(GraphQLRoute);
  w.Key("GraphQLPlaygroundRoute").String(GraphQLPlaygroundRoute);
  w.Key("PassThroughURL").String(PassThroughURL);
  w.Key("GatewayEnable").Bool(GatewayEnable);
  // The nested object is the value of the key just written. Its EndObject must come before the
  // next outer key, or that key would land inside the nested object.
  w.Key("QueryDataBatch").BeginObject();
  w.Key("MaxCount").Int(QueryDataBatch.MaxCount);
  w.Key("MaxTime").String(QueryDataBatch.MaxTime.String());
  w.EndObject();
  w.Key("PostProcess").BeginObject();
  w.Key("QueueBuffer").Int(PostProcess.QueueBuffer);
  w.Key("WorkerCount").Int(PostProcess.WorkerCount);
  w.EndObject();
  w.Key("SchemaFetch").BeginObject();
  w.Key("IntrospectionFile").String(SchemaFetch.IntrospectionFile);
  w.EndObject();
  w.Key("UploadMaxTries").Int(UploadMaxTries);
  w.Key("UploadChunkSize").Int(UploadChunkSize);
  w.Key("WorkersNumber").Int(WorkersNumber);
  w.EndObject();
}

// The keys must match the field names given to MakeField in SidecarConfig::ConfigFields, as the
// map knows the members by name only.
configload::ValueMap BuiltinEndpoints() {
  return {{"ServiceURL", std::string(kAgentEndpoint)},
          {"StorageURL", std::string(kStorageEndpoint)}};
}

// Passes the sources in the order defaults, built-in endpoints, environment, the last with the
// prefix "TARVO". No YAML source is among them. If loading fails, the partly filled config is
// dropped and only the error is returned.
Result<SidecarConfig> LoadSidecarConfig() {
  SidecarConfig config;
  Status s = configload::LoadSources(
      &config, {configload::DefaultSource(), configload::MapSource(BuiltinEndpoints()),
                configload::EnvSource("TARVO")});
  if (!s) return s.error();
  return config;
}

}  // namespace tarvo::sidecar
