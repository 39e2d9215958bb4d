/*
 * Turns rows of column values into a Parquet file appended to a string. Schema::Make flattens a
 * checked field tree into leaf columns, and each ColumnWriter buffers levels and values in a State
 * owned by FileWriter::Impl. EndRow validates the row and, once enough is buffered, flushRowGroup
 * has a ChunkEncoder turn each State into a Chunk of compressed pages, possibly on several
 * threads, then copies the chunks out in column order. Close flushes the remaining rows and writes
 * the footer that locates them. Value calls return nothing, so their errors wait in the State
 * until EndRow, which makes them final for the writer.
 */
#include "libs/parquetlib/parquetlib.h"

#include <snappy.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <set>
#include <thread>
#include <utility>

#include "file_format_types.h"
#include "libs/parquetlib/dictionary.h"
#include "libs/parquetlib/rle.h"

namespace tarvo::parquet {

namespace fmt = tarvo::parquet::format;

// ---------------------------------------------------------------------------
// Schema

Node Node::Leaf(std::string name, Type type, Annotation annotation, bool dictionary) {
  Node n;
  n.name = std::move(name);
  n.type = type;
  n.annotation = annotation;
  n.dictionary = dictionary;
  return n;
}

Node Node::Group(std::string name, std::vector<Node> children, Annotation annotation,
                 Repetition repetition) {
  Node n;
  n.name = std::move(name);
  n.group = true;
  n.annotation = annotation;
  n.repetition = repetition;
  n.children = std::move(children);
  return n;
}

Node Node::List(std::string name, Node element) {
  // Whatever name and repetition the caller gave the element is overwritten. Being Required, it
  // adds no level of its own, so a list of plain leaves has maximum definition and repetition
  // level 1, both from the repeated middle group.
  element.name = "element";
  element.repetition = Repetition::Required;
  std::vector<Node> inner;
  inner.push_back(std::move(element));
  std::vector<Node> outer;
  outer.push_back(Group("list", std::move(inner), Annotation::None, Repetition::Repeated));
  return Group(std::move(name), std::move(outer), Annotation::List);
}

Node Node::Map(std::string name, Node key, Node value) {
  key.name = "key";
  key.repetition = Repetition::Required;
  value.name = "value";
  value.repetition = Repetition::Required;
  std::vector<Node> kv;
  kv.push_back(std::move(key));
  kv.push_back(std::move(value));
  std::vector<Node> outer;
  outer.push_back(Group("key_value", std::move(kv), Annotation::None, Repetition::Repeated));
  return Group(std::move(name), std::move(outer), Annotation::Map);
}

namespace {

constexpr size_t kMaxSchemaDepth = 64;

// Walks the tree depth first and appends one descriptor per leaf, so column numbers follow the
// order of the leaves in the schema. The levels are passed by value and count the repeated groups
// from the top down to this node, while path is shared and must be popped on the way out.
Status checkNode(const Node& n, size_t depth, std::vector<std::string>& path, uint8_t def,
                 uint8_t rep, std::vector<ColumnDescriptor>& columns) {
  // Top-level fields are at depth 1, so 64 levels pass and the 65th is refused, which also bounds
  // the recursion here and in flattenSchema.
  if (depth > kMaxSchemaDepth) return Error::New("schema nested deeper than 64 levels");
  if (n.name.empty()) return Error::New("schema field without a name");
  path.push_back(n.name);
  // Only repeated nodes add levels, and they add one to both, so a leaf's two maxima are equal. A
  // list inside a list gives 2 and 2.
  if (n.repetition == Repetition::Repeated) {
    if (def == std::numeric_limits<uint8_t>::max()) return Error::New("too many levels");
    ++def;
    ++rep;
  }
  auto where = [&] {
    std::string p;
    for (const auto& s : path) p += (p.empty() ? "" : ".") + s;
    return p;
  };
  if (n.group) {
    if (n.children.empty()) return Error::New("group " + where() + " has no fields");
    if (n.annotation != Annotation::None && n.annotation != Annotation::List &&
        n.annotation != Annotation::Map) {
      return Error::New("group " + where() + " has a leaf annotation");
    }
    // The views point at the names inside n.children, which stay put during the loop.
    std::set<std::string_view> names;
    for (const auto& c : n.children) {
      if (!names.insert(c.name).second) {
        return Error::New("group " + where() + " repeats the field name " + c.name);
      }
      TARVO_TRY(checkNode(c, depth + 1, path, def, rep, columns));
    }
  } else {
    // List and Map fit no leaf, since they describe groups.
    const bool fits =
        n.annotation == Annotation::None ||
        (n.annotation == Annotation::String && n.type == Type::ByteArray) ||
        ((n.annotation == Annotation::Int64 || n.annotation == Annotation::TimestampMillis) &&
         n.type == Type::Int64);
    if (!fits) return Error::New("leaf " + where() + " has an annotation its type cannot carry");
    if (n.dictionary && n.type == Type::Boolean) {
      return Error::New("leaf " + where() + " is boolean and cannot use a dictionary");
    }
    columns.push_back(ColumnDescriptor{path, n.type, n.dictionary, def, rep});
  }
  // Error returns skip this pop, which does no harm because any error abandons the whole walk
  // together with path.
  path.pop_back();
  return {};
}

}  // namespace

Result<Schema> Schema::Make(std::string rootName, std::vector<Node> fields) {
  Schema s;
  // The root is Required and does not go through checkNode, so it adds no level and its name is
  // left out of the column paths.
  s.root_ = Node::Group(std::move(rootName), std::move(fields));
  if (s.root_.name.empty()) return Error::New("schema root without a name");
  if (s.root_.children.empty()) return Error::New("schema without fields");
  std::vector<std::string> path;
  std::set<std::string_view> names;
  for (const auto& c : s.root_.children) {
    if (!names.insert(c.name).second) return Error::New("schema repeats the field name " + c.name);
    TARVO_TRY(checkNode(c, 1, path, 0, 0, s.columns_));
  }
  return s;
}

// ---------------------------------------------------------------------------
// Buffering

namespace {
template <typename T>
void appendLE(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // the machine is little-endian, as the format
  out.append(b, sizeof(T));
}

const char* typeName(Type t) {
  switch (t) {
    case Type::Boolean:
      return "BOOLEAN";
    case Type::Int32:
      return "INT32";
    case Type::Int64:
      return "INT64";
    case Type::Double:
      return "DOUBLE";
    case Type::ByteArray:
      return "BYTE_ARRAY";
  }
  return "?";
}
}  // namespace

void ColumnWriter::fail(const char* why) {
  // Only the first error is kept, as later ones may merely follow from it. The malformed entry is
  // still buffered, and EndRow then refuses the row.
  if (s_->error.empty()) s_->error = why;
}

// Called by level() once a check there has failed, and works out which one. If neither range nor
// the order of the two levels is at fault, the remaining cause is a repetition level above 0 with
// no row started.
void ColumnWriter::badLevel(uint8_t def, uint8_t rep) {
  const State& s = *s_;
  if (rep > s.maxRep || def > s.maxDef || def < rep) {
    if (s.error.empty()) {
      s_->error = "levels out of range (definition " + std::to_string(def) + ", repetition " +
                  std::to_string(rep) + ")";
    }
  } else {
    fail("repeated entry before the row started");
  }
}

void ColumnWriter::badType(Type t) {
  if (s_->error.empty()) {
    s_->error = std::string(typeName(t)) + " value in a " + typeName(s_->type) + " column";
  }
}

void ColumnWriter::Bytes(std::string_view v, uint8_t rep) {
  State& s = *s_;
  // Texts of up to kInline bytes need no arena, as TextRef copies them itself, and those over
  // kMaxText go on uncopied for BytesRef to reject.
  if (v.size() > TextRef::kInline && v.size() <= kMaxText) {
    // A text never spans blocks: if the rest of the current block is too small, it is given up.
    // After a 40000-byte text 25536 bytes remain, so a 30000-byte one opens a new block. A text
    // above 64 KiB gets a block of exactly its size.
    if (v.size() > s.arenaLeft) {
      constexpr size_t kBlock = 64 << 10;
      const size_t size = std::max(kBlock, v.size());
      // Each block is its own allocation, so growth of the arena vector moves the pointers but not
      // the bytes that earlier TextRefs point at.
      s.arena.push_back(std::unique_ptr<char[]>(new char[size]));
      s.arenaNext = s.arena.back().get();
      s.arenaLeft = size;
    }
    std::memcpy(s.arenaNext, v.data(), v.size());
    v = std::string_view(s.arenaNext, v.size());
    s.arenaNext += v.size();
    s.arenaLeft -= v.size();
  }
  BytesRef(v, rep);
}

// ---------------------------------------------------------------------------
// Encoding a column chunk

namespace {

using Protocol =
    apache::thrift::protocol::TCompactProtocolT<apache::thrift::transport::TMemoryBuffer>;

// Serialises thrift records with the compact protocol.
class ThriftOut {
 public:
  // proto_ is built from buf_, so buf_ has to be declared first.
  ThriftOut() : buf_(std::make_shared<apache::thrift::transport::TMemoryBuffer>()), proto_(buf_) {}
  template <typename T>
  void Append(const T& record, std::string& out) {
    // The buffer is reused between records, so it is emptied first, or the previous record would
    // be written again.
    buf_->resetBuffer();
    record.write(&proto_);
    uint8_t* data = nullptr;
    uint32_t len = 0;
    buf_->getBuffer(&data, &len);
    out.append(reinterpret_cast<const char*>(data), len);
  }

 private:
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buf_;
  Protocol proto_;
};

fmt::Type::type physical(Type t) {
  switch (t) {
    case Type::Boolean:
      return fmt::Type::BOOLEAN;
    case Type::Int32:
      return fmt::Type::INT32;
    case Type::Int64:
      return fmt::Type::INT64;
    case Type::Double:
      return fmt::Type::DOUBLE;
    case Type::ByteArray:
      return fmt::Type::BYTE_ARRAY;
  }
  return fmt::Type::BYTE_ARRAY;
}

// Bytes per value in State::values, not in the page: a boolean takes one byte there and one bit in
// a plain page. Texts are held elsewhere and give 0.
size_t fixedWidth(Type t) {
  switch (t) {
    case Type::Boolean:
      return 1;
    case Type::Int32:
      return 4;
    case Type::Int64:
    case Type::Double:
      return 8;
    case Type::ByteArray:
      return 0;
  }
  return 0;
}

// The encoded form of one column in one row group. The dictionary page is kept apart because it is
// finished last but stands first in the file.
struct Chunk {
  std::string dictionaryPage;  // with its header; empty without a dictionary
  std::string bytes;           // the data pages
  bool hasDictionary = false;
  bool usedPlain = false;
  int64_t numValues = 0;
  int64_t uncompressed = 0;  // pages and headers before compression
  std::string error;
};

// Encodes one column's State into a Chunk, and is used for a single Run. The State must not change
// meanwhile, since the dictionary index holds views into its texts and values.
class ChunkEncoder {
 public:
  ChunkEncoder(const ColumnWriter::State& s, const WriterOptions& o, Chunk& c)
      : s_(s), d_(*s.desc), o_(o), c_(c) {}

  void Run() {
    const size_t n = s_.entries;
    const size_t width = fixedWidth(d_.type);
    const bool texts = d_.type == Type::ByteArray;
    const int defBits = BitWidth(d_.maxDef);
    const int repBits = BitWidth(d_.maxRep);
    dictionary_ = d_.dictionary;
    size_t pageStart = 0;
    size_t valueStart = 0;  // index of the page's first value
    size_t next = 0;        // index of the next value
    size_t plainBytes = 0;  // the page's values in plain form
    // k walks the level entries and next walks the values. They drift apart at empty lists and
    // maps, which have an entry but no value.
    for (size_t k = 0; k < n; ++k) {
      const bool rowStart = d_.maxRep == 0 || s_.reps[k] == 0;
      // Pages are cut only where a row starts, so a row never straddles two pages, and a single
      // large row can take its page well past the target size.
      if (rowStart && k > pageStart) {
        // An estimate that takes the levels as bit-packed without runs: 100 entries at 1 + 1 bits
        // count as 25 bytes.
        const size_t levelBytes =
            ((k - pageStart) * static_cast<size_t>(defBits + repBits) + 7) / 8;
        const size_t valueBytes =
            dictionary_ ? (indices_.size() * static_cast<size_t>(indexBits()) + 7) / 8 : plainBytes;
        // The size is tested before entry k is added, so the page closes with the row that reached
        // the target.
        if (levelBytes + valueBytes >= o_.pageSize || fallbackPending_) {
          writeDataPage(pageStart, k, valueStart, next);
          pageStart = k;
          valueStart = next;
          plainBytes = 0;
          // The switch to plain values waits until the open page is written, because that page's
          // values exist as dictionary indices already. For the rest of the chunk the dictionary
          // stays off, while the pages written before still need it.
          if (fallbackPending_) {
            dictionary_ = false;
            fallbackPending_ = false;
          }
        }
      }
      // An entry below the maximum definition level has no value, so next must stay where it is.
      if (d_.maxDef > 0 && s_.defs[k] != d_.maxDef) continue;
      if (texts) {
        const std::string_view v = s_.texts[next].view();
        if (dictionary_) {
          // The texts lie apart in memory: fetching ahead hides the misses.
          if (next + kPrefetchAhead < s_.texts.size()) prefetch(s_.texts[next + kPrefetchAhead]);
          addToDictionary(v, 4 + v.size());
        } else {
          plainBytes += 4 + v.size();
        }
      } else if (dictionary_) {
        // Fixed-width values are compared as raw bytes, so 0.0 and -0.0 become two dictionary
        // entries.
        addToDictionary(std::string_view(s_.values.data() + next * width, width), width);
      } else {
        plainBytes += width;
      }
      ++next;
    }
    if (n > pageStart) writeDataPage(pageStart, n, valueStart, next);
    // The index is complete only after the last value, hence the dictionary page is written last.
    // It is needed even after a fallback, for the earlier pages.
    if (!index_.Empty()) writeDictionaryPage();
    c_.numValues = static_cast<int64_t>(n);
  }

 private:
  int indexBits() const {
    // Bits needed for the largest index so far, and at least one: 1 entry gives 1 bit, 4 entries
    // give 2, 5 entries give 3. The width grows with the dictionary, so each page records its own.
    return std::max(1, static_cast<int>(std::bit_width(index_.Empty() ? 0 : index_.Size() - 1)));
  }

  void addToDictionary(std::string_view value, size_t plainSize) {
    const DictionaryIndex::Found f = index_.Insert(value, HashText(value, keys_));
    if (f.inserted) {
      dictionaryBytes_ += plainSize;
      // The entry that passes the limit still goes in, as do the remaining values of the page, so
      // the dictionary can end somewhat larger than the limit.
      if (dictionaryBytes_ > o_.dictionaryPageLimit) fallbackPending_ = true;
    }
    // Values that crowd the index end the dictionary as an overfull one does.
    if (f.crowded) [[unlikely]] {
      fallbackPending_ = true;
    }
    // The index is recorded even when a fallback has just been requested, since the open page is
    // still a dictionary page.
    indices_.push_back(f.index);
  }

  void appendLevels(const ValueBuffer<uint8_t>& levels, size_t from, size_t to, int bits,
                    std::string& body) {
    // Four bytes are held open for the length, which is known only after encoding. The place is
    // kept as an offset because appending may move the string's buffer.
    const size_t at = body.size();
    body.append(4, '\0');
    AppendHybrid(std::span<const uint8_t>(levels.data() + from, to - from), bits, body);
    const uint32_t len = static_cast<uint32_t>(body.size() - at - 4);
    std::memcpy(body.data() + at, &len, 4);
  }

  void appendPlain(size_t valueFrom, size_t valueTo) {
    if (d_.type == Type::ByteArray) {
      // Sized once, then filled: most texts are short, and a call per copy
      // would cost more than the copy.
      size_t bytes = 4 * (valueTo - valueFrom);
      for (size_t i = valueFrom; i < valueTo; ++i) bytes += s_.texts[i].size();
      const size_t at = body_.size();
      body_.resize(at + bytes);
      char* o = body_.data() + at;
      for (size_t i = valueFrom; i < valueTo; ++i) {
        if (i + kPrefetchAhead < valueTo) prefetch(s_.texts[i + kPrefetchAhead]);
        const std::string_view v = s_.texts[i].view();
        const uint32_t len = static_cast<uint32_t>(v.size());
        std::memcpy(o, &len, 4);
        copyBytes(o + 4, v.data(), v.size());
        o += 4 + v.size();
      }
      return;
    }
    const size_t width = fixedWidth(d_.type);
    body_.append(s_.values.data() + valueFrom * width, (valueTo - valueFrom) * width);
  }

  static constexpr size_t kPrefetchAhead = 24;

  // Asks for the first kilobyte of v to be brought into the cache.
  static void prefetch(const TextRef& t) {
    // Short texts lie inside the TextRef itself, so there is nothing further to fetch.
    if (t.size() <= TextRef::kInline) return;
    const std::string_view v = t.view();
    const size_t n = std::min<size_t>(v.size(), 1024);
    for (size_t o = 0; o < n; o += 64) __builtin_prefetch(v.data() + o);
  }

  // memcpy, with the short sizes done inline.
  static void copyBytes(char* dst, const char* src, size_t n) {
    if (n <= 16) {
      // Two fixed-size copies that overlap cover every length in the range: for 11 bytes they take
      // bytes 0 to 7 and 3 to 10. Nothing outside src or dst is touched.
      if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
      } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
      } else {
        // Handles 0 to 3 bytes, and an empty text never has its pointer read.
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
      }
    } else if (n <= 32) {
      char a[16], b[16];
      std::memcpy(a, src, 16);
      std::memcpy(b, src + n - 16, 16);
      std::memcpy(dst, a, 16);
      std::memcpy(dst + n - 16, b, 16);
    } else {
      std::memcpy(dst, src, n);
    }
  }

  static void appendText(std::string_view v, std::string& out) {
    appendLE(out, static_cast<uint32_t>(v.size()));
    out.append(v);
  }

  void writeDataPage(size_t from, size_t to, size_t valueFrom, size_t valueTo) {
    // The order in the body is fixed by the format: repetition levels, definition levels, then
    // values. A level section is left out when its maximum is 0, which readers know from the
    // schema.
    body_.clear();
    if (d_.maxRep > 0) appendLevels(s_.reps, from, to, BitWidth(d_.maxRep), body_);
    if (d_.maxDef > 0) appendLevels(s_.defs, from, to, BitWidth(d_.maxDef), body_);
    fmt::Encoding::type encoding = fmt::Encoding::PLAIN;
    if (dictionary_) {
      encoding = fmt::Encoding::PLAIN_DICTIONARY;
      const int bits = indexBits();
      // Readers take the index width from this byte ahead of the indices.
      body_.push_back(static_cast<char>(bits));
      AppendHybrid(std::span<const uint32_t>(indices_), bits, body_);
      // indices_ holds the open page only, and Run measures the next page by its size.
      indices_.clear();
    } else if (d_.type == Type::Boolean) {
      c_.usedPlain = true;
      uint8_t acc = 0;
      int bit = 0;
      for (size_t i = valueFrom; i < valueTo; ++i) {
        // Booleans are packed from the lowest bit up: true, false, true gives the byte 5. A last
        // partial byte is padded with zero bits.
        acc |= static_cast<uint8_t>((s_.values[i] & 1) << bit);
        if (++bit == 8) {
          body_.push_back(static_cast<char>(acc));
          acc = 0;
          bit = 0;
        }
      }
      if (bit > 0) body_.push_back(static_cast<char>(acc));
    } else {
      c_.usedPlain = true;
      appendPlain(valueFrom, valueTo);
    }
    fmt::PageHeader h;
    h.type = fmt::PageType::DATA_PAGE;
    fmt::DataPageHeader dh;
    // Counts level entries, so empty lists and maps are included although they store no value.
    dh.num_values = static_cast<int32_t>(to - from);
    dh.encoding = encoding;
    dh.definition_level_encoding = fmt::Encoding::RLE;
    dh.repetition_level_encoding = fmt::Encoding::RLE;
    h.__set_data_page_header(dh);
    appendPage(h, c_.bytes);
  }

  // Compresses body_ and appends the header and the page to out.
  void appendPage(fmt::PageHeader& h, std::string& out) {
    // The header holds page sizes as 32-bit signed integers. A larger page is dropped and the
    // error noted, and flushRowGroup checks it before copying anything of this chunk.
    if (body_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      if (c_.error.empty()) c_.error = "page larger than 2 GiB";
      return;
    }
    compressed_.clear();
    snappy::Compress(body_.data(), body_.size(), &compressed_);
    h.uncompressed_page_size = static_cast<int32_t>(body_.size());
    h.compressed_page_size = static_cast<int32_t>(compressed_.size());
    const size_t before = out.size();
    thrift_.Append(h, out);
    // The header is never compressed, so its bytes count in the uncompressed total as well.
    c_.uncompressed += static_cast<int64_t>(out.size() - before + body_.size());
    out += compressed_;
  }

  void writeDictionaryPage() {
    body_.clear();
    // Entries must be written in index order, because a data page refers to an entry by its
    // position alone.
    for (auto e : index_.Entries()) {
      if (d_.type == Type::ByteArray) {
        appendText(e, body_);
      } else {
        // A fixed-width entry is already in plain form, so it needs neither conversion nor a
        // length.
        body_.append(e);
      }
    }
    fmt::PageHeader h;
    h.type = fmt::PageType::DICTIONARY_PAGE;
    fmt::DictionaryPageHeader dh;
    dh.num_values = static_cast<int32_t>(index_.Size());
    dh.encoding = fmt::Encoding::PLAIN_DICTIONARY;
    h.__set_dictionary_page_header(dh);
    appendPage(h, c_.dictionaryPage);
    c_.hasDictionary = true;
  }

  const ColumnWriter::State& s_;
  const ColumnDescriptor& d_;
  const WriterOptions& o_;
  Chunk& c_;
  ThriftOut thrift_;
  std::string body_, compressed_;
  bool dictionary_ = false;
  bool fallbackPending_ = false;
  // Encoders on several threads may ask for the keys at once; the initialisation of a function's
  // static variable is thread-safe.
  const HashKeys& keys_ = ProcessHashKeys();
  DictionaryIndex index_;
  // Size of the distinct values in plain form, compared with dictionaryPageLimit.
  size_t dictionaryBytes_ = 0;
  std::vector<uint32_t> indices_;
};

// Runs on worker threads, where an escaping exception would end the process, so failures are
// handed back in the chunk.
void encodeChunk(const ColumnWriter::State& s, const WriterOptions& o, Chunk& c) {
  try {
    ChunkEncoder(s, o, c).Run();
  } catch (const std::bad_alloc&) {
    c.error = "out of memory";
  } catch (const std::exception& e) {
    c.error = e.what();
  }
}

void setAnnotation(fmt::SchemaElement& e, Annotation a) {
  fmt::LogicalType lt;
  switch (a) {
    case Annotation::None:
      // Returns before the logical type is set, so a field without an annotation has neither form
      // in the file.
      return;
    case Annotation::String:
      e.__set_converted_type(fmt::ConvertedType::UTF8);
      lt.__set_STRING(fmt::StringType());
      break;
    case Annotation::Int64: {
      e.__set_converted_type(fmt::ConvertedType::INT_64);
      fmt::IntType it;
      it.bitWidth = 64;
      it.isSigned = true;
      lt.__set_INTEGER(it);
      break;
    }
    case Annotation::TimestampMillis: {
      e.__set_converted_type(fmt::ConvertedType::TIMESTAMP_MILLIS);
      fmt::TimestampType ts;
      ts.isAdjustedToUTC = true;
      ts.unit.__set_MILLIS(fmt::MilliSeconds());
      lt.__set_TIMESTAMP(ts);
      break;
    }
    case Annotation::List:
      e.__set_converted_type(fmt::ConvertedType::LIST);
      lt.__set_LIST(fmt::ListType());
      break;
    case Annotation::Map:
      e.__set_converted_type(fmt::ConvertedType::MAP);
      lt.__set_MAP(fmt::MapType());
      break;
  }
  e.__set_logicalType(lt);
}

// Writes the tree as a flat list, parents before children. Readers rebuild it from the child
// counts: a list "tags" becomes tags with 1 child, list with 1 child, then element.
void flattenSchema(const Node& n, bool root, std::vector<fmt::SchemaElement>& out) {
  fmt::SchemaElement e;
  e.name = n.name;
  // The root carries no repetition in the format.
  if (!root) {
    e.__set_repetition_type(n.repetition == Repetition::Repeated
                                ? fmt::FieldRepetitionType::REPEATED
                                : fmt::FieldRepetitionType::REQUIRED);
  }
  if (n.group) {
    e.__set_num_children(static_cast<int32_t>(n.children.size()));
  } else {
    e.__set_type(physical(n.type));
  }
  setAnnotation(e, n.annotation);
  out.push_back(std::move(e));
  for (const auto& c : n.children) flattenSchema(c, false, out);
}

}  // namespace

// ---------------------------------------------------------------------------
// The file

constexpr int64_t kRowsPerSizeCheck = 16;

struct FileWriter::Impl {
  const Schema* schema;
  WriterOptions options;
  std::string* out;
  // File offsets are counted from here, so out may already hold other data when the writer is
  // made.
  size_t base;  // where the file starts in out
  // Each ColumnWriter points at its element, so the vector must not be resized after the
  // constructor.
  std::vector<ColumnWriter::State> states;
  std::vector<fmt::RowGroup> rowGroups;
  int64_t rowsInGroup = 0;
  int64_t rows = 0;
  // Once set, EndRow and Close return it without doing anything else.
  Error failed;
  bool closed = false;
};

FileWriter::FileWriter(const Schema& schema, WriterOptions options, std::string& out)
    : impl_(std::make_unique<Impl>()) {
  impl_->schema = &schema;
  impl_->options = std::move(options);
  // A page size of 1 gives each row its own page.
  if (impl_->options.pageSize == 0) impl_->options.pageSize = 1;
  if (impl_->options.encoders == 0) impl_->options.encoders = 1;
  impl_->out = &out;
  impl_->base = out.size();
  out += "PAR1";
  impl_->states.resize(schema.Columns().size());
  columns_.reserve(impl_->states.size());
  for (size_t i = 0; i < impl_->states.size(); ++i) {
    auto& st = impl_->states[i];
    st.desc = &schema.Columns()[i];
    st.type = st.desc->type;
    st.maxDef = st.desc->maxDef;
    st.maxRep = st.desc->maxRep;
    columns_.push_back(ColumnWriter(&impl_->states[i]));
  }
}

// Nothing is written here: without Close, the buffered rows and the footer are lost.
FileWriter::~FileWriter() = default;

namespace {
std::string columnPath(const ColumnDescriptor& d) {
  std::string p;
  for (const auto& s : d.path) p += (p.empty() ? "" : ".") + s;
  return p;
}
}  // namespace

Status FileWriter::EndRow() {
  Impl& m = *impl_;
  if (m.failed) return m.failed;
  if (m.closed) return Error::New("row after the file was closed");
  for (auto& s : m.states) {
    // Each column needs exactly one entry at repetition level 0: none means it was forgotten, two
    // means it holds a row more than the others. The counts would otherwise drift apart between
    // columns.
    if (s.rowStarts != 1 || !s.error.empty()) [[unlikely]] {
      m.failed = Error::New(
          "column " + columnPath(*s.desc) + ": " +
          (s.error.empty() ? std::to_string(s.rowStarts) + " row starts in one row" : s.error));
      return m.failed;
    }
    s.rowStarts = 0;
  }
  ++m.rowsInGroup;
  ++m.rows;
  // The row group's size is looked at every few rows: it is a target, not a
  // bound.
  if (m.rowsInGroup % kRowsPerSizeCheck != 0) return {};
  // Happens at most once per row group, at its 16th row, and only while more rows are expected.
  if (m.rowsInGroup == kRowsPerSizeCheck && static_cast<int64_t>(m.options.expectedRows) > m.rows) {
    reserve();
  }
  size_t buffered = 0;
  for (const auto& s : m.states) {
    // Roughly the plain size: the 4 bytes per text stand for its length prefix. Texts held by
    // reference count in full.
    buffered += s.values.size() + s.textBytes + 4 * s.texts.size() + s.defs.size() + s.reps.size();
  }
  if (buffered >= m.options.rowGroupSize) return flushRowGroup();
  return {};
}

// Sizes the column buffers for the expected rows from what the first rows
// took, as far as the row group size allows.
void FileWriter::reserve() {
  Impl& m = *impl_;
  const size_t seen = static_cast<size_t>(m.rowsInGroup);
  size_t perRow = 0;
  for (const auto& s : m.states) {
    perRow += s.values.size() + s.textBytes + 4 * s.texts.size() + s.defs.size() + s.reps.size();
  }
  // Adding 1 rounds up and keeps the division below from dividing by zero. If 16 rows took 1600
  // bytes, this gives 101.
  perRow = perRow / seen + 1;
  // The lesser of the rows expected and the rows that fill a group. A buffer with 32 elements
  // after 16 rows, sized for 1000 rows, gets room for 2000 + 250.
  const size_t rows = std::min(m.options.expectedRows, m.options.rowGroupSize / perRow + 1);
  // A little headroom: rows differ.
  auto grow = [&](auto& v, size_t used) { v.reserve(used * rows / seen + used * rows / seen / 8); };
  for (auto& s : m.states) {
    grow(s.defs, s.defs.size());
    grow(s.reps, s.reps.size());
    grow(s.values, s.values.size());
    grow(s.texts, s.texts.size());
  }
}

Status FileWriter::flushRowGroup() {
  Impl& m = *impl_;
  // Close can arrive here with nothing buffered, and no empty row group is written then.
  if (m.rowsInGroup == 0) return {};
  const size_t n = m.states.size();
  std::vector<Chunk> chunks(n);
  const size_t threads = std::min(m.options.encoders, n);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) encodeChunk(m.states[i], m.options, chunks[i]);
  } else {
    std::vector<std::thread> pool;
    auto work = [&](size_t t) {
      // Columns are dealt out in strides: with 3 threads and 7 columns, the calling thread takes
      // 0, 3 and 6, the next 1 and 4, the last 2 and 5. No two threads share a state or a chunk,
      // so no lock is needed.
      for (size_t i = t; i < n; i += threads) encodeChunk(m.states[i], m.options, chunks[i]);
    };
    try {
      for (size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
    } catch (const std::system_error&) {
      // Fewer threads than asked: the calling thread covers the rest below.
    }
    work(0);
    // Shares whose thread could not be started run here. If 4 were wanted and only one started,
    // the pool has share 1 and this loop runs 2 and 3.
    for (size_t t = pool.size() + 1; t < threads; ++t) work(t);
    // The chunks may be read only after every worker has finished.
    for (auto& th : pool) th.join();
  }
  std::string& out = *m.out;
  // The chunks, and room for the footer of a file that ends here: one
  // allocation instead of a few that copy what came before.
  size_t groupBytes = 0;
  for (const Chunk& c : chunks) groupBytes += c.dictionaryPage.size() + c.bytes.size();
  out.reserve(out.size() + groupBytes + 64 * n + 256);
  fmt::RowGroup rg;
  rg.num_rows = m.rowsInGroup;
  rg.total_byte_size = 0;
  int64_t compressed = 0;
  const int64_t groupStart = static_cast<int64_t>(out.size() - m.base);
  for (size_t i = 0; i < n; ++i) {
    Chunk& c = chunks[i];
    const ColumnDescriptor& d = *m.states[i].desc;
    if (!c.error.empty()) {
      m.failed = Error::New("column " + columnPath(d) + ": " + c.error);
      return m.failed;
    }
    const int64_t start = static_cast<int64_t>(out.size() - m.base);
    // The dictionary page goes ahead of the data pages, and the offsets below rely on that order.
    out += c.dictionaryPage;
    out += c.bytes;
    fmt::ColumnMetaData md;
    md.type = physical(d.type);
    // Both value encodings are listed when a column fell back midway. RLE stands for the levels.
    if (c.hasDictionary) md.encodings.push_back(fmt::Encoding::PLAIN_DICTIONARY);
    if (c.usedPlain) md.encodings.push_back(fmt::Encoding::PLAIN);
    md.encodings.push_back(fmt::Encoding::RLE);
    md.path_in_schema = d.path;
    md.codec = fmt::CompressionCodec::SNAPPY;
    md.num_values = c.numValues;
    md.total_uncompressed_size = c.uncompressed;
    md.total_compressed_size = static_cast<int64_t>(c.dictionaryPage.size() + c.bytes.size());
    md.data_page_offset = start + static_cast<int64_t>(c.dictionaryPage.size());
    if (c.hasDictionary) md.__set_dictionary_page_offset(start);
    fmt::ColumnChunk cc;
    cc.file_offset = start;
    cc.__set_meta_data(md);
    rg.columns.push_back(std::move(cc));
    rg.total_byte_size += c.uncompressed;
    compressed += md.total_compressed_size;
    // Frees the encoded bytes as soon as they are copied, so the chunks and the output are not all
    // held in full together.
    c = Chunk();
    auto& s = m.states[i];
    // Clearing a ValueBuffer keeps its memory for the next row group. rowStarts needs no reset, as
    // EndRow zeroed it or Close found it zero.
    s.defs.clear();
    s.reps.clear();
    s.values.clear();
    s.texts.clear();
    s.arena.clear();
    // Must go along with clearing the arena, or Bytes would write into a freed block.
    s.arenaNext = nullptr;
    s.arenaLeft = 0;
    s.textBytes = 0;
    s.entries = 0;
  }
  rg.__set_file_offset(groupStart);
  rg.__set_total_compressed_size(compressed);
  // The ordinal is a 16-bit field, so later groups all carry 32767.
  rg.__set_ordinal(static_cast<int16_t>(std::min<size_t>(m.rowGroups.size(), 32767)));
  m.rowGroups.push_back(std::move(rg));
  m.rowsInGroup = 0;
  return {};
}

Status FileWriter::Close() {
  Impl& m = *impl_;
  if (m.failed) return m.failed;
  // A second Close succeeds and appends nothing.
  if (m.closed) return {};
  for (auto& s : m.states) {
    // A nonzero count means values were given for a row that EndRow never ended.
    if (s.rowStarts != 0) {
      m.failed = Error::New("column " + columnPath(*s.desc) + ": entries after the last row");
      return m.failed;
    }
  }
  try {
    // Has to precede the metadata, which takes over the finished list of row groups.
    TARVO_TRY(flushRowGroup());
    fmt::FileMetaData fm;
    fm.version = 1;
    flattenSchema(m.schema->Root(), true, fm.schema);
    fm.num_rows = m.rows;
    fm.row_groups = std::move(m.rowGroups);
    fm.__set_created_by(m.options.createdBy);
    std::string& out = *m.out;
    const size_t start = out.size();
    ThriftOut().Append(fm, out);
    // The file ends with the footer, its length and the magic, so a reader starts from the last 8
    // bytes and steps back by the length.
    const uint32_t len = static_cast<uint32_t>(out.size() - start);
    appendLE(out, len);
    out += "PAR1";
  } catch (const std::bad_alloc&) {
    m.failed = Error::New("out of memory");
    return m.failed;
  } catch (const std::exception& e) {
    m.failed = Error::New(std::string("file metadata: ") + e.what());
    return m.failed;
  }
  m.closed = true;
  return {};
}

}  // namespace tarvo::parquet
