// JSON decoding and encoding of the configuration records.
//
// Each record lists its members once, in a table of (key, member) entries near the end of this
// file. Decoding walks the value's members once and dispatches each key through the table;
// encoding writes the entries in table order through the project's writer.

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "controlplane/model/config.h"
#include "libs/utf8/ascii.h"

namespace tarvo::controlplane {

namespace {

using Json = nlohmann::json;

// Where a value sits, for error texts: the record's type name and the member's key.
struct Where {
  // Both views borrow their text. In this file they come from Record<R>::name and from the keys in
  // the field tables, which are string literals and so outlive any decode. An empty `record` marks
  // the top-level value.
  std::string_view record;
  std::string_view key;
};

// A number is quoted with its digits, any other value only by its JSON type. The number 7 at
// record "AccessRole", key "name", type "string" gives "json: cannot unmarshal number 7 into
// AccessRole.name of type string".
Error typeError(const Json& v, const Where& at, std::string_view type) {
  std::string s = "json: cannot unmarshal ";
  s += v.is_number() ? std::string("number ") + v.dump() : std::string(v.type_name());
  s += " into ";
  s.append(at.record);
  if (!at.key.empty()) {
    s += '.';
    s.append(at.key);
  }
  s += " of type ";
  s.append(type);
  return Error::New(std::move(s));
}

// Leaves. A null leaves the target as it is, like a missing key.

Status decode(const Json& v, std::string& out, const Where& at) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, at, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Status decode(const Json& v, bool& out, const Where& at) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(v, at, "bool");
  out = v.get<bool>();
  return {};
}

// The library stores an integer as signed or unsigned, and its parser keeps non-negative literals
// as unsigned: 5 takes the second branch and -5 the first. A literal such as 1.0 is stored as a
// float, so it matches neither branch and is an error even though it has no fraction.
template <class I>
requires std::is_integral_v<I> && std::is_signed_v<I> Status decodeInt(const Json& v, I& out,
                                                                       const Where& at,
                                                                       std::string_view type) {
  if (v.is_null()) return {};
  // is_number_integer() is also true for unsigned values, so they must be kept out here. Read as
  // int64_t, 18446744073709551615 would turn into -1 and pass the range test.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const int64_t n = v.get<int64_t>();
    if (n >= std::numeric_limits<I>::min() && n <= std::numeric_limits<I>::max()) {
      out = static_cast<I>(n);
      return {};
    }
  } else if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    // The limit is never negative, so the cast keeps its value and both sides compare as unsigned.
    // For int32_t, 2147483647 is stored and 2147483648 falls through to the error.
    if (n <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(n);
      return {};
    }
  }
  // Fractions and values out of range fail like any other mismatch.
  return typeError(v, at, type);
}

Status decode(const Json& v, int32_t& out, const Where& at) {
  return decodeInt(v, out, at, "int32");
}
Status decode(const Json& v, int64_t& out, const Where& at) {
  return decodeInt(v, out, at, "int64");
}

// An error from Duration::FromJSON is passed on as it is, so the record and key are not added to
// it here; the enum overloads below do the same.
Status decode(const Json& v, Duration& out, const Where&) {
  if (v.is_null()) return {};
  auto d = Duration::FromJSON(v);
  if (!d) return d.error();
  out = *d;
  return {};
}

// The parser is a template argument, so each enum overload is bound to its own one at compile
// time. Null has to be handled before the call because the enum parsers refuse everything but a
// string.
template <class E, Result<E> (*parse)(const Json&)>
Status decodeEnum(const Json& v, E& out) {
  if (v.is_null()) return {};
  auto r = parse(v);
  if (!r) return r.error();
  out = *r;
  return {};
}
Status decode(const Json& v, IntrospectionMode& out, const Where&) {
  return decodeEnum<IntrospectionMode, IntrospectionModeFromJSON>(v, out);
}
Status decode(const Json& v, FailureMode& out, const Where&) {
  return decodeEnum<FailureMode, FailureModeFromJSON>(v, out);
}
Status decode(const Json& v, PII& out, const Where&) {
  return decodeEnum<PII, PIIFromJSON>(v, out);
}

// A copy of a value made without recursion (the copy constructor recurses once per level of
// nesting). Containers are sized before their members' addresses are taken, so the addresses
// stay valid while the copy fills them.
Json copyValue(const Json& v) {
  Json out;
  // Each entry pairs a source value with the place its copy goes. For {"a":[1,{}]} the root object
  // is made and "a" queued; then the list is sized to 2, the 1 is copied at once and the {} is
  // queued.
  std::vector<std::pair<const Json*, Json*>> work{{&v, &out}};
  while (!work.empty()) {
    // The pair is copied out before the pop, because the pop destroys the entry and later pushes
    // may reuse or move its storage.
    auto [from, to] = work.back();
    work.pop_back();
    if (from->is_object()) {
      *to = Json::object();
      auto& members = to->get_ref<Json::object_t&>();
      for (const auto& [key, member] : from->get_ref<const Json::object_t&>()) {
        // The source map is walked in sorted order, so each new key belongs at the end and the
        // hint spares a search. Map nodes do not move on later inserts, which keeps the queued
        // address of the member valid.
        auto it = members.emplace_hint(members.end(), key, Json());
        if (member.is_structured()) {
          work.emplace_back(&member, &it->second);
        } else {
          // A value that is neither an object nor a list has no levels below it, so a plain
          // assignment cannot recurse here.
          it->second = member;
        }
      }
    } else if (from->is_array()) {
      const auto& items = from->get_ref<const Json::array_t&>();
      *to = Json::array();
      auto& copies = to->get_ref<Json::array_t&>();
      copies.resize(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_structured()) {
          work.emplace_back(&items[i], &copies[i]);
        } else {
          copies[i] = items[i];
        }
      }
    } else {
      *to = *from;
    }
  }
  return out;
}

// Whether a value nests objects and lists deeper than kMaxConfigDepth, found without
// recursion.
bool tooDeep(const Json& v) {
  // The root counts as level 1 and only objects and lists count as levels. With a limit of 2,
  // [[1]] passes, while [[[]]] has a list at level 3 and is refused.
  std::vector<std::pair<const Json*, int>> work{{&v, 1}};
  while (!work.empty()) {
    auto [value, depth] = work.back();
    work.pop_back();
    // Members and items are queued only when they are containers, so this test matters for a root
    // that is a plain value.
    if (!value->is_structured()) continue;
    if (depth > kMaxConfigDepth) return true;
    if (value->is_object()) {
      for (const auto& [key, member] : value->get_ref<const Json::object_t&>()) {
        if (member.is_structured()) work.emplace_back(&member, depth + 1);
      }
    } else {
      for (const Json& item : value->get_ref<const Json::array_t&>()) {
        if (item.is_structured()) work.emplace_back(&item, depth + 1);
      }
    }
  }
  return false;
}

// Shared by the text reader and the check on ready-made values, so both report the limit in the
// same words.
Error tooDeepError() {
  return Error::New("json: invalid configuration document: nesting is deeper than " +
                    std::to_string(kMaxConfigDepth) + " levels");
}

// Builds the decoded value as the library's own reader does, but stops at the first object or
// list nested deeper than kMaxConfigDepth.
class boundedReader {
 public:
  // The `true` makes the library's builder throw on malformed text. A parse that returns false
  // without throwing was therefore stopped by enter(). The builder writes into `root` by
  // reference, so `root` must outlive the reader.
  explicit boundedReader(Json& root) : dom_(root, true) {}

  // The library's SAX interface fixes these method names and signatures. A false result from any
  // of them ends the parse, and the plain values just pass through to the builder.
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  // enter() has to run first: when it refuses, the short circuit keeps the builder from adding the
  // container.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    // Leaving a container gives its level back, so siblings do not add up: [[],[]] reaches depth
    // 2, not 3.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // A template because the library reports different exception types here, such as parse_error for
  // bad syntax and out_of_range for a number like 1e999. The builder throws the one it is given.
  template <class E>
  bool parse_error(std::size_t position, const std::string& token, const E& e) {
    return dom_.parse_error(position, token, e);
  }

  bool TooDeep() const { return tooDeep_; }

 private:
  // Counts the container before comparing, which gives the same levels as tooDeep(): the root is
  // 1. A refused container gets no matching end call, so depth_ stays raised; the parse is over at
  // that point.
  bool enter() {
    if (++depth_ <= kMaxConfigDepth) return true;
    tooDeep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  // Set once and never cleared, so a reader serves a single parse.
  bool tooDeep_ = false;
};

// Unlike the leaves above, a null is stored here as a null value and replaces what the target
// held.
Status decode(const Json& v, Json& out, const Where&) {
  out = copyValue(v);
  return {};
}

// A record's description, specialised for each record by TARVO_RECORD below: `name`, its type
// name for error texts, and `fields`, its members in the order they are written.
template <class R>
struct Record;

// True only once Record<R> has been specialised, since the primary template is declared without a
// body. This keeps the record overloads away from strings, numbers and containers. A
// specialisation must come before the first use that tests the concept for its type.
template <class R>
concept Described = requires {
  Record<R>::fields;
};

// Declared before the containers use them.
template <Described R>
Status decode(const Json& v, R& out, const Where& at);
template <Described R>
void put(json::Writer& w, const R& v);

// Containers. A null empties a list or map and clears an optional.

template <class T>
Status decode(const Json& v, std::optional<T>& out, const Where& at) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Decoding goes into a fresh value, so nothing of an earlier value survives: keys missing from
  // the document get T's defaults. On an error `out` keeps what it had. A record member that is
  // not optional is instead updated in place.
  T value{};
  TARVO_TRY(decode(v, value, at));
  out = std::move(value);
  return {};
}

template <class T>
Status decode(const Json& v, std::vector<T>& out, const Where& at) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, at, "array");
  // Items are built aside and moved in only when all succeed, so a failed decode leaves `out`
  // unchanged. A null item of a leaf type keeps its default: ["a", null] read as strings gives "a"
  // and an empty string.
  std::vector<T> items(v.size());
  // Items share the list's own location, so an error names the member that holds the list but not
  // the index of the bad item.
  for (size_t i = 0; i < v.size(); ++i) TARVO_TRY(decode(v[i], items[i], at));
  out = std::move(items);
  return {};
}

template <class T>
Status decode(const Json& v, TextMap<T>& out, const Where& at) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return typeError(v, at, "object");
  TextMap<T> items;
  // items[key] creates the entry before its value is read. A null value therefore still leaves the
  // key in the map, with a default T when T is a leaf or a record.
  for (const auto& [key, value] : v.items()) TARVO_TRY(decode(value, items[key], at));
  out = std::move(items);
  return {};
}

Status decode(const Json& v, CountMap& out, const Where& at) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return typeError(v, at, "object");
  CountMap items;
  for (const auto& [key, value] : v.items()) {
    // Starts at 0 for each key because a null count leaves it untouched: {"a": null} adds "a" with
    // 0. Reading through int32_t also rejects fractions and counts outside its range.
    int32_t count = 0;
    TARVO_TRY(decode(value, count, at));
    items.Add(key, count);
  }
  out = std::move(items);
  return {};
}

// Encoding.

void put(json::Writer& w, const std::string& v) { w.String(v); }
void put(json::Writer& w, bool v) { w.Bool(v); }
void put(json::Writer& w, int32_t v) { w.Int(v); }
void put(json::Writer& w, int64_t v) { w.Int(v); }
// AppendJSON already yields finished JSON, so the text goes in raw; String() would treat it as
// plain text and quote it again. The enum overload below relies on the same rule.
void put(json::Writer& w, Duration v) {
  std::string s;
  v.AppendJSON(s);
  w.Raw(s);
}
template <class E>
requires std::is_enum_v<E>
void put(json::Writer& w, E v) {
  std::string s;
  AppendJSON(s, v);
  w.Raw(s);
}
// A decoded value as the writer writes one. The writer's walk does not recurse, so a role's
// accessDoc may nest as deep as a configuration document may.
void put(json::Writer& w, const nlohmann::json& v) { w.Value(v); }

// Both are declared ahead of their bodies so that a list of maps and a map of lists can each find
// the other's overload.
template <class T>
void put(json::Writer& w, const std::vector<T>& v);
template <class T>
void put(json::Writer& w, const TextMap<T>& v);

template <class T>
void put(json::Writer& w, const std::vector<T>& v) {
  // An empty list is written as null, not []. Decoding clears a list on null, so it reads back as
  // empty; the two map overloads below follow the same rule.
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : v) put(w, item);
  w.EndArray();
}

template <class T>
void put(json::Writer& w, const TextMap<T>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [key, item] : v) {  // std::string order is bytewise, as required
    w.Key(key);
    put(w, item);
  }
  w.EndObject();
}

void put(json::Writer& w, const CountMap& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [key, count] : v) {  // kept in bytewise key order
    w.Key(key);
    put(w, count);
  }
  w.EndObject();
}

// A member with its key. An empty optional member is left out.
template <class T>
void writeMember(json::Writer& w, std::string_view key, const T& v) {
  // A key must be followed by exactly one value. Each put overload keeps to that, writing null
  // where a container is empty.
  w.Key(key);
  put(w, v);
}

template <class T>
void writeMember(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  // An absent value writes neither key nor null. A present one is unwrapped, and the call goes on
  // to the overload for its plain type.
  if (v) writeMember(w, key, *v);
}

// A map that is there but empty is written {}: null would read back as no map.
template <class T>
void writeMember(json::Writer& w, std::string_view key, const std::optional<TextMap<T>>& v) {
  if (!v) return;
  if (v->empty()) {
    w.Key(key);
    w.BeginObject();
    w.EndObject();
    return;
  }
  writeMember(w, key, *v);
}

// An optional member written as null when empty.
template <class T>
void writeMemberOrNull(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) {
    writeMember(w, key, *v);
  } else {
    w.Key(key).Null();
  }
}

// The record a member pointer belongs to.
template <class M>
struct MemberOf;
// Takes the class out of the pointer's type. For a member inherited from a base that class is the
// base, so its entry would have another Field type and could not join the record's array.
template <class R, class T>
struct MemberOf<T R::*> {
  using Owner = R;
};

// One member of record R: its key, how a value is read into it and how it is written.
template <class R>
struct Field {
  // Members of different types must share one array, so each entry keeps its member's type hidden
  // behind two plain function pointers. `key` is only a view and needs text with static lifetime.
  std::string_view key;
  Status (*read)(const Json& v, R& r, const Where& at);
  void (*write)(json::Writer& w, std::string_view key, const R& r);
};

// An empty optional member is left out, or written as null with NullWhenEmpty.
template <auto Member, bool NullWhenEmpty = false>
constexpr auto field(std::string_view key) {
  using R = typename MemberOf<decltype(Member)>::Owner;
  // The member is a template argument, not a capture, so the lambdas convert to function pointers
  // and the whole table can be a compile-time constant.
  return Field<R>{key,
                  [](const Json& v, R& r, const Where& at) { return decode(v, r.*Member, at); },
                  [](json::Writer& w, std::string_view k, const R& r) {
                    // The branch has to be chosen at compile time: writeMemberOrNull accepts only
                    // optionals, and an ordinary `if` would not compile for other members.
                    if constexpr (NullWhenEmpty) {
                      writeMemberOrNull(w, k, r.*Member);
                    } else {
                      writeMember(w, k, r.*Member);
                    }
                  }};
}

// The entry for a key: the one spelled the same, else the first equal but for ASCII case.
template <class R, size_t N>
const Field<R>* findField(const std::array<Field<R>, N>& fields, std::string_view key) {
  // The exact pass covers the whole table before case is ignored, so an earlier entry that differs
  // only in case cannot take a key that has its own. "MAXDEPTH" finds nothing here and then
  // matches "maxDepth" below.
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (ascii::EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

template <Described R>
Status decode(const Json& v, R& out, const Where& at) {
  constexpr std::string_view record = Record<R>::name;
  if (v.is_null()) return {};
  if (!v.is_object()) {
    // At the top level there is no enclosing member, so the record names itself: a list given for
    // a Config reads "json: cannot unmarshal array into Config of type Config". Inside another
    // record the message points at the member that holds this one.
    return typeError(v, at.record.empty() ? Where{record, {}} : at, record);
  }
  // Members are written straight into `out`; those without a key keep their value, and an error
  // leaves the ones already read in place. Keys come in bytewise order, so when two spellings hit
  // one member the later one is applied last: {"Name":"a","name":"b"} ends with "b".
  for (const auto& [key, value] : v.items()) {
    const Field<R>* match = findField(Record<R>::fields, key);
    if (match == nullptr) continue;  // unknown keys are ignored
    // The location uses the table's spelling, so errors show the proper key even when the document
    // wrote it in another case.
    TARVO_TRY(match->read(value, out, Where{record, match->key}));
  }
  return {};
}

template <Described R>
void put(json::Writer& w, const R& v) {
  w.BeginObject();
  // Table order is output order, so moving an entry changes the bytes written but not what can be
  // read.
  for (const auto& f : Record<R>::fields) f.write(w, f.key, v);
  w.EndObject();
}

// TARVO_RECORD(R, fields...) describes record R; each field is TARVO_FIELD(key, Member) or, for
// an optional member written as null when empty, TARVO_FIELD_OR_NULL(key, Member). Records used
// inside others come first.
#define TARVO_RECORD(R, ...)                         \
  template <>                                        \
  struct Record<R> {                                 \
    using Self = R;                                  \
    static constexpr std::string_view name = #R;     \
    static constexpr std::array fields{__VA_ARGS__}; \
  };
// Self is the alias inside the Record specialisation, so these macros work only within
// TARVO_RECORD's field list.
#define TARVO_FIELD(key, member) field<&Self::member>(key)
// For optional members only; any other type fails to compile in writeMemberOrNull.
#define TARVO_FIELD_OR_NULL(key, member) field<&Self::member, true>(key)

// A member without an entry in its table is neither read nor written, and its key in a document is
// skipped as unknown. The type's name is turned into text for errors, so renaming a record changes
// its messages.
TARVO_RECORD(ConfigurationError, TARVO_FIELD("path", Path), TARVO_FIELD("message", Message))

TARVO_RECORD(RateLimitCallConfig, TARVO_FIELD("path", Path), TARVO_FIELD("allowance", Allowance),
             TARVO_FIELD("period", Period))

TARVO_RECORD(RateLimitCreditConfig, TARVO_FIELD("allowance", Allowance),
             TARVO_FIELD("period", Period))

TARVO_RECORD(ArgumentsValidationConfig, TARVO_FIELD("String", String))

TARVO_RECORD(ValidationConfig, TARVO_FIELD("alias_name", AliasName),
             TARVO_FIELD("directive_name", DirectiveName),
             TARVO_FIELD("operation_name", OperationName),
             TARVO_FIELD_OR_NULL("arguments", Arguments))

TARVO_RECORD(FieldTag, TARVO_FIELD("type", Type), TARVO_FIELD("field", Field),
             TARVO_FIELD("tag", Tag))

TARVO_RECORD(IntegrationExport, TARVO_FIELD("metrics", Metrics), TARVO_FIELD("events", Events))

TARVO_RECORD(DestinationType, TARVO_FIELD("url", Url), TARVO_FIELD("key", Key))

TARVO_RECORD(GQLMetric, TARVO_FIELD("type_count_total", TypeCountTotal),
             TARVO_FIELD("type_counts", TypeCounts), TARVO_FIELD("field_counts", FieldCounts),
             TARVO_FIELD("path_counts", PathCounts), TARVO_FIELD("field_time", FieldTime),
             TARVO_FIELD("path_time", PathTime))

TARVO_RECORD(ErrorReasonsMap, TARVO_FIELD("map", Map))

TARVO_RECORD(ConfigService, TARVO_FIELD("pathTraceId", PathTraceId),
             TARVO_FIELD("pathUserProfile", PathUserProfile),
             TARVO_FIELD("pathUserRole", PathUserRole), TARVO_FIELD("pathUserId", PathUserId),
             TARVO_FIELD("pathClientInfo", PathClientInfo),
             TARVO_FIELD("introspectionQuery", IntrospectionQuery),
             TARVO_FIELD("introspectionHeader", IntrospectionHeader),
             TARVO_FIELD("pollingIntervalSchema", PollingIntervalSchema),
             TARVO_FIELD("pollingIntervalProfile", PollingIntervalProfile),
             TARVO_FIELD("enableExtensionsOutput", EnableExtensionsOutput),
             TARVO_FIELD("anonymousProfile", AnonymousProfile),
             TARVO_FIELD("anonymousRoles", AnonymousRoles),
             TARVO_FIELD("configSchemaStr", ConfigSchemaStr),
             TARVO_FIELD("reductExtensionOutput", ReductExtensionOutput),
             TARVO_FIELD("failureMode", FailureMode), TARVO_FIELD("errors", Errors))

TARVO_RECORD(SecurityProfile, TARVO_FIELD("name", Name), TARVO_FIELD("maxDepth", MaxDepth),
             TARVO_FIELD("maxHeight", MaxHeight), TARVO_FIELD("maxDirectives", MaxDirectives),
             TARVO_FIELD("maxRequestSizeBytes", MaxRequestSizeBytes),
             TARVO_FIELD("maxResponseSizeBytes", MaxResponseSizeBytes),
             TARVO_FIELD("maxRootQueries", MaxRootQueries),
             TARVO_FIELD("maxRootMutations", MaxRootMutations),
             TARVO_FIELD("requireOperationName", RequireOperationName), TARVO_FIELD("pii", Pii),
             TARVO_FIELD("requireFields", RequireFields),
             TARVO_FIELD("requireIdFields", RequireIdFields), TARVO_FIELD("maxAliases", MaxAliases))

TARVO_RECORD(ConfigSecurity, TARVO_FIELD("validation", Validation),
             TARVO_FIELD("disallowHttpGetOperations", DisallowHttpGetOperations),
             TARVO_FIELD("profiles", Profiles), TARVO_FIELD("errors", Errors))

TARVO_RECORD(AccessProfile, TARVO_FIELD("name", Name),
             TARVO_FIELD("introspectionMode", IntrospectionMode))

TARVO_RECORD(AccessRole, TARVO_FIELD("name", Name), TARVO_FIELD("fullAccess", FullAccess),
             TARVO_FIELD("allowedOperations", AllowedOperations), TARVO_FIELD("access", Access),
             TARVO_FIELD("accessDoc", AccessDoc))

TARVO_RECORD(ConfigAccess, TARVO_FIELD("profiles", Profiles), TARVO_FIELD("roles", Roles),
             TARVO_FIELD("errors", Errors))

TARVO_RECORD(RateLimitProfile, TARVO_FIELD("name", Name),
             TARVO_FIELD("extensionOutput", ExtensionOutput), TARVO_FIELD("calls", Calls),
             TARVO_FIELD("credits", Credits), TARVO_FIELD("headerOutput", HeaderOutput),
             TARVO_FIELD("creditsPerMinute", CreditsPerMinute),
             TARVO_FIELD("callsPerMinute", CallsPerMinute),
             TARVO_FIELD("creditsPerHour", CreditsPerHour),
             TARVO_FIELD("callsPerHour", CallsPerHour),
             TARVO_FIELD("creditsPerType", CreditsPerType),
             TARVO_FIELD("creditsPerRootField", CreditsPerRootField))

TARVO_RECORD(ConfigRateLimit, TARVO_FIELD("profiles", Profiles), TARVO_FIELD("errors", Errors))

TARVO_RECORD(ObserveProfile, TARVO_FIELD("name", Name),
             TARVO_FIELD("deprecatedExtension", DeprecatedExtension))

TARVO_RECORD(ConfigObserve, TARVO_FIELD("fieldTags", FieldTags),
             TARVO_FIELD("directiveTags", DirectiveTags), TARVO_FIELD("profiles", Profiles),
             TARVO_FIELD("errors", Errors))

TARVO_RECORD(ConfigExport, TARVO_FIELD("export", Export), TARVO_FIELD("destination", Destination),
             TARVO_FIELD("errors", Errors))

TARVO_RECORD(Config, TARVO_FIELD("service", Service), TARVO_FIELD("security", Security),
             TARVO_FIELD("access", Access), TARVO_FIELD("rateLimit", RateLimit),
             TARVO_FIELD("observe", Observe), TARVO_FIELD("export", Export))

#undef TARVO_FIELD_OR_NULL
#undef TARVO_FIELD
#undef TARVO_RECORD

template <class T>
Status fromJSON(const Json& v, T& out) {
  // Values handed in directly have not passed through boundedReader, so depth is checked here too.
  // It comes before decoding, which means a value that is too deep leaves `out` untouched.
  if (tooDeep(v)) return tooDeepError();
  // The empty Where tells the record overload that this is the top level.
  return decode(v, out, Where{});
}

}  // namespace

// Decodes into a local Config, so a failure returns only the error and the half-filled record is
// dropped.
Result<Config> ConfigFromJSON(const nlohmann::json& v) {
  Config c;
  TARVO_TRY(fromJSON(v, c));
  return c;
}

// Works in two stages: the text is parsed into a generic value under the depth limit, then that
// value is decoded into the record. Syntax errors thus come up before any type mismatch.
Result<Config> DecodeConfig(std::string_view text) {
  Json v;
  try {
    boundedReader reader(v);
    // The default strict mode also rejects text after the value, such as a second object.
    // Malformed input throws, while the depth limit makes the call return false, and TooDeep()
    // confirms that case.
    if (!Json::sax_parse(text, &reader)) {
      if (reader.TooDeep()) return tooDeepError();
      return Error::New("json: invalid configuration document");
    }
  } catch (const Json::exception& e) {
    // The parser's text says where the document broke.
    return Error::New(std::string("json: invalid configuration document: ") + e.what());
  }
  return ConfigFromJSON(v);
}

// These overloads update the caller's object: missing keys keep their current values, and after a
// type error the members read before it stay changed. A caller that needs all or nothing can
// decode into a fresh object and move it over on success.
Status FromJSON(const nlohmann::json& v, Config& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ConfigService& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ConfigSecurity& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ConfigAccess& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ConfigRateLimit& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ConfigObserve& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ConfigExport& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, SecurityProfile& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, RateLimitProfile& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, GQLMetric& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ErrorReasonsMap& out) { return fromJSON(v, out); }

// Each overload writes one complete object at the writer's current position, so it can follow a
// Key() call or stand as a list item.
void AppendJSON(json::Writer& w, const Config& v) { put(w, v); }
void AppendJSON(json::Writer& w, const ConfigService& v) { put(w, v); }
void AppendJSON(json::Writer& w, const ConfigSecurity& v) { put(w, v); }
void AppendJSON(json::Writer& w, const ConfigAccess& v) { put(w, v); }
void AppendJSON(json::Writer& w, const ConfigRateLimit& v) { put(w, v); }
void AppendJSON(json::Writer& w, const ConfigObserve& v) { put(w, v); }
void AppendJSON(json::Writer& w, const ConfigExport& v) { put(w, v); }
void AppendJSON(json::Writer& w, const SecurityProfile& v) { put(w, v); }
void AppendJSON(json::Writer& w, const RateLimitProfile& v) { put(w, v); }
void AppendJSON(json::Writer& w, const GQLMetric& v) { put(w, v); }
void AppendJSON(json::Writer& w, const ErrorReasonsMap& v) { put(w, v); }

}  // namespace tarvo::controlplane
