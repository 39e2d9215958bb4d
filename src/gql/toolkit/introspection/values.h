// Default values as a server reports them: the literal written in the schema
// is first coerced to the input type (enum names checked, single items
// wrapped in lists, omitted input fields filled from their own defaults,
// Int kept to 32 bits), then printed back from the coerced value. A literal
// that does not coerce leaves the default unset.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gql/toolkit/ast.h"

namespace tarvo::gql::introspection {

// A coerced input value. Enum values and IDs are kept as Strings: the type
// they are printed with decides how they are written.
struct CoercedField;

struct CoercedValue {
  enum class Kind { Null, Boolean, Int, Float, String, List, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;   // Int: canonical digits; String: the value
  double number = 0;  // Float
  std::vector<CoercedValue> items;
  // A named struct, not std::pair: a pair may not hold a type still being
  // defined, and some compilers reject it.
  std::vector<CoercedField> fields;
};

struct CoercedField {
  std::string first;  // the field's name
  CoercedValue second;
};

// What coercion needs to know about named input types.
class InputTypes {
 public:
  enum class Category { Unknown, Int, Float, String, Boolean, ID, CustomScalar, Enum, InputObject };
  struct InputField {
    std::string_view name;
    const ast::Document* doc;
    ast::Ref type;  // Type ref in doc
    // The field's own coerced default, computed on demand; nullopt when it
    // has none or it does not coerce.
    const std::optional<CoercedValue>* defaultValue;
  };

  virtual ~InputTypes() = default;
  virtual Category CategoryOf(std::string_view name) = 0;
  virtual bool HasEnumValue(std::string_view enumName, std::string_view value) = 0;
  // The fields of an input object in definition order.
  virtual std::vector<InputField> FieldsOf(std::string_view inputName) = 0;
};

// Coerces the literal `value` (a Value ref in valueDoc) to the type `type` (a
// Type ref in typeDoc); nullopt when it does not coerce.
std::optional<CoercedValue> Coerce(InputTypes& types, const ast::Document& valueDoc, ast::Ref value,
                                   const ast::Document& typeDoc, ast::Ref type);

// The literal text of a coerced value printed for `type`; nullopt when the
// value has no literal for that type (null for a non-null type, a
// non-finite float).
std::optional<std::string> PrintCoerced(InputTypes& types, const CoercedValue& value,
                                        const ast::Document& typeDoc, ast::Ref type);

// A double the way the reference tools print one: the shortest text that
// reads back exactly, in exponent form below 1e-4 and from 1e16 on
// ("1e-05", "1e+16"), plain otherwise, without a trailing ".0".
std::string FormatFloat(double v);

// A string as a quoted GraphQL literal: `"`, `\`, C0 and C1 controls and
// U+007F escaped.
std::string QuoteString(std::string_view s);

}  // namespace tarvo::gql::introspection
