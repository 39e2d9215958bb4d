/*
 * Turns the JSON text of a GraphQL request into a record, writes requests and errors back out as
 * JSON, and builds and renders the paths that errors carry. Decoding first tries simdjson and
 * hands whatever that route declines to the general reader; both put each member through the same
 * acceptance rules, so they agree on nulls, repeats and wrong kinds. The fast route keeps its
 * parser, text buffer and work stack per thread and reuses them from call to call. Error lists
 * read from JSON are checked in full before they join the list already held.
 */
#include "gql/gqltypes/gqltypes.h"

#include <simdjson.h>

#include <cmath>

#include "libs/json/json.h"
#include "libs/log/log.h"

namespace tarvo::gql {

namespace {

// Names are quoted and positions are bare numbers, so a reader can tell them apart: user, 0, name
// is written as "user",0,"name".
void appendPathElement(std::string& out, const PathElement& e) {
  if (const auto* s = std::get_if<std::string>(&e)) {
    json::AppendQuoted(out, *s);
  } else {
    json::AppendInt(out, std::get<int64_t>(e));
  }
}

std::string itemText(const PathElement& e) {
  if (const auto* s = std::get_if<std::string>(&e)) return *s;
  return std::to_string(std::get<int64_t>(e));
}

// Path elements read back from JSON: names and whole numbers keep their kind;
// anything else becomes a name holding its JSON text.
PathElement pathElementFromJSON(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) {
    // Above INT64_MAX the conversion to int64_t would turn negative, so 9223372036854775808 is
    // kept as a name with those digits.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return json::Marshal(v);
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound lies just under 2^63 (about 9.223e18), which keeps the cast defined. 3.0 becomes
    // the position 3, while 2.5 and 1e19 fall through and become names.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      return static_cast<int64_t>(d);
    }
  }
  return json::Marshal(v);
}

}  // namespace

// Request

void Request::AppendJSON(std::string& out) const {
  // The object is appended to whatever out already holds. operationName is written even when empty
  // and unset variables as null; only an empty query is left out.
  json::Writer w(out);
  w.BeginObject();
  w.Key("operationName").String(OperationName);
  w.Key("variables");
  if (Variables) {
    w.Value(*Variables);
  } else {
    w.Null();
  }
  if (!Query.empty()) w.Key("query").String(Query);
  w.EndObject();
}

std::string Request::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

namespace {

// The members of the request record.
enum class Field : uint8_t { None, OperationName, Variables, Query };

// Member names match exactly or the way the standard decoder folds them: ASCII
// letters without regard to case, and U+017F and U+212A as the letters s and k
// they fold to.
Field fieldOf(std::string_view key) {
  // The exact spellings come first, so a key in its usual form skips the folding below.
  if (key == "query") return Field::Query;
  if (key == "variables") return Field::Variables;
  if (key == "operationName") return Field::OperationName;
  constexpr size_t kLongest = sizeof("operationname") - 1;
  char folded[kLongest];
  size_t n = 0;
  for (size_t i = 0; i < key.size();) {
    // The limit counts folded letters, not bytes, since a letter may take two or three bytes in
    // the key. A key that needs a 14th letter matches no member, and stopping here also keeps
    // writes inside folded.
    if (n == kLongest) return Field::None;
    const char c = key[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      folded[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded[n++] = 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded[n++] = 'k';
      i += 3;
    } else {
      return Field::None;
    }
  }
  const std::string_view f(folded, n);
  if (f == "query") return Field::Query;
  if (f == "variables") return Field::Variables;
  if (f == "operationname") return Field::OperationName;
  return Field::None;
}

// Gives the usual spelling for error messages, whatever letter case the key arrived in.
const char* fieldName(Field f) {
  switch (f) {
    case Field::OperationName:
      return "operationName";
    case Field::Variables:
      return "variables";
    case Field::Query:
      return "query";
    case Field::None:
      break;
  }
  return "";
}

// The record as the standard decoder fills it, one member at a time in
// document order: a later member overwrites an earlier one; null leaves a
// text as it was and clears the variables; an object is merged into the
// variables already read; a value of the wrong kind is an error (the first one
// is reported) and reading goes on.
struct RequestFill {
  Request r;
  // Holds the first mismatch only; once set, the record in r is not returned.
  tarvo::Error err;

  // Whether the member's value is to be read into the record.
  bool want(Field f, json::Kind kind) {
    // Unknown names are dropped before their kind is looked at, so they can hold anything. Null is
    // handled next, so it never counts as a wrong kind.
    if (f == Field::None) return false;
    if (kind == json::Kind::Null) {
      // Clearing here makes a later object start afresh: variables {"a":1}, then null, then
      // {"b":2} leaves only b.
      if (f == Field::Variables) r.Variables.reset();
      return false;
    }
    const json::Kind expected = f == Field::Variables ? json::Kind::Object : json::Kind::String;
    if (kind == expected) return true;
    if (!err) {
      err = tarvo::Error::New(std::string("cannot decode request: \"") + fieldName(f) + "\" is " +
                              json::KindName(kind) + ", want " +
                              (f == Field::Variables ? "object" : "string"));
    }
    return false;
  }

  // Anything but Query maps to the operation name, so callers must rule out Variables and None
  // first.
  std::string& text(Field f) { return f == Field::Query ? r.Query : r.OperationName; }

  nlohmann::json::object_t& variables() {
    // Creates the object on first use, so even an empty {} in the request leaves the variables set
    // rather than absent.
    if (!r.Variables) r.Variables = nlohmann::json::object();
    return r.Variables->get_ref<nlohmann::json::object_t&>();
  }

  Result<Request> result() && {
    if (err) return err;
    return std::move(r);
  }
};

tarvo::Error notAnObject(json::Kind kind) {
  return tarvo::Error::New(std::string("cannot decode request: want an object, got ") +
                           json::KindName(kind));
}

json::Kind kindOf(simdjson::dom::element_type t) {
  using T = simdjson::dom::element_type;
  switch (t) {
    case T::OBJECT:
      return json::Kind::Object;
    case T::ARRAY:
      return json::Kind::Array;
    case T::STRING:
      return json::Kind::String;
    case T::INT64:
    case T::UINT64:
    case T::DOUBLE:
      return json::Kind::Number;
    case T::BOOL:
      return json::Kind::Bool;
    case T::NULL_VALUE:
      break;
  }
  return json::Kind::Null;
}

// A scalar as the general reader reads it; containers come back empty.
nlohmann::json scalarFromSimdjson(simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::OBJECT:
      return nlohmann::json::object();
    case T::ARRAY:
      return nlohmann::json::array();
    case T::STRING:
      return std::string(std::string_view(e));
    case T::INT64: {
      // Whole numbers without a sign read as unsigned, like the general reader.
      const int64_t v = int64_t(e);
      // simdjson reports 5 as INT64, but nlohmann's parser stores it as unsigned; converting keeps
      // the stored number type the same by either route. -5 stays signed.
      if (v >= 0) return static_cast<uint64_t>(v);
      return v;
    }
    case T::UINT64:
      return uint64_t(e);
    case T::DOUBLE:
      return double(e);
    case T::BOOL:
      return bool(e);
    case T::NULL_VALUE:
      break;
  }
  return nullptr;
}

// Merges the members of a simdjson object into `into`, a repeated name keeping
// its last value, with a stack on the heap instead of recursion.
void mergeFromSimdjson(nlohmann::json::object_t& into, simdjson::dom::object from) {
  // One container still being filled: where its members go and how far the source has been read.
  // The flag tells which iterator pair is in use; the other stays default-constructed.
  struct Frame {
    // Stays valid while the frame is on the stack, because a container gains its next member only
    // after the frames above it are popped. An array that reallocates thus moves only finished
    // items.
    nlohmann::json* to;
    bool object;
    simdjson::dom::object::iterator oi, oend;
    simdjson::dom::array::iterator ai, aend;
  };
  // Kept per thread: most bodies nest a little, and this is on every request.
  thread_local std::vector<Frame> stack;
  // A normal run ends with an empty stack; clearing also drops frames left by a call that an
  // exception cut short, whose pointers would be stale.
  stack.clear();
  auto place = [](nlohmann::json& to, simdjson::dom::element e) {
    // Stores a scalar at once, or an empty container plus a frame for the loop below to fill it.
    // For {"a":{"b":[1]}}, a becomes {} and is pushed, b becomes [] and is pushed, 1 is appended,
    // then both frames are popped.
    to = scalarFromSimdjson(e);
    if (e.type() == simdjson::dom::element_type::OBJECT) {
      simdjson::dom::object o(e);
      stack.push_back({&to, true, o.begin(), o.end(), {}, {}});
    } else if (e.type() == simdjson::dom::element_type::ARRAY) {
      simdjson::dom::array a(e);
      stack.push_back({&to, false, {}, {}, a.begin(), a.end()});
    }
  };
  for (simdjson::dom::key_value_pair kv : from) {
    // The merge is one level deep: a repeated top-level name replaces the old value whole, so a as
    // {"x":1} followed by a as {"y":2} ends as {"y":2}.
    place(into.insert_or_assign(std::string(kv.key), nullptr).first->second, kv.value);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.object) {
        if (top.oi == top.oend) {
          stack.pop_back();
          continue;
        }
        const simdjson::dom::key_value_pair m = *top.oi;
        // Must come before place, which may push a frame and reallocate the stack, leaving top
        // dangling. The array branch steps its iterator early for the same reason.
        ++top.oi;
        auto& obj = top.to->get_ref<nlohmann::json::object_t&>();
        place(obj.insert_or_assign(std::string(m.key), nullptr).first->second, m.value);
      } else {
        if (top.ai == top.aend) {
          stack.pop_back();
          continue;
        }
        const simdjson::dom::element item = *top.ai;
        ++top.ai;
        place(top.to->emplace_back(), item);
      }
    }
  }
}

// Requests are read on every call, so documents simdjson takes are read from
// its tape. What it refuses (a byte that is not UTF-8, an unpaired surrogate,
// bytes after the object, nesting past its depth, numbers out of its range)
// and anything but an object go to the general reader, as does a member of the
// wrong kind, so that both give the same result.
std::optional<Request> decodeFast(std::string_view text) {
  // Longer texts go to the general reader, which also bounds how large the buffers kept by each
  // thread can grow.
  constexpr size_t kMaxFast = 1 << 20;
  if (text.size() > kMaxFast) return std::nullopt;
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  // The false passed to parse means simdjson reads this buffer in place, and it may read
  // SIMDJSON_PADDING bytes past the text. Reserving first ensures that room; assign then fits
  // without reallocating.
  padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(text);
  simdjson::dom::element root;
  if (parser.parse(padded.data(), padded.size(), false).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  simdjson::dom::object obj;
  // A bare null also leaves here, and the general reader turns it into an empty request.
  if (root.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  RequestFill fill;
  for (simdjson::dom::key_value_pair kv : obj) {
    const Field f = fieldOf(kv.key);
    if (!fill.want(f, kindOf(kv.value.type()))) {
      // The half-filled record is discarded and the text read again by the general reader, which
      // produces the error message. Without an error the member was unknown or null and is just
      // skipped.
      if (fill.err) return std::nullopt;
      continue;
    }
    if (f == Field::Variables) {
      mergeFromSimdjson(fill.variables(), simdjson::dom::object(kv.value));
    } else {
      // Copies the characters, since the view points into the parser's storage, which the next
      // parse on this thread overwrites.
      fill.text(f) = std::string_view(kv.value);
    }
  }
  return std::move(fill.r);
}

class GeneralFill : public json::MemberVisitor {
 public:
  bool Want(std::string_view name, json::Kind kind) override {
    // Remembered for Take, which ignores the name it is given and relies on the Want call just
    // before it.
    field_ = fieldOf(name);
    return fill.want(field_, kind);
  }
  void Take(std::string_view, nlohmann::json&& value) override {
    if (field_ != Field::Variables) {
      // want has let only a string through for these members, so get_ref cannot meet another kind.
      fill.text(field_) = std::move(value.get_ref<std::string&>());
      return;
    }
    // The first object is moved in whole; only a repeated variables member needs merging name by
    // name.
    if (!fill.r.Variables) {
      fill.r.Variables = std::move(value);
      return;
    }
    auto& into = fill.variables();
    for (auto& [k, v] : value.get_ref<nlohmann::json::object_t&>()) {
      into.insert_or_assign(k, std::move(v));
    }
  }

  RequestFill fill;

 private:
  Field field_ = Field::None;
};

}  // namespace

Result<Request> DecodeRequest(std::string_view text) {
  // An empty optional means the fast route declined, not that the request is bad; errors come from
  // the general reader alone.
  if (std::optional<Request> fast = decodeFast(text)) return std::move(*fast);
  return DecodeRequestGeneral(text);
}

Result<Request> DecodeRequestGeneral(std::string_view text) {
  GeneralFill fill;
  json::ReadOptions options;
  options.trailing = true;
  Result<json::Kind> kind = json::ReadMembers(text, fill, options);
  if (!kind) return tarvo::Error::Wrap("cannot decode request", kind.error());
  if (*kind == json::Kind::Null) return Request{};
  if (*kind != json::Kind::Object) return notAnObject(*kind);
  return std::move(fill.fill).result();
}

// Location

void Location::AppendJSON(std::string& out) const {
  json::Writer w(out);
  w.BeginObject();
  if (Line != 0) w.Key("line").Int(Line);
  if (Column != 0) w.Key("column").Int(Column);
  w.EndObject();
}

// Path

Path Path::AddFieldName(std::string_view name) const& {
  Path p = *this;
  p.elements_.emplace_back(std::string(name));
  return p;
}

// On a temporary, the existing elements are moved along instead of copied, so chained calls do not
// copy the path at each step.
Path Path::AddFieldName(std::string_view name) && {
  elements_.emplace_back(std::string(name));
  return std::move(*this);
}

Path Path::Pop() const {
  Path p = *this;
  // Popping an empty path gives an empty path.
  if (!p.elements_.empty()) p.elements_.pop_back();
  return p;
}

std::vector<std::string> Path::Items() const {
  std::vector<std::string> items;
  items.reserve(elements_.size());
  for (const auto& e : elements_) items.push_back(itemText(e));
  return items;
}

// Joins the elements with dots, positions in decimal: user, 0, name gives user.0.name. The
// difference between a name and a position is lost in this form.
std::string Path::String() const {
  std::string out;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (i) out += '.';
    if (const auto* s = std::get_if<std::string>(&elements_[i])) {
      out += *s;
    } else {
      out += std::to_string(std::get<int64_t>(elements_[i]));
    }
  }
  return out;
}

// Every piece becomes a name, digits included, so user.0.name yields the string "0" and not a
// position. Empty text yields one empty name, and a..b has an empty name in the middle.
Path MakePath(std::string_view text) {
  std::vector<PathElement> elements;
  while (true) {
    size_t dot = text.find('.');
    elements.emplace_back(std::string(text.substr(0, dot)));
    // Must precede remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return Path(std::move(elements));
}

// Error

void Error::AppendSerialized(std::string& out) const {
  // Writes the message and, when there is one, the path; locations and extensions are not part of
  // this form.
  out += R"({"message":)";
  json::AppendQuoted(out, Message);
  if (!Path.empty()) {
    out += R"(,"path":[)";
    bool first = true;
    for (const auto& e : Path) {
      if (!first) out += ',';
      first = false;
      appendPathElement(out, e);
    }
    out += ']';
  }
  out += '}';
}

std::string Error::Serialize() const {
  std::string out;
  AppendSerialized(out);
  return out;
}

std::string Error::Text() const {
  std::string out;
  if (Extensions && Extensions->is_object()) {
    if (auto it = Extensions->find("file"); it != Extensions->end() && it->is_string()) {
      const auto& file = it->get_ref<const std::string&>();
      out += file.empty() ? "input" : file;
    }
  }
  if (!Locations.empty()) {
    out += ':';
    out += std::to_string(Locations.front().Line);
  }
  if (!Path.empty()) {
    out += ": ";
    out += Path.String();
    out += ' ';
  }
  out += Message;
  return out;
}

std::string Error::GetReason() const {
  // Unset extensions return an empty reason silently; a missing or non-string reason also returns
  // empty but is logged.
  if (!Extensions) return {};
  if (Extensions->is_object()) {
    if (auto it = Extensions->find("reason"); it != Extensions->end()) {
      if (it->is_string()) return it->get<std::string>();
      log::Error().Msg("reasons is not a string type");
      return {};
    }
  }
  log::Error().Msg("no reasons provided");
  return {};
}

void Error::SetReason(std::string_view reason) {
  // Indexing by name throws on a JSON value such as a list or number, so anything but an object is
  // replaced first. An existing object keeps its other members.
  if (!Extensions || !Extensions->is_object()) Extensions = nlohmann::json::object();
  (*Extensions)["reason"] = std::string(reason);
}

// Errors

std::string Errors::Serialize() const {
  std::string out;
  AppendSerialized(out);
  return out;
}

// Writes the elements with commas but no brackets; MarshalJSON adds those, so an empty list comes
// out as {"errors":[]}.
void Errors::AppendSerialized(std::string& out) const {
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i) out += ',';
    Errors[i].AppendSerialized(out);
  }
}

std::string Errors::MarshalJSON() const {
  std::string out = R"({"errors":[)";
  out += Serialize();
  out += "]}";
  return out;
}

void Errors::MarshalGQL(std::ostream& w) const {
  const std::string value = MarshalJSON();
  w.write(value.data(), static_cast<std::streamsize>(value.size()));
  w.put('\n');
  log::Trace().RawJson("GQLMetric", value).Msg("MarshalGQL");
}

Status Errors::UnmarshalGQL(const nlohmann::json& value) {
  if (!value.is_object()) {
    return tarvo::Error::New(std::string("errors: want an object, got ") + value.type_name());
  }
  auto list = value.find("errors");
  // A missing or null list counts as success and adds nothing.
  if (list == value.end() || list->is_null()) return {};
  if (!list->is_array()) {
    return tarvo::Error::New(std::string("errors: \"errors\" is ") + list->type_name() +
                             ", want a list");
  }
  // Gathered apart from the member list, so a bad element further on returns an error with the
  // held errors unchanged.
  std::vector<Error> read;
  read.reserve(list->size());
  for (const auto& item : *list) {
    if (!item.is_object()) {
      return tarvo::Error::New(std::string("errors: an element is ") + item.type_name() +
                               ", want an object");
    }
    auto msg = item.find("message");
    // The message is the one required member; path and extensions may be absent or null, but a
    // wrong kind fails the whole read.
    if (msg == item.end() || !msg->is_string()) {
      return tarvo::Error::New("errors: an element has no string \"message\"");
    }
    Error e;
    e.Message = msg->get<std::string>();
    if (auto p = item.find("path"); p != item.end() && !p->is_null()) {
      if (!p->is_array()) return tarvo::Error::New("errors: \"path\" is not a list");
      for (const auto& el : *p) e.Path.Push(pathElementFromJSON(el));
    }
    if (auto x = item.find("extensions"); x != item.end() && !x->is_null()) {
      if (!x->is_object()) return tarvo::Error::New("errors: \"extensions\" is not an object");
      e.Extensions = *x;
    }
    read.push_back(std::move(e));
  }
  // Appends to the errors already held rather than replacing them.
  for (auto& e : read) Errors.push_back(std::move(e));
  return {};
}

Error FromExternalError(std::string_view reason, std::string_view message,
                        std::string_view operationPath, const std::vector<Location>& locations) {
  Error e;
  e.Message = std::string(message);
  e.Path = MakePath(operationPath);
  // The inner braces form one name and value pair, so nlohmann builds an object; with a single
  // pair of braces it would be a two-element list.
  e.Extensions = nlohmann::json{{"reason", std::string(reason)}};
  e.Locations = locations;
  return e;
}

}  // namespace tarvo::gql
