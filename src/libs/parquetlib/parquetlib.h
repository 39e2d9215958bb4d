// A writer of columnar files in the Apache Parquet format (file format
// version 1): data pages v1 compressed with Snappy, optional dictionary
// encoding per column, REQUIRED fields, and the standard three-level LIST and
// MAP layouts, whose middle groups are the only repeated fields.
//
// Usage: describe the row with a Schema, make a FileWriter over an output
// string, then for each row give every leaf column its values with their
// levels and call EndRow; Close writes the footer.
//
//   auto schema = Schema::Make("row", {Node::Leaf("id", Type::Int64, Annotation::Int64),
//                                      Node::List("tags", Node::Leaf("element", ...))});
//   FileWriter w(*schema, {}, out);
//   w.Column(0).Int64(42);
//   w.Column(1).Bytes("a", 0); w.Column(1).Bytes("b", 1);   // ["a", "b"]
//   w.EndRow();
//   w.Close();
//
// Levels: a leaf column's value sits at its maximum definition level; an empty
// list or map is a level entry without a value (Empty) whose definition level
// says how many of the repeated groups above the leaf are present. The
// repetition level of an entry is 0 at the start of a row and otherwise names
// the repeated group that repeats.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/errors/errors.h"

namespace tarvo::parquet {

enum class Type : uint8_t { Boolean, Int32, Int64, Double, ByteArray };

// The annotation of a field: its converted type and the matching logical type.
enum class Annotation : uint8_t {
  None,
  String,           // UTF8 / STRING
  Int64,            // INT_64 / INTEGER(64, signed)
  TimestampMillis,  // TIMESTAMP_MILLIS / TIMESTAMP(MILLIS, adjusted to UTC)
  List,             // LIST
  Map,              // MAP
};

enum class Repetition : uint8_t { Required, Repeated };

// One field of the schema: a leaf of a physical type, or a group.
struct Node {
  std::string name;
  Repetition repetition = Repetition::Required;
  bool group = false;
  Type type = Type::Int32;
  Annotation annotation = Annotation::None;
  bool dictionary = false;  // leaves: dictionary-encode the column
  std::vector<Node> children;

  static Node Leaf(std::string name, Type type, Annotation annotation = Annotation::None,
                   bool dictionary = false);
  static Node Group(std::string name, std::vector<Node> children,
                    Annotation annotation = Annotation::None,
                    Repetition repetition = Repetition::Required);
  // name (LIST) > repeated group "list" > element (renamed "element").
  static Node List(std::string name, Node element);
  // name (MAP) > repeated group "key_value" > key ("key"), value ("value").
  static Node Map(std::string name, Node key, Node value);
};

// A leaf column as the file sees it.
struct ColumnDescriptor {
  std::vector<std::string> path;
  Type type = Type::Int32;
  bool dictionary = false;
  uint8_t maxDef = 0;
  uint8_t maxRep = 0;
};

class Schema {
 public:
  // Checks the tree: a non-empty root, non-empty groups, no empty names,
  // unique names among siblings, dictionaries not on booleans, leaf
  // annotations that fit the type, no deeper nesting than 64 levels.
  static Result<Schema> Make(std::string rootName, std::vector<Node> fields);

  const Node& Root() const { return root_; }
  const std::vector<ColumnDescriptor>& Columns() const { return columns_; }

 private:
  Node root_;
  std::vector<ColumnDescriptor> columns_;
};

struct WriterOptions {
  size_t pageSize = 8192;                // target bytes of a data page's values and levels
  size_t rowGroupSize = 128 << 20;       // rows go to a new row group past this many bytes
  size_t dictionaryPageLimit = 1 << 20;  // past this, a column falls back to plain values
  std::string createdBy = "tarvo parquetlib";
  // Threads that encode and compress the columns of a row group; 1 encodes
  // them on the calling thread.
  size_t encoders = 1;
  // The rows the caller means to write, when known: after the first rows the
  // column buffers are sized for them at once instead of growing step by step.
  size_t expectedRows = 0;
};

// A growable array of trivially copyable T whose appends are inline and
// cheap: a column takes one per value.
template <typename T>
class ValueBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ValueBuffer() = default;
  ValueBuffer(ValueBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  ValueBuffer& operator=(ValueBuffer&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  ~ValueBuffer() { std::free(data_); }

  [[gnu::always_inline]] void push_back(T v) {
    if (size_ == cap_) [[unlikely]] {
      reserve(cap_ < 16 ? 16 : cap_ * 2);
    }
    data_[size_++] = v;
  }
  // A new T made in place from args (no temporary to copy from).
  template <typename... A>
  [[gnu::always_inline]] void emplace_back(A&&... args) {
    if (size_ == cap_) [[unlikely]] {
      reserve(cap_ < 16 ? 16 : cap_ * 2);
    }
    new (data_ + size_++) T(std::forward<A>(args)...);
  }
  [[gnu::always_inline]] void append(const T* v, size_t n) {
    if (n > cap_ - size_) [[unlikely]] {
      reserve(std::max(size_ + n, cap_ * 2));
    }
    std::memcpy(data_ + size_, v, n * sizeof(T));
    size_ += n;
  }
  // Throws std::bad_alloc when the memory is not there.
  void reserve(size_t n) {
    if (n <= cap_) return;
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* p = std::realloc(data_, n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    cap_ = n;
  }
  void clear() { size_ = 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return data_; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// A text as a column holds it: up to kInline bytes in place, longer ones by
// reference. Short texts are copied while the caller's memory is at hand, so
// the encoder later reads them from one array instead of from all over.
class TextRef {
 public:
  // Texts this short are copied (the small texts of strings kept in place by
  // the standard library are all of them).
  static constexpr size_t kInline = 15;

  TextRef() = default;
  [[gnu::always_inline]] explicit TextRef(std::string_view v) {
    const char* p = v.data();
    const size_t n = v.size();
    char* in = raw_ + 1;
    if (n > kInline) {
      raw_[0] = kLong;
      const uint32_t len = static_cast<uint32_t>(n);
      std::memcpy(raw_ + 1, &len, 4);
      std::memcpy(raw_ + 8, &p, sizeof p);
      return;
    }
    raw_[0] = static_cast<char>(n);
    if (n >= 8) {
      std::memcpy(in, p, 8);
      std::memcpy(in + n - 8, p + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(in, p, 4);
      std::memcpy(in + n - 4, p + n - 4, 4);
    } else if (n > 0) {
      in[0] = p[0];
      in[n / 2] = p[n / 2];
      in[n - 1] = p[n - 1];
    }
  }
  // Points into this TextRef for short texts: valid while it stays in place.
  std::string_view view() const {
    if (raw_[0] != kLong) return {raw_ + 1, static_cast<size_t>(raw_[0])};
    const char* p;
    std::memcpy(&p, raw_ + 8, sizeof p);
    return {p, size()};
  }
  size_t size() const {
    if (raw_[0] != kLong) return static_cast<size_t>(raw_[0]);
    uint32_t len;
    std::memcpy(&len, raw_ + 1, 4);
    return len;
  }

 private:
  static constexpr char kLong = 0x7f;
  // Short: the length, then the bytes. Long: kLong, the length at 1, the
  // pointer at 8.
  alignas(8) char raw_[16] = {};
};
static_assert(sizeof(TextRef) == 16);

// The values and levels of one leaf column in the open row group. The value
// calls are inline: a batch makes hundreds of thousands of them.
class ColumnWriter {
 public:
  // A value at the column's maximum definition level.
  [[gnu::always_inline]] void Bool(bool v, uint8_t rep = 0) {
    value(Type::Boolean, rep);
    s_->values.push_back(v ? 1 : 0);
  }
  [[gnu::always_inline]] void Int32(int32_t v, uint8_t rep = 0) { fixed(Type::Int32, v, rep); }
  [[gnu::always_inline]] void Int64(int64_t v, uint8_t rep = 0) { fixed(Type::Int64, v, rep); }
  [[gnu::always_inline]] void Double(double v, uint8_t rep = 0) { fixed(Type::Double, v, rep); }
  // A text, copied.
  void Bytes(std::string_view v, uint8_t rep = 0);
  // A text without a copy: it must stay unchanged until Close returns.
  [[gnu::always_inline]] void BytesRef(std::string_view v, uint8_t rep = 0) {
    if (v.size() > kMaxText) [[unlikely]] {
      fail("value longer than a page can hold");
      v = {};
    }
    value(Type::ByteArray, rep);
    s_->texts.emplace_back(v);
    s_->textBytes += v.size();
  }
  // A level entry without a value: an empty list or map.
  [[gnu::always_inline]] void Empty(uint8_t def, uint8_t rep = 0) {
    if (def >= s_->maxDef) [[unlikely]] {
      fail("an entry without a value must sit below the leaf's definition level");
    }
    level(def, rep);
  }

  // What the column holds until its row group is written.
  struct State {
    const ColumnDescriptor* desc = nullptr;
    Type type = Type::Int32;
    uint8_t maxDef = 0;
    uint8_t maxRep = 0;
    ValueBuffer<uint8_t> defs;  // only when maxDef > 0
    ValueBuffer<uint8_t> reps;  // only when maxRep > 0
    ValueBuffer<char> values;   // fixed-width types: plain form; booleans one byte each
    // BYTE_ARRAY values: short ones in place, longer ones as views of the
    // caller's texts (BytesRef) or of arena blocks holding copies (Bytes).
    ValueBuffer<TextRef> texts;
    std::vector<std::unique_ptr<char[]>> arena;
    char* arenaNext = nullptr;
    size_t arenaLeft = 0;
    size_t textBytes = 0;  // sum of the texts' sizes
    size_t entries = 0;
    size_t rowStarts = 0;  // entries at repetition level 0 since the last row ended
    std::string error;     // the first malformed entry
  };

 private:
  friend class FileWriter;
  // A page holds at most 2^31 - 1 bytes, a text's length prefix included.
  static constexpr size_t kMaxText = (size_t{1} << 31) - 64;

  explicit ColumnWriter(State* s) : s_(s) {}

  [[gnu::always_inline]] void level(uint8_t def, uint8_t rep) {
    State& s = *s_;
    if (rep > s.maxRep || def > s.maxDef || (rep > 0 && (def < rep || s.rowStarts == 0)))
        [[unlikely]] {
      badLevel(def, rep);
    }
    if (s.maxDef > 0) s.defs.push_back(def);
    if (s.maxRep > 0) s.reps.push_back(rep);
    s.rowStarts += rep == 0;
    ++s.entries;
  }
  [[gnu::always_inline]] void value(Type t, uint8_t rep) {
    if (s_->type != t) [[unlikely]] {
      badType(t);
    }
    level(s_->maxDef, rep);
  }
  template <typename T>
  [[gnu::always_inline]] void fixed(Type t, T v, uint8_t rep) {
    value(t, rep);
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // the machine is little-endian, as the format
    s_->values.append(b, sizeof(T));
  }
  void badLevel(uint8_t def, uint8_t rep);
  void badType(Type t);
  void fail(const char* why);

  State* s_;
};

class FileWriter {
 public:
  // Appends "PAR1" to out; everything else is appended by EndRow and Close.
  // The schema must outlive the writer.
  FileWriter(const Schema& schema, WriterOptions options, std::string& out);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  ColumnWriter& Column(size_t i) { return columns_[i]; }
  size_t NumColumns() const { return columns_.size(); }

  // Ends the row: every column must have had at least one entry at repetition
  // level 0 for it, and entries must be well-formed for the column. The row
  // group is written once its buffered data passes the row group size.
  Status EndRow();
  // Writes the open row group and the footer.
  Status Close();

 private:
  Status flushRowGroup();
  void reserve();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<ColumnWriter> columns_;
};

}  // namespace tarvo::parquet
