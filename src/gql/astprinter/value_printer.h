// Values and types of an operation document as text, in the compact form:
// lists and input objects without spaces between members, string contents
// exactly as stored (the raw text between the quotes, escape sequences
// included, so the literal reads back as the same value). Iterative, so
// deeply nested values cannot exhaust the stack; reusable without
// allocating once warmed up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gql/toolkit/ast.h"

namespace tarvo::gql::astprinter {

class ValuePrinter {
 public:
  // Appends the value: "$name" for a variable, numbers as written, `"..."`
  // or `"""..."""` for strings, true/false/null, enum names, "[a,b]" for
  // lists and "{a: 1,b: 2}" for input objects.
  void AppendValue(const ast::Document& doc, ast::Ref value, std::string& out);
  // Appends the type: a named type as its name, a list type as "[" inner
  // "]", a non-null type as inner "!".
  void AppendType(const ast::Document& doc, ast::Ref type, std::string& out);

 private:
  struct Open {
    ast::Ref value;
    uint32_t next;
  };
  void begin(const ast::Document& doc, ast::Ref value, std::string& out);

  std::vector<Open> open_;
  std::vector<ast::TypeKind> wrappers_;
};

}  // namespace tarvo::gql::astprinter
