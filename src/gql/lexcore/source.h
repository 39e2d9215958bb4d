// The source text, token position and syntax error shared by the agent's two
// GraphQL dialects (the access language and the schema dialect), which are
// read by one lexing core (lexer.h).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "libs/errors/errors.h"

namespace tarvo::lexcore {

// A text and its name (a role or a file's base name). The name is put into
// syntax errors as the file.
struct Source {
  std::string Name;
  std::string Content;
};

// Where a token stands. Start and End are code-point offsets into the
// source's Content; Line and Column count from 1 (Column in code points, so
// that they match what an editor shows). `SourceRef` is how a dialect holds
// its source: the access language shares ownership, the schema dialect only
// points at a source that outlives its tokens.
template <class SourceRef>
struct BasicPosition {
  int Start = 0;
  int End = 0;
  int Line = 0;
  int Column = 0;
  SourceRef Source{};
};

struct SyntaxErrorLocation {
  int Line = 0;
  int Column = 0;
};

// The error record of the lexers and parsers of both dialects.
struct SyntaxError {
  std::string Message;
  std::vector<SyntaxErrorLocation> Locations;     // exactly one here
  std::map<std::string, std::string> Extensions;  // "file": the source name, when it has one

  // The fault `message` at `line`:`column` of `source`.
  static SyntaxError At(const lexcore::Source& source, int line, int column, std::string message);

  // "FILE:LINE: MESSAGE", with "input" when the source has no name.
  std::string Text() const;
  tarvo::Error ToError() const { return tarvo::Error::New(Text()); }
  // {"message":…,"locations":[{"line":…,"column":…}],"extensions":{"file":…}};
  // "locations" and "extensions" are left out when empty.
  std::string MarshalJSON() const;
};

}  // namespace tarvo::lexcore
