// Random GraphQL documents (executable and type-system definitions mixed)
// for differential printing tests. Every construct the printer lays out
// appears: strings full of escapes, block strings with odd indentation and
// quotes, argument lists around the 80-column limit, descriptions of every
// kind, extensions, repeatable directives, interfaces implementing
// interfaces, variables with directives, nested lists and objects. The text
// is written with irregular white space and optional commas so that the
// printed form differs from the input.
//
// By default characters outside the Basic Multilingual Plane, raw U+000B,
// U+0085 and U+2028 are left out: line-length rules count UTF-16 code units
// and block strings split lines only at \r and \n, which a reference that
// counts code points and splits at every Unicode line separator would see
// differently. `wide` puts them in, for a reference that counts as we do.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace tarvo::gql::testgen {

// Each builder returns the text of one grammar production and the callers join the pieces, so
// every choice is drawn from the one engine in rng_. Adding, removing or reordering a draw changes
// everything a given seed produces after that point. The text is meant to be well formed only as
// syntax: names are drawn freely, so types and fragments may be undeclared and names may repeat.
class DocGenerator {
 public:
  explicit DocGenerator(uint32_t seed, bool wide = false) : rng_(seed), wide_(wide) {}

  // Joins one to six definitions.
  std::string Document() {
    std::string out;
    int n = 1 + pick(6);
    for (int i = 0; i < n; ++i) {
      // A query in shorthand form after a definition that may end without
      // a block would read as that definition's block.
      out += i == 0 && chance(15) ? selectionSet(0) : definition();
      // Blank line, single line break and space get a third of the cases each. Some separator is
      // required, since "scalar T" followed directly by "type" would read as one name.
      out += pick(3) == 0 ? "\n\n" : pick(2) ? "\n" : " ";
    }
    return out;
  }

 private:
  // Uniform over 0 to n - 1; n must be at least 1, because the distribution needs a non-empty
  // range. The standard does not fix the distribution's algorithm, so a seed may give another
  // document with another standard library.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // True for draws below percent: chance(30) accepts 0 to 29 out of 0 to 99.
  bool chance(int percent) { return pick(100) < percent; }
  // Returns a reference into v, so v must be non-empty and outlive the use; callers pass static
  // tables. An entry listed twice is twice as likely.
  template <typename T>
  const T& oneOf(const std::vector<T>& v) {
    return v[static_cast<size_t>(pick(static_cast<int>(v.size())))];
  }

  // GraphQL ignores commas like white space, so any entry separates two tokens, even right after
  // an opening brace. No entry may be empty, or neighbouring names and numbers would merge.
  std::string ws() {
    static const std::vector<std::string> kWs = {" ", " ", "  ", "\n", " , ", ",", "\t", "\n  "};
    return oneOf(kWs);
  }

  // The last entries are words the grammar also uses as keywords; they are legal as field,
  // argument and directive names. Fragment names must not be "on", so fragments do not take their
  // names from here.
  std::string name() {
    static const std::vector<std::string> kNames = {"a",
                                                    "b",
                                                    "id",
                                                    "name",
                                                    "user",
                                                    "node",
                                                    "edges",
                                                    "x1",
                                                    "_hid",
                                                    "camelCase",
                                                    "with_underscore",
                                                    "veryLongFieldNameForWrapping",
                                                    "on",
                                                    "query",
                                                    "type",
                                                    "input",
                                                    "extend"};
    // One name in five is a random word of 1 to 24 letters, which varies line lengths near the
    // wrapping limit.
    if (chance(20)) {
      std::string s(1, static_cast<char>('a' + pick(26)));
      int len = pick(24);
      for (int i = 0; i < len; ++i) s += static_cast<char>('a' + pick(26));
      return s;
    }
    return oneOf(kNames);
  }

  std::string typeName() {
    static const std::vector<std::string> kTypes = {"Query", "User",   "Node", "T",
                                                    "Input", "Result", "Date", "Mutation"};
    return oneOf(kTypes) + (chance(30) ? std::to_string(pick(5)) : "");
  }

  // Must not contain true, false or null: the grammar reads those as other kinds of value and
  // forbids them as enum values.
  std::string enumName() {
    static const std::vector<std::string> kEnums = {"RED",  "GREEN", "ASC",
                                                    "DESC", "on",    "SOME_LONG_VALUE_NAME"};
    return oneOf(kEnums);
  }

  // The pieces are source spellings, not values: "\\n" here puts a backslash and an n into the
  // document. Each piece is a complete character or escape, so any sequence of them stays a valid
  // string. A bare quote, a lone backslash or a line break must not be added.
  std::string quoted() {
    static const std::vector<std::string> kPieces = {
        "a",       "text",    " ",       "  ",      "\\\"",    "\\\\",     "\\/",
        "\\n",     "\\t",     "\\r",     "\\b",     "\\f",     "\\u0001",  "\\u001f",
        "\\u007F", "\\u0085", "\\u009f", "\\u00a0", "\\u00E9", "\xc3\xa9", "\xe2\x82\xac",
        "\\u{41}", "\\u20AC", "'",       "\t",      "#",       "\\u0000",  "\\u000b"};
    // The surrogate pair is a single piece because one half on its own is not a valid escape.
    static const std::vector<std::string> kWide = {
        "\xf0\x9f\x98\x80", "\\uD83D\\uDE00", "\\u{1F600}", "\xe2\x80\xa8", "\xc2\x85", "\x0b"};
    std::string s = "\"";
    int n = pick(8);
    for (int i = 0; i < n; ++i) s += wide_ && chance(30) ? oneOf(kWide) : oneOf(kPieces);
    return s + "\"";
  }

  // Assembles lines at random without regard to quotes, then repairs the body so that the first
  // unescaped triple quote after the opening one is the closing delimiter.
  std::string blockString() {
    static const std::vector<std::string> kPieces = {
        "word", " ",    "  ",       "\t",
        "\"",   "\"\"", "\\\"\"\"", "\\",
        "\\n",  "x y",  "\xc3\xa9", "a long run of text that makes the line longer than the usual"};
    // Tabs and spaces are mixed because the common indentation stripped from a block string counts
    // each of them as one character.
    static const std::vector<std::string> kIndent = {"", " ", "  ", "    ", "\t", " \t", "      "};
    static const std::vector<std::string> kBreak = {"\n", "\n", "\r\n", "\r"};
    static const std::vector<std::string> kWide = {
        "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xc2\x85", "\x0b",
        "\xe2\x80\xa9 x"};
    std::string body;
    int lines = 1 + pick(5);
    for (int l = 0; l < lines; ++l) {
      if (l > 0) body += oneOf(kBreak);
      body += oneOf(kIndent);
      // With no pieces a line holds just its indentation, which yields blank lines at the start,
      // middle and end of the body.
      int n = pick(4);
      for (int i = 0; i < n; ++i) body += wide_ && chance(30) ? oneOf(kWide) : oneOf(kPieces);
    }
    // A closing quote or backslash right before the delimiter would merge
    // with it; end such bodies with a line break (dropped from the value).
    if (!body.empty() && (body.back() == '"' || body.back() == '\\')) body += "\n";
    // Pieces may meet to form an unescaped """: break such runs apart.
    std::string safe;
    for (size_t i = 0; i < body.size(); ++i) {
      // Must be tested before the bare run: the escaped form is copied as one unit of four
      // characters (3 here plus the loop's increment). Otherwise the quotes after the backslash
      // would be taken for a delimiter and split.
      if (body.compare(i, 4, "\\\"\"\"") == 0) {
        safe += "\\\"\"\"";
        i += 3;
      } else if (body.compare(i, 3, "\"\"\"") == 0) {
        // Writes two quotes and a space but consumes just the two quotes, so the third is examined
        // again as the possible start of another run. Five quotes in a row become two, space, two,
        // space, one.
        safe += "\"\" ";
        i += 1;
      } else {
        safe += body[i];
      }
    }
    return "\"\"\"" + safe + "\"\"\"";
  }

  std::string stringValue() { return chance(25) ? blockString() : quoted(); }

  // `constant` is passed down to nested values and swaps variables for integers, because defaults
  // and type-system directives may not refer to variables.
  std::string value(int depth, bool constant) {
    // Cases 8 and 9 are the list and the object. They can be drawn at depths 0, 1 and 2, so
    // containers nest three deep at most and the recursion ends.
    int k = pick(depth > 2 ? 8 : 10);
    switch (k) {
      case 0:
        return constant ? std::to_string(pick(1000)) : "$" + name();
      case 1:
        // Ranges from -500 to 99499, so a few values are negative.
        return std::to_string(pick(100000) - 500);
      case 2: {
        static const std::vector<std::string> kFloats = {"1.5", "-0.0", "1e10", "2.5E-3",
                                                         "123.456e+7"};
        return oneOf(kFloats);
      }
      case 3:
      case 4:
        return stringValue();
      case 5:
        return chance(50) ? "true" : "false";
      case 6:
        return chance(50) ? "null" : enumName();
      case 7:
        return enumName();
      case 8: {
        std::string s = "[";
        int n = pick(4);
        // The separator goes between items; without it 1 and 2 would read as 12.
        for (int i = 0; i < n; ++i) s += (i ? ws() : "") + value(depth + 1, constant);
        return s + "]";
      }
      default: {
        std::string s = "{";
        int n = pick(4);
        for (int i = 0; i < n; ++i) {
          s +=
              (i ? ws() : "") + name() + ":" + (chance(50) ? " " : "") + value(depth + 1, constant);
        }
        return s + "}";
      }
    }
  }

  // Draws 0 to maxCount arguments. Zero gives no text at all, since empty parentheses are not
  // valid GraphQL.
  std::string arguments(bool constant, int maxCount) {
    int n = pick(maxCount + 1);
    if (n == 0) return "";
    std::string s = "(";
    for (int i = 0; i < n; ++i) s += (i ? ws() : "") + name() + ": " + value(0, constant);
    return s + ")";
  }

  // Each directive brings its own leading space, so callers append the result directly.
  // operation() and typeSystem() also test it for empty to learn whether any directive was drawn.
  std::string directives(bool constant) {
    std::string s;
    int n = chance(60) ? 0 : 1 + pick(3);
    for (int i = 0; i < n; ++i) s += " @" + name() + arguments(constant, 2);
    return s;
  }

  // Wraps from the inside out, for example T, [T!], [[T!]], [[T!]]!. The final mark is added last
  // and once, so a doubled "!" cannot arise.
  std::string typeRef() {
    std::string t = typeName();
    if (chance(30)) t = "[" + t + (chance(50) ? "!" : "") + "]";
    if (chance(20)) t = "[" + t + "]";
    if (chance(40)) t += "!";
    return t;
  }

  std::string description() {
    if (!chance(40)) return "";
    return stringValue() + (chance(50) ? "\n" : " ");
  }

  // Holds one to four selections, as the grammar does not allow an empty set.
  std::string selectionSet(int depth) {
    std::string s = "{";
    int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) s += ws() + selection(depth);
    return s + ws() + "}";
  }

  // Nested sets need depth < 4, so sets occur at depths 0 to 4. At depth 4 a draw of 1 falls
  // through to a plain field, which then gets no set of its own.
  std::string selection(int depth) {
    int k = pick(10);
    if (k == 0) return "...F" + std::to_string(pick(9)) + directives(false);
    if (k == 1 && depth < 4) {
      std::string s = "...";
      if (chance(70)) s += " on " + typeName();
      return s + directives(false) + " " + selectionSet(depth + 1);
    }
    std::string s;
    if (chance(20)) s += name() + ": ";
    // Up to seven arguments, so that lists fall on both sides of the line limit.
    s += name() + arguments(false, 7) + directives(false);
    if (depth < 4 && chance(35)) s += " " + selectionSet(depth + 1);
    return s;
  }

  // Defaults and directives are built as constants, because a variable definition may not use
  // other variables.
  std::string variables() {
    if (chance(50)) return "";
    std::string s = "(";
    int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      s += (i ? ws() : "") + "$" + name() + ": " + typeRef();
      if (chance(40)) s += " = " + value(0, true);
      s += directives(true);
    }
    return s + ")";
  }

  std::string operation() {
    static const std::vector<std::string> kOps = {"query", "mutation", "subscription"};
    std::string op = oneOf(kOps);
    // Drawn before the name, since whether a name is mandatory depends on both being empty.
    std::string vars = variables(), dirs = directives(false);
    // An anonymous query with neither prints in shorthand, which after a
    // definition without a block reads back as that definition's block.
    bool shorthand = op == "query" && vars.empty() && dirs.empty();
    std::string s = op;
    // A mutation or subscription may stay anonymous even when bare, as shorthand exists for
    // queries alone.
    if (shorthand || chance(70)) s += " " + name();
    return s + vars + dirs + " " + selectionSet(0);
  }

  std::string argumentDefinitions() {
    int n = chance(40) ? 0 : 1 + pick(4);
    if (n == 0) return "";
    std::string s = "(";
    for (int i = 0; i < n; ++i) {
      s += (i ? ws() : "") + description() + name() + ": " + typeRef();
      if (chance(30)) s += " = " + value(0, true);
      s += directives(true);
    }
    return s + ")";
  }

  // Has at least one field and so is never empty, which lets typeSystem() use it to complete an
  // extension that drew nothing else.
  std::string fieldDefinitions() {
    std::string s = " {";
    int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) {
      s += ws() + description() + name() + argumentDefinitions() + ": " + typeRef() +
           directives(true);
    }
    return s + "\n}";
  }

  std::string inputFields() {
    std::string s = " {";
    int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) {
      s += ws() + description() + name() + ": " + typeRef();
      if (chance(30)) s += " = " + value(0, true);
      s += directives(true);
    }
    return s + "\n}";
  }

  std::string implements() {
    if (chance(50)) return "";
    std::string s = " implements " + std::string(chance(20) ? "& " : "") + typeName();
    int n = pick(3);
    for (int i = 0; i < n; ++i) s += " & " + typeName();
    return s;
  }

  std::string unionMembers() {
    std::string s = " =" + std::string(chance(30) ? " |" : "") + " " + typeName();
    int n = pick(3);
    for (int i = 0; i < n; ++i) s += ws() + "| " + typeName();
    return s;
  }

  // Takes the first one to three entries in order, so no operation type appears twice and query is
  // always present.
  std::string rootTypes() {
    static const std::vector<std::string> kOps = {"query", "mutation", "subscription"};
    std::string s = " {";
    int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) s += ws() + kOps[static_cast<size_t>(i)] + ": " + typeName();
    return s + "\n}";
  }

  // Extensions take no description in the grammar, and they must add something: "extend type User"
  // alone is invalid. The cases therefore draw their optional parts into locals first and force
  // one when all came out empty.
  std::string typeSystem() {
    bool ext = chance(30);
    std::string head = ext ? "extend " : description();
    switch (pick(8)) {
      case 0:
        // A scalar extension can add nothing but directives, so one is written unconditionally.
        return head + "scalar " + typeName() + (ext ? " @" + name() : directives(true));
      case 1:
      case 2: {
        std::string d = directives(true), f = chance(ext ? 60 : 80) ? fieldDefinitions() : "";
        std::string i = implements();
        if (ext && d.empty() && f.empty() && i.empty()) f = fieldDefinitions();
        // The grammar wants interfaces, then directives, then fields, whatever order they were
        // drawn in.
        return head + (pick(2) ? "type " : "interface ") + typeName() + i + d + f;
      }
      case 3: {
        std::string d = directives(true), m = chance(80) ? unionMembers() : "";
        if (ext && d.empty() && m.empty()) m = unionMembers();
        return head + "union " + typeName() + d + m;
      }
      case 4: {
        std::string s = head + "enum " + typeName() + directives(true);
        // The extra directive guarantees content when the value block is left off.
        if (ext && chance(30)) return s + " @" + name();
        s += " {";
        int n = 1 + pick(4);
        for (int i = 0; i < n; ++i) s += ws() + description() + enumName() + directives(true);
        return s + "\n}";
      }
      case 5: {
        std::string d = directives(true), f = chance(80) ? inputFields() : "";
        if (ext && d.empty() && f.empty()) f = inputFields();
        return head + "input " + typeName() + d + f;
      }
      case 6: {
        std::string d = directives(true);
        if (ext && d.empty() && chance(50)) d = " @" + name();
        // Root types may be dropped only from an extension that has a directive; a plain schema
        // definition needs them.
        return head + "schema" + d + (ext && !d.empty() && chance(50) ? "" : rootTypes());
      }
      default: {
        static const std::vector<std::string> kLocations = {
            "QUERY",           "FIELD",
            "FRAGMENT_SPREAD", "OBJECT",
            "SCALAR",          "FIELD_DEFINITION",
            "ENUM_VALUE",      "INPUT_FIELD_DEFINITION"};
        // Directive definitions cannot be extended, so head is ignored here and a description of
        // its own is drawn.
        std::string s = description() + "directive @" + name() + argumentDefinitions();
        if (chance(30)) s += " repeatable";
        s += " on" + std::string(chance(30) ? " |" : "") + " " + oneOf(kLocations);
        int n = pick(3);
        for (int i = 0; i < n; ++i) s += ws() + "| " + oneOf(kLocations);
        return s;
      }
    }
  }

  std::string definition() {
    switch (pick(4)) {
      case 0:
        return operation();
      case 1:
        // Half of the fragments are named F0 to F8, the names selection() spreads.
        return "fragment " + std::string(chance(50) ? "F" : "frag") + std::to_string(pick(9)) +
               " on " + typeName() + directives(false) + " " + selectionSet(0);
      default:
        return typeSystem();
    }
  }

  std::mt19937 rng_;
  // When false, the && in the string builders stops before chance() draws, so the same seed gives
  // different documents in the two modes.
  bool wide_;
};

}  // namespace tarvo::gql::testgen
