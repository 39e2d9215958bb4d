/*
 * Turns an input literal of a parsed GraphQL document into a CoercedValue for a given input type,
 * and writes such a value back as literal text. Coerce walks literal and type together: coerce
 * strips the non-null and list wrappers, asks InputTypes what the named type is, and hands leaves
 * to coerceLeaf. A failed coercion is a nullopt that passes up and voids the whole value, whereas
 * PrintCoerced leaves out list items and fields that have no text. The value does not record which
 * Strings came from enums or IDs, so print it with the type it was coerced to.
 */
#include "gql/toolkit/introspection/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gql/toolkit/strings.h"

namespace tarvo::gql::introspection {

namespace {

using ast::Ref;
using ast::TypeKind;
using ast::ValueKind;
using Category = InputTypes::Category;
using CK = CoercedValue::Kind;

// Integer literals keep their digits; only a negative zero changes.
std::string canonicalInt(std::string_view digits) {
  // Matches a sign followed by nothing but zeros. "-10" contains a 1 and is kept, and the size
  // test keeps a lone "-" from turning into "0".
  if (digits.size() > 1 && digits[0] == '-' &&
      digits.find_first_not_of('0', 1) == std::string::npos) {
    return "0";
  }
  return std::string(digits);
}

// Compares the magnitude without its sign, because the negative side reaches one further:
// 2147483648 is refused while -2147483648 passes.
bool fitsInt32(std::string_view digits) {
  std::string_view d = digits;
  bool neg = !d.empty() && d[0] == '-';
  if (neg) d.remove_prefix(1);
  // A 32-bit magnitude has at most ten digits, and number literals carry no leading zeros.
  // Stopping here also keeps strtoll far from overflow.
  if (d.size() > 10) return false;
  long long v = std::strtoll(std::string(d).c_str(), nullptr, 10);
  return neg ? v <= 2147483648LL : v <= 2147483647LL;
}

// strtod needs a terminated string, which a view into the source is not, hence the copy. A literal
// beyond the range of a double, such as 1e999, comes back infinite, and printUntyped then gives no
// text for it.
double toDouble(std::string_view text) { return std::strtod(std::string(text).c_str(), nullptr); }

CoercedValue leaf(CK k) {
  CoercedValue v;
  v.kind = k;
  return v;
}

// Values of custom scalars are taken as written.
std::optional<CoercedValue> untyped(const ast::Document& d, Ref r) {
  const ast::Value& v = d.values[r];
  switch (v.kind) {
    case ValueKind::Variable:
      // One variable at any depth voids the whole literal, since the list and object cases below
      // pass the nullopt on.
      return std::nullopt;
    case ValueKind::Null:
      return leaf(CK::Null);
    case ValueKind::Int: {
      CoercedValue c = leaf(CK::Int);
      // The digits stay text and no range is checked, so a custom scalar can carry an integer
      // wider than 64 bits.
      c.text = canonicalInt(v.text);
      return c;
    }
    case ValueKind::Float: {
      CoercedValue c = leaf(CK::Float);
      c.number = toDouble(v.text);
      return c;
    }
    case ValueKind::String: {
      CoercedValue c = leaf(CK::String);
      c.text = DecodeStringValue(v);
      return c;
    }
    case ValueKind::Enum: {
      // With no enum type to check against, the name becomes a plain String and is later printed
      // in quotes: RED comes back as "RED".
      CoercedValue c = leaf(CK::String);
      c.text = std::string(v.text);
      return c;
    }
    case ValueKind::Boolean: {
      CoercedValue c = leaf(CK::Boolean);
      c.boolean = v.boolean;
      return c;
    }
    case ValueKind::List: {
      CoercedValue c = leaf(CK::List);
      for (const Ref* i = d.begin(v.items); i != d.end(v.items); ++i) {
        auto item = untyped(d, *i);
        if (!item) return std::nullopt;
        c.items.push_back(std::move(*item));
      }
      return c;
    }
    case ValueKind::Object: {
      CoercedValue c = leaf(CK::Object);
      for (const Ref* i = d.begin(v.items); i != d.end(v.items); ++i) {
        const ast::ObjectField& f = d.objectFields[*i];
        auto item = untyped(d, f.value);
        if (!item) return std::nullopt;
        // A repeated field takes the later value but keeps its first place: {a: 1, b: 2, a: 3}
        // gives a = 3, then b = 2.
        bool replaced = false;
        for (auto& [name, existing] : c.fields) {
          if (name == f.name) {
            existing = std::move(*item);
            replaced = true;
            break;
          }
        }
        if (!replaced) c.fields.push_back(CoercedField{std::string(f.name), std::move(*item)});
      }
      return c;
    }
  }
  return std::nullopt;
}

// Accepts a literal only when its kind suits the category. An Int literal also serves Float and
// ID, but a quoted "5" is no Int. Nulls and variables are dealt with in coerce before this is
// called.
std::optional<CoercedValue> coerceLeaf(InputTypes& types, Category cat, std::string_view typeName,
                                       const ast::Document& d, Ref r) {
  const ast::Value& v = d.values[r];
  switch (cat) {
    case Category::Int:
      if (v.kind != ValueKind::Int || !fitsInt32(v.text)) return std::nullopt;
      return untyped(d, r);
    case Category::Float:
      if (v.kind != ValueKind::Int && v.kind != ValueKind::Float) return std::nullopt;
      {
        // Int literals become doubles here too, so the original spelling is lost: 1.50 prints as
        // 1.5, and 5 prints as 5.
        CoercedValue c = leaf(CK::Float);
        c.number = toDouble(v.text);
        return c;
      }
    case Category::String:
      if (v.kind != ValueKind::String) return std::nullopt;
      return untyped(d, r);
    case Category::Boolean:
      if (v.kind != ValueKind::Boolean) return std::nullopt;
      return untyped(d, r);
    case Category::ID:
      if (v.kind == ValueKind::String) return untyped(d, r);
      if (v.kind == ValueKind::Int) {
        // An ID keeps the digits exactly as written.
        CoercedValue c = leaf(CK::String);
        c.text = std::string(v.text);
        return c;
      }
      return std::nullopt;
    case Category::Enum:
      // The name must be written bare; a quoted "RED" is a String literal and fails.
      if (v.kind != ValueKind::Enum || !types.HasEnumValue(typeName, v.text)) return std::nullopt;
      {
        CoercedValue c = leaf(CK::String);
        c.text = std::string(v.text);
        return c;
      }
    case Category::CustomScalar:
      return untyped(d, r);
    // coerce handles input objects itself, so in practice this is reached for a type name that is
    // not known, and no literal coerces to that.
    case Category::InputObject:
    case Category::Unknown:
      break;
  }
  return std::nullopt;
}

// Recurses through literal and type in step. r is an index into vd and t an index into td; the two
// documents may differ, so a ref must stay paired with its own document.
std::optional<CoercedValue> coerce(InputTypes& types, const ast::Document& vd, Ref r,
                                   const ast::Document& td, Ref t) {
  const ast::Value& v = vd.values[r];
  const ast::Type& type = td.types[t];
  // Variables in list items and input fields are handled before the recursive call, so one that
  // arrives here stands where a value is required.
  if (v.kind == ValueKind::Variable) return std::nullopt;
  if (type.kind == TypeKind::NonNull) {
    if (v.kind == ValueKind::Null) return std::nullopt;
    return coerce(types, vd, r, td, type.ofType);
  }
  // Tested before the list branch, so null for [Int] stays null and is not wrapped as [null].
  if (v.kind == ValueKind::Null) return leaf(CK::Null);
  if (type.kind == TypeKind::List) {
    bool nonNullItems = td.types[type.ofType].kind == TypeKind::NonNull;
    CoercedValue out = leaf(CK::List);
    // A single value stands for a list of one, at each list level in turn: 5 for [[Int]] becomes
    // [[5]].
    if (v.kind != ValueKind::List) {
      auto item = coerce(types, vd, r, td, type.ofType);
      if (!item) return std::nullopt;
      out.items.push_back(std::move(*item));
      return out;
    }
    for (const Ref* i = vd.begin(v.items); i != vd.end(v.items); ++i) {
      if (vd.values[*i].kind == ValueKind::Variable) {
        // A variable has no value in a schema: a missing item.
        if (nonNullItems) return std::nullopt;
        out.items.push_back(leaf(CK::Null));
        continue;
      }
      auto item = coerce(types, vd, *i, td, type.ofType);
      // One bad item voids the list: [1, "x"] does not coerce to [Int].
      if (!item) return std::nullopt;
      out.items.push_back(std::move(*item));
    }
    return out;
  }
  Category cat = types.CategoryOf(type.name);
  if (cat != Category::InputObject) return coerceLeaf(types, cat, type.name, vd, r);
  if (v.kind != ValueKind::Object) return std::nullopt;
  CoercedValue out = leaf(CK::Object);
  // Walks the fields of the type rather than those of the literal, so the result is in definition
  // order and names the type does not define are passed over.
  for (const InputTypes::InputField& f : types.FieldsOf(type.name)) {
    // The last occurrence of a repeated field counts.
    Ref given = ast::kNone;
    for (const Ref* i = vd.begin(v.items); i != vd.end(v.items); ++i) {
      if (vd.objectFields[*i].name == f.name) given = vd.objectFields[*i].value;
    }
    if (given == ast::kNone || vd.values[given].kind == ValueKind::Variable) {
      // defaultValue must point to an optional; only the optional may be empty. The default
      // replaces an omitted field or a variable, while an explicit null goes on to coerce below.
      // Without a default, a nullable field is left out and a non-null one fails the whole object.
      if (*f.defaultValue) {
        out.fields.push_back(CoercedField{std::string(f.name), **f.defaultValue});
      } else if (f.doc->types[f.type].kind == TypeKind::NonNull) {
        return std::nullopt;
      }
      continue;
    }
    // f.type is a ref into f.doc, which need not be td.
    auto item = coerce(types, vd, given, *f.doc, f.type);
    if (!item) return std::nullopt;
    out.fields.push_back(CoercedField{std::string(f.name), std::move(*item)});
  }
  return out;
}

// Writes a value by its own kind, with no type to guide it; print uses it for scalars once the
// wrappers are gone.
std::optional<std::string> printUntyped(const CoercedValue& v) {
  switch (v.kind) {
    case CK::Null:
      return "null";
    case CK::Boolean:
      return v.boolean ? "true" : "false";
    case CK::Int:
      return v.text;
    case CK::Float:
      // GraphQL has no literal for infinity or NaN.
      if (!std::isfinite(v.number)) return std::nullopt;
      return FormatFloat(v.number);
    case CK::String:
      return QuoteString(v.text);
    case CK::List: {
      std::string out = "[";
      bool first = true;
      for (const CoercedValue& i : v.items) {
        auto s = printUntyped(i);
        // Items without text are skipped, and first changes only after one is printed, so no stray
        // comma appears: [1e999, 2] gives [2].
        if (!s) continue;
        if (!first) out += ", ";
        first = false;
        out += *s;
      }
      return out + "]";
    }
    case CK::Object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [name, item] : v.fields) {
        auto s = printUntyped(item);
        if (!s) continue;
        if (!first) out += ", ";
        first = false;
        out += name + ": " + *s;
      }
      return out + "}";
    }
  }
  return std::nullopt;
}

// Tells whether the text could stand as a GraphQL Int literal: 42, 0 and -7 pass, while 007, a
// lone "-" and an empty text do not.
bool isIntegerText(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  if (s[0] == '0') return s.size() == 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Follows the type as coerce does, because the type decides how a String is written and in which
// order fields appear.
std::optional<std::string> print(InputTypes& types, const CoercedValue& v, const ast::Document& td,
                                 Ref t) {
  const ast::Type& type = td.types[t];
  if (type.kind == TypeKind::NonNull) {
    auto s = print(types, v, td, type.ofType);
    // Comparing the text is enough: a String whose content is null is printed with quotes and does
    // not match.
    if (s && *s == "null") return std::nullopt;
    return s;
  }
  if (v.kind == CK::Null) return "null";
  if (type.kind == TypeKind::List) {
    // A value that is not a list is written with the item type and gets no brackets.
    if (v.kind != CK::List) return print(types, v, td, type.ofType);
    std::string out = "[";
    bool first = true;
    for (const CoercedValue& i : v.items) {
      auto s = print(types, i, td, type.ofType);
      if (!s) continue;
      if (!first) out += ", ";
      first = false;
      out += *s;
    }
    return out + "]";
  }
  Category cat = types.CategoryOf(type.name);
  switch (cat) {
    case Category::InputObject: {
      if (v.kind != CK::Object) return std::nullopt;
      std::string out = "{";
      bool first = true;
      for (const InputTypes::InputField& f : types.FieldsOf(type.name)) {
        for (const auto& [name, item] : v.fields) {
          if (name != f.name) continue;
          auto s = print(types, item, *f.doc, f.type);
          if (s) {
            if (!first) out += ", ";
            first = false;
            out += name + ": " + *s;
          }
          break;
        }
      }
      return out + "}";
    }
    case Category::Enum:
      if (v.kind != CK::String) return std::nullopt;
      // Written bare, where printUntyped would put quotes around the same String.
      return v.text;
    case Category::ID:
      // An ID that reads as an integer is written without quotes, even if the schema quoted it:
      // "42" becomes 42. "007" is no valid Int and keeps its quotes.
      if (v.kind == CK::String && isIntegerText(v.text)) return v.text;
      return printUntyped(v);
    default:
      return printUntyped(v);
  }
}

}  // namespace

std::optional<CoercedValue> Coerce(InputTypes& types, const ast::Document& valueDoc, ast::Ref value,
                                   const ast::Document& typeDoc, ast::Ref type) {
  return coerce(types, valueDoc, value, typeDoc, type);
}

std::optional<std::string> PrintCoerced(InputTypes& types, const CoercedValue& value,
                                        const ast::Document& typeDoc, ast::Ref type) {
  return print(types, value, typeDoc, type);
}

// Splits the number into its digits and a decimal exponent, then places the point by hand. v must
// be finite; printUntyped sorts out the other values before calling.
std::string FormatFloat(double v) {
  char buf[64];
  // Shortest round-trip digits in exponent form: d[.ddd]e±XX.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    // Dropping the point leaves bare digits: 123.45 arrives as 1.2345e+02 and yields digits 12345
    // and exp 2.
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = sign;
  // The first digit goes before the point and the exponent has at least two digits: digits 15 with
  // exp -7 give 1.5e-07.
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + eb;
  }
  // The point is followed by -exp - 1 zeros: 0.0012 has digits 12 and exp -3, so two zeros precede
  // the 12.
  if (exp < 0) {
    return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  // intLen digits stand before the point. With exp 2, 12345 is split into 123.45; with exp 3, 15
  // is too short and is padded to 1500.
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    // A whole number: its ".0" is not printed.
    return out + digits + std::string(intLen - digits.size(), '0');
  }
  return out + digits.substr(0, intLen) + "." + digits.substr(intLen);
}

// The gql:: qualifier matters: the plain name would find this very function and recurse without
// end.
std::string QuoteString(std::string_view s) { return gql::QuoteString(s); }

}  // namespace tarvo::gql::introspection
