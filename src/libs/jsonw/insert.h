// Adds JSON fragments to a document without re-encoding it: the result is a
// stream that yields the document's bytes with every fragment spliced in at
// its path, and its exact length is known before the first byte is read.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.h"
#include "libs/jsonw/errors.h"

namespace tarvo::jsonw {

// One pending insertion.
struct Value {
  std::string AppendValue;  // the bytes to insert
  size_t Offset = 0;        // position in the document before which they go
  bool Comma = false;       // write "," first
  // Built for a missing path; such bytes bring their own leading comma.
  bool created = false;
};

// The insertion stream. It refers to the document it was made from, which
// must outlive it. One consumer reads it.
class JsonReaderImpl {
 public:
  struct ReadResult {
    size_t n = 0;
    // ErrEOF once everything has been delivered and nothing was written.
    Error err;
  };
  // Fills as much of buf as there is left.
  ReadResult Read(std::span<char> buf);
  // Appends everything not yet read to out.
  void ReadAll(std::string& out);

  std::string_view data;
  std::vector<Value> values;  // sorted by Offset
  size_t cur = 0;             // next unread offset of data
  size_t iter = 0;            // next value
  size_t curInIter = 0;       // bytes of the current value (comma included) delivered
};

struct AppendReader {
  JsonReaderImpl reader;
  size_t length = 0;  // total bytes the reader yields
};

// For each (path, fragment): when the value at the path is an object or a
// list, the fragment goes inside it after its last member (with a comma when
// it has members); when the path is missing, the missing members are created
// around the fragment in the deepest object that exists ("errors.[*]" on a
// document without errors adds ,"errors":[F] before the final brace). A
// trailing line feed of the document is left out. Fragments landing at the
// same place are joined with commas. The first failure is returned and no
// stream: lookup errors, and ErrNotContainer when the path leads to or through
// a value that cannot hold the fragment.
Result<AppendReader> GetAppendReaderMap(std::string_view document,
                                        const std::map<std::string, std::string>& fragments);

// Where one fragment goes.
Result<Value> getAppendValue(std::string_view data, std::span<const std::string_view> keys,
                             std::string_view fragment);
// The bytes that create the missing keys around the fragment; `comma` adds
// the leading ",".
std::string createInsertComponent(std::span<const std::string_view> keys, std::string_view fragment,
                                  bool comma);

}  // namespace tarvo::jsonw
