/*
 * Builds a Schema in a chain of steps, each fed by the one before: parse the text, add the schema
 * definition and standard scalars, print the result, parse that print into the agent's own
 * document, then generate the introspection answer and the hash. Both models thus describe the
 * same completed schema. Introspection data takes the same road, being printed to SDL first. The
 * first step that fails returns its error and no Schema.
 */
#include "gql/schema/schema_builder/builder.h"

#include <utility>
#include <vector>

#include "gql/schema/schema_hash/hash.h"
#include "gql/schema/schema_parser/parser.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/printer/printer.h"
#include "gql/toolkit/report.h"
#include "libs/log/log.h"

namespace tarvo::schema {
namespace {

namespace ast = gql::ast;

// Extensions do not count: a text with only `extend schema` still needs a definition to be added.
bool hasSchemaDefinition(const ast::Document& def) {
  for (const ast::Node& n : def.rootNodes) {
    if (n.kind == ast::NodeKind::SchemaDefinition && !def.schemaDefinitions[n.ref].extension) {
      return true;
    }
  }
  return false;
}

// Adds a schema definition naming Query, Mutation and Subscription as the
// root types, for those that exist.
Status ensureSchemaDefinition(ast::Document& def) {
  if (hasSchemaDefinition(def)) return {};
  static constexpr std::pair<std::string_view, ast::OperationType> kRoots[] = {
      {"Query", ast::OperationType::Query},
      {"Mutation", ast::OperationType::Mutation},
      {"Subscription", ast::OperationType::Subscription},
  };
  std::vector<ast::Ref> operations;
  for (const auto& [name, op] : kRoots) {
    ast::Node n = def.FirstByName(name);
    // Root types are optional one by one: with Query and Mutation alone, two operations are added.
    if (n.kind != ast::NodeKind::TypeDefinition) continue;
    ast::RootOperationTypeDefinition r;
    r.operationType = op;
    r.namedType = def.NodeName(n);
    operations.push_back(def.Add(def.rootOperationTypes, r));
  }
  // Reached when the text has neither a schema definition nor a type under one of the three
  // default names.
  if (operations.empty()) return Error::New("schema definition is not found");
  ast::SchemaDefinition sd;
  sd.rootOperationTypes = def.MakeList(operations);
  ast::Ref ref = def.Add(def.schemaDefinitions, sd);
  def.InsertRootNode(0, ast::Node{ast::NodeKind::SchemaDefinition, ref});
  return {};
}

// Checks each name separately, so a text that declares `scalar ID` itself does not get a second
// one.
void addDefaultScalars(ast::Document& def) {
  for (std::string_view name : {"String", "Int", "Float", "Boolean", "ID"}) {
    ast::Node n = def.FirstByName(name);
    if (n.kind == ast::NodeKind::TypeDefinition &&
        def.typeDefinitions[n.ref].kind == ast::TypeDefinitionKind::Scalar) {
      continue;
    }
    ast::TypeDefinition td;
    td.kind = ast::TypeDefinitionKind::Scalar;
    td.name = def.Intern(name);
    ast::Ref ref = def.Add(def.typeDefinitions, td);
    def.AddRootNode(ast::Node{ast::NodeKind::TypeDefinition, ref});
  }
}

}  // namespace

std::string Marshal(const IntrospectionResponse& response) {
  // Stands in for null Data, so the encoder has an object to read.
  static const gql::introspection::Data kEmpty;
  return gql::introspection::EncodeResponse(response.Data ? *response.Data : kEmpty);
}

Result<Schema> BuildSchemaFromString(std::string_view text) {
  Schema s;
  // Def is parsed from this copy, since the caller's `text` may be gone while the Schema is in
  // use.
  auto source = std::make_shared<std::string>(text);
  s.DefText = source;

  gql::Report report;
  if (!gql::ParseDocument(*source, s.Def, report)) return Error::New(report.Text());
  TARVO_TRY(ensureSchemaDefinition(s.Def));
  addDefaultScalars(s.Def);

  // Must follow both additions, or the agent's document and the hash would lack them.
  s.Str = gql::Print(s.Def, gql::PrintOptions{.omitDescriptions = true});

  const Source own{"schema", s.Str};
  if (auto err = Parse(own, s.Doc)) return err->ToError();

  report.Reset();
  s.IntrospectionDoc = gql::introspection::Generate(s.Def, report);
  if (report.HasErrors()) return Error::Wrap("generate", Error::New(report.Text()));
  s.IntrospectionStr = Marshal(IntrospectionResponse{&s.IntrospectionDoc});

  // Taken from Doc, so layout and descriptions in the text do not change it.
  s.Hash = HashSchemaDoc(&s.Doc);
  s.Source = kSchemaSourceBuilt;
  return s;
}

Result<Schema> BuildSchemaFromIntrospection(const gql::introspection::Data* data) {
  if (data == nullptr) {
    log::Warn().Msg("no introspection doc");
    return Error::New("introspection is disabled");
  }
  ast::Document doc;
  if (Status st = gql::introspection::ToDocument(*data, doc); !st) {
    log::Error().Err(st.error()).Msg("fetchAndMaybeUpdateSchema : parse schema error");
    return st.error();
  }
  std::string text =
      gql::Print(doc, gql::PrintOptions{.omitDescriptions = true, .spacesAfterSeparators = true});
  return BuildSchemaFromString(text);
}

}  // namespace tarvo::schema
