// JSON writing compatible with the standard encoding the control plane and
// clients expect: compact output, object keys sorted bytewise (nlohmann's
// std::map objects already are), '<' '>' '&' written as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, invalid UTF-8 written as \ufffd, floats in the
// shortest form that reads back exactly.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::json {

// Appends the escaped content of s, without the surrounding quotes.
void AppendEscaped(std::string& out, std::string_view s);
// Appends s as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// Floats: plain decimal for magnitudes in [1e-6, 1e21), else exponent form
// (1e+21, 1e-7). NaN and infinities have no JSON form and are written as null.
void AppendDouble(std::string& out, double v);

// Compact encoding of a DOM value.
void Marshal(std::string& out, const nlohmann::json& v);
std::string Marshal(const nlohmann::json& v);

// Indented encoding: each element on its own line, indented by `indent` per
// level; empty objects and arrays stay "{}" and "[]".
std::string MarshalIndent(const nlohmann::json& v, std::string_view indent = "  ");

// Re-indents compact JSON text (as the writers here produce it) without
// reordering anything: each element on its own line, `indent` per level,
// empty objects and arrays kept as "{}" and "[]".
std::string Indent(std::string_view compact, std::string_view indent = "  ");

// Writes the value indented by two spaces; a non-empty prefix is written first
// followed by " : "; then a newline.
void PrefixPrettyWriter(std::ostream& out, std::string_view prefix, const nlohmann::json& value);
// The same for already-encoded JSON, keeping its member order.
void PrefixPrettyWriter(std::ostream& out, std::string_view prefix, std::string_view encoded);

// Streaming writer for records whose members must keep declaration order.
// Commas are placed automatically.
//
//   std::string s;
//   json::Writer w(s);
//   w.BeginObject().Key("a").Int(1).Key("b").String("x").EndObject();
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Writes already-encoded JSON as one value.
  Writer& Raw(std::string_view encoded);
  Writer& Value(const nlohmann::json& v);

  std::string& out() { return out_; }

 private:
  void beforeValue();

  std::string& out_;
  // One flag per open container: true until its first element is written.
  std::vector<bool> first_;
  bool afterKey_ = false;
};

}  // namespace tarvo::json
