// A multi-valued HTTP header map. Names are stored in canonical form
// ("content-type" becomes "Content-Type"), so lookups are case-insensitive for
// every well-formed name. Iteration visits names in sorted order, which keeps
// logs, tests and the bytes on the wire deterministic.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::http {

// The canonical form of a header name: the first letter and every letter after
// a hyphen upper case, all others lower case. A name holding a space or any
// byte that is not a token character is returned unchanged, so that a
// malformed name is never silently merged with a valid one.
std::string CanonicalHeaderKey(std::string_view name);

// True when name is a non-empty token (the characters a header name may hold).
bool ValidHeaderName(std::string_view name);

// True when value can be sent as a header value: no CR, LF or NUL, which would
// let a value end the header line and start another.
bool ValidHeaderValue(std::string_view value);

class Header {
 public:
  using ValueList = std::vector<std::string>;
  using Map = std::map<std::string, ValueList, std::less<>>;
  using const_iterator = Map::const_iterator;

  Header() = default;
  Header(std::initializer_list<std::pair<std::string, std::string>> entries) {
    for (const auto& [k, v] : entries) Add(k, v);
  }

  // The first value under name, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value under name in the order added; empty when there is none.
  const ValueList& Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces all values under name with value.
  void Set(std::string_view name, std::string value);
  // Appends value after the values already under name.
  void Add(std::string_view name, std::string value);
  // Removes name and all its values.
  void Del(std::string_view name);

  // Number of distinct names.
  size_t Len() const { return map_.size(); }
  bool Empty() const { return map_.empty(); }

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  const_iterator find(std::string_view name) const;

  Map map_;
};

}  // namespace tarvo::http
