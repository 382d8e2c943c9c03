#ifndef BASE_VALUES_H_
#define BASE_VALUES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The system's tagged value tree: what JSON text becomes when read and what
// is written out as JSON.
//
// A `Value` is none, a bool, a 32-bit integer, a finite double, a string
// (UTF-8 by convention, never validated), a byte blob, a `ValueDict` or a
// `ValueList`. Values are move-only; copies are explicit (`Clone`). Moving
// leaves the source holding its kind's moved-from payload (an empty string,
// blob, dictionary or list). Asking a value for a payload of another kind
// ends the process; callers test the kind first or use the dictionary's
// find operations. 64-bit integers are not a kind: they travel as decimal
// strings (`MakeInt64StringValue`, `ValueToInt64`).
//
// Values are not synchronised: a tree is used on one sequence at a time and
// handed over by moving it.

namespace base {

class Value;
class ValueDict;
class ValueList;
class ValueView;
namespace internal {
class JsonTreeBuilder;
}

// The kind numbers index every kind-dispatched operation.
enum class ValueKind : uint8_t {
  None = 0,
  Bool = 1,
  Int = 2,
  Double = 3,
  String = 4,
  Binary = 5,
  Dict = 6,
  List = 7,
};

using ValueBlob = std::vector<uint8_t>;

// An ordered map from string keys to values, kept sorted by key (byte-wise,
// a prefix before its extensions) with unique keys. Each value lives in its
// own heap cell, so a pointer to a stored value stays valid until its entry
// is removed or replaced or the dictionary is destroyed; iterators are
// invalidated by every insertion and removal. Lookups are binary searches;
// insertions and removals shift the later entries.
//
// Dotted paths ("a.b.c") address nested dictionaries: the path is split at
// '.', each component is used unchanged as a key, and a '.' that ends the
// path starts no further component for Find and Set.
class ValueDict {
 public:
  struct Entry {
    std::string key;
    std::unique_ptr<Value> value;
  };

  class Iterator {
   public:
    using value_type = std::pair<const std::string&, Value&>;
    Iterator() = default;
    explicit Iterator(Entry* entry) : entry_(entry) {}
    std::pair<const std::string&, Value&> operator*() const {
      return {entry_->key, *entry_->value};
    }
    Iterator& operator++() {
      ++entry_;
      return *this;
    }
    bool operator==(const Iterator& other) const = default;
    Entry* entry() const { return entry_; }

   private:
    Entry* entry_ = nullptr;
  };

  class ConstIterator {
   public:
    ConstIterator() = default;
    explicit ConstIterator(const Entry* entry) : entry_(entry) {}
    std::pair<const std::string&, const Value&> operator*() const {
      return {entry_->key, *entry_->value};
    }
    ConstIterator& operator++() {
      ++entry_;
      return *this;
    }
    bool operator==(const ConstIterator& other) const = default;

   private:
    const Entry* entry_ = nullptr;
  };

  ValueDict();
  ValueDict(ValueDict&& other) noexcept;
  ValueDict& operator=(ValueDict&& other) noexcept;
  ValueDict(const ValueDict&) = delete;
  ValueDict& operator=(const ValueDict&) = delete;
  // Destroys the entries from the last to the first.
  ~ValueDict();

  bool IsEmpty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  Iterator begin() { return Iterator(entries_.data()); }
  Iterator end() { return Iterator(entries_.data() + entries_.size()); }
  ConstIterator begin() const { return ConstIterator(entries_.data()); }
  ConstIterator end() const {
    return ConstIterator(entries_.data() + entries_.size());
  }

  bool Contains(std::string_view key) const;
  Value* Find(std::string_view key);
  const Value* Find(std::string_view key) const;
  // Empty when missing or not an `Int`.
  std::optional<int32_t> FindInt(std::string_view key) const;
  // A `Double`, or an `Int` converted to double; else empty.
  std::optional<double> FindDouble(std::string_view key) const;
  // Null when missing or of another kind.
  const std::string* FindString(std::string_view key) const;
  std::string* FindString(std::string_view key);
  const ValueDict* FindDict(std::string_view key) const;
  ValueDict* FindDict(std::string_view key);
  const ValueList* FindList(std::string_view key) const;
  ValueList* FindList(std::string_view key);

  // Insert or replace; a replaced entry keeps its position and key. Each
  // returns the stored value.
  Value* SetValue(std::string_view key, Value&& value);
  Value* SetBool(std::string_view key, bool value);
  Value* SetInt(std::string_view key, int32_t value);
  Value* SetDouble(std::string_view key, double value);
  Value* SetStringView(std::string_view key, std::string_view value);
  // A null `value` ends the process.
  Value* SetCString(std::string_view key, const char* value);
  Value* SetStringMove(std::string_view key, std::string&& value);
  Value* SetDict(std::string_view key, ValueDict&& value);
  Value* SetList(std::string_view key, ValueList&& value);

  // The same, returning the dictionary so that calls chain.
  ValueDict& WithValue(std::string_view key, Value&& value) &;
  ValueDict&& WithValue(std::string_view key, Value&& value) &&;
  ValueDict& WithInt(std::string_view key, int32_t value) &;
  ValueDict&& WithInt(std::string_view key, int32_t value) &&;
  ValueDict& WithString(std::string_view key, std::string_view value) &;
  ValueDict&& WithString(std::string_view key, std::string_view value) &&;
  ValueDict& WithStringMove(std::string_view key, std::string&& value) &;
  ValueDict&& WithStringMove(std::string_view key, std::string&& value) &&;
  ValueDict& WithDict(std::string_view key, ValueDict&& value) &;
  ValueDict&& WithDict(std::string_view key, ValueDict&& value) &&;

  // The dictionary under `key`, stored there first (replacing any value of
  // another kind) when missing.
  ValueDict& EnsureDict(std::string_view key);

  bool Remove(std::string_view key);
  std::optional<Value> Extract(std::string_view key);
  // Removes the entry at `it`; returns the iterator to the next one.
  Iterator Erase(Iterator it);

  Value* FindByDottedPath(std::string_view path);
  const Value* FindByDottedPath(std::string_view path) const;
  // Creates missing dictionaries on the way but never overwrites a value
  // of another kind: then nothing is stored and the result is null.
  Value* SetByDottedPath(std::string_view path, Value&& value);
  // Dictionaries emptied by the extraction are removed on the way up. A
  // path ending in '.' extracts the empty key of the innermost dictionary.
  std::optional<Value> ExtractByDottedPath(std::string_view path);
  bool RemoveByDottedPath(std::string_view path);

  ValueDict Clone() const;
  bool Equals(const ValueDict& other) const;
  friend bool operator==(const ValueDict& a, const ValueDict& b) {
    return a.Equals(b);
  }

 private:
  friend class internal::JsonTreeBuilder;

  // The first entry whose key is not less than `key`.
  std::vector<Entry>::iterator LowerBound(std::string_view key);
  std::vector<Entry>::const_iterator LowerBound(std::string_view key) const;
  Value* SetCell(std::string_view key, std::unique_ptr<Value> cell);
  void DestroyEntries();

  std::vector<Entry> entries_;
};

// A sequence of values stored inline, in insertion order. Appending may
// move every element, invalidating references to them.
class ValueList {
 public:
  ValueList();
  ValueList(ValueList&& other) noexcept;
  ValueList& operator=(ValueList&& other) noexcept;
  ValueList(const ValueList&) = delete;
  ValueList& operator=(const ValueList&) = delete;
  // Destroys the elements from the last to the first.
  ~ValueList();

  using iterator = std::vector<Value>::iterator;
  using const_iterator = std::vector<Value>::const_iterator;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  size_t size() const;
  bool empty() const;
  Value& operator[](size_t index);
  const Value& operator[](size_t index) const;

  void Append(Value&& value);
  void AppendBool(bool value);
  void AppendInt(int32_t value);
  // Non-finite numbers are stored as 0.0 (see `Value`).
  void AppendDouble(double value);
  void AppendString(std::string&& value);
  void AppendString(std::string_view value);
  void AppendString(const char* value) {
    AppendString(std::string_view(value));
  }
  void AppendDict(ValueDict&& value);
  void AppendList(ValueList&& value);

  // The last element; an empty list ends the process.
  Value& Back();
  const Value& Back() const;
  void Reserve(size_t count);

  ValueList Clone() const;
  bool Equals(const ValueList& other) const;
  friend bool operator==(const ValueList& a, const ValueList& b) {
    return a.Equals(b);
  }

 private:
  friend class internal::JsonTreeBuilder;

  std::vector<Value> values_;
};

class Value {
 public:
  // A `None` value.
  Value() = default;
  explicit Value(bool value) : data_(value) {}
  explicit Value(int32_t value) : data_(value) {}
  // A non-finite number is stored as 0.0 after a non-fatal diagnostic.
  explicit Value(double value);
  explicit Value(std::string_view value)
      : data_(std::in_place_type<std::string>, value) {}
  explicit Value(const char* value) : Value(std::string_view(value)) {}
  explicit Value(std::string&& value) : data_(std::move(value)) {}
  explicit Value(ValueBlob&& value) : data_(std::move(value)) {}
  explicit Value(ValueDict&& value) : data_(std::move(value)) {}
  explicit Value(ValueList&& value) : data_(std::move(value)) {}
  // Pointers other than text must not become bools silently.
  template <typename T>
  explicit Value(T*) = delete;

  Value(Value&& other) noexcept = default;
  Value& operator=(Value&& other) noexcept = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() = default;

  // A value of `kind` with its default payload; a number above 7 ends the
  // process.
  static Value FromKind(int kind);
  static Value ConstructBool(bool value) { return Value(value); }
  static Value ConstructInt(int32_t value) { return Value(value); }
  static Value ConstructDouble(double value) { return Value(value); }
  static Value ConstructString(std::string_view value) { return Value(value); }
  static Value ConstructStringMove(std::string&& value) {
    return Value(std::move(value));
  }
  static Value ConstructDict(ValueDict&& value) {
    return Value(std::move(value));
  }
  static Value ConstructList(ValueList&& value) {
    return Value(std::move(value));
  }

  ValueKind kind() const { return static_cast<ValueKind>(data_.index()); }
  bool is_none() const { return kind() == ValueKind::None; }
  bool is_bool() const { return kind() == ValueKind::Bool; }
  bool is_int() const { return kind() == ValueKind::Int; }
  bool is_double() const { return kind() == ValueKind::Double; }
  bool is_string() const { return kind() == ValueKind::String; }
  bool is_blob() const { return kind() == ValueKind::Binary; }
  bool is_dict() const { return kind() == ValueKind::Dict; }
  bool is_list() const { return kind() == ValueKind::List; }

  // The payload; a value of another kind ends the process.
  bool GetBool() const;
  int32_t GetInt() const;
  double GetDouble() const;
  const std::string& GetString() const;
  std::string& GetString();
  const ValueBlob& GetBlob() const;
  const ValueDict& GetDict() const;
  ValueDict& GetDict();
  const ValueList& GetList() const;
  ValueList& GetList();

  // Null for a null `value` or one of another kind.
  static ValueDict* GetIfDict(Value* value);
  static const ValueDict* GetIfDict(const Value* value);
  ValueDict* GetIfDict() { return GetIfDict(this); }
  const ValueDict* GetIfDict() const { return GetIfDict(this); }

  // Moves the dictionary out, leaving an empty one; other kinds end the
  // process.
  ValueDict TakeDict();

  Value Clone() const;
  bool Equals(const Value& other) const;
  friend bool operator==(const Value& a, const Value& b) { return a.Equals(b); }

  ValueView AsView() const;

 private:
  friend class internal::JsonTreeBuilder;
  friend class ValueView;

  // The alternative index is the kind number.
  std::variant<std::monostate, bool, int32_t, double, std::string, ValueBlob,
               ValueDict, ValueList>
      data_;
};

// A non-owning view of a value, the input of the JSON writer: scalars are
// copied, strings viewed, and blobs, dictionaries and lists referenced. It
// must not outlive what it views.
class ValueView {
 public:
  ValueView() = default;
  ValueView(const Value& value);  // NOLINT(runtime/explicit)
  ValueView(const ValueDict& dict) : data_(&dict) {}  // NOLINT
  ValueView(const ValueList& list) : data_(&list) {}  // NOLINT

  ValueKind kind() const { return static_cast<ValueKind>(data_.index()); }
  bool GetBool() const { return std::get<bool>(data_); }
  int32_t GetInt() const { return std::get<int32_t>(data_); }
  double GetDouble() const { return std::get<double>(data_); }
  std::string_view GetString() const {
    return std::get<std::string_view>(data_);
  }
  const ValueBlob& GetBlob() const {
    return *std::get<const ValueBlob*>(data_);
  }
  const ValueDict& GetDict() const {
    return *std::get<const ValueDict*>(data_);
  }
  const ValueList& GetList() const {
    return *std::get<const ValueList*>(data_);
  }

 private:
  std::variant<std::monostate, bool, int32_t, double, std::string_view,
               const ValueBlob*, const ValueDict*, const ValueList*>
      data_;
};

// Writes the kind's name ("null", "boolean", "integer", "double", "string",
// "binary", "dictionary", "list"), or "Invalid Type (index = N)" for a
// number above 7.
std::ostream& WriteValueKindName(std::ostream& out, int kind);

// A `String` value holding the decimal text of `value`.
Value MakeInt64StringValue(int64_t value);
// Present only for a `String` holding a whole decimal 64-bit number.
std::optional<int64_t> ValueToInt64(const Value* value);
std::optional<int64_t> ValueToInt64(const Value& value);

// ---- Inline definitions that need the complete `Value`.

inline ValueList::iterator ValueList::begin() { return values_.begin(); }
inline ValueList::iterator ValueList::end() { return values_.end(); }
inline ValueList::const_iterator ValueList::begin() const {
  return values_.begin();
}
inline ValueList::const_iterator ValueList::end() const {
  return values_.end();
}
inline size_t ValueList::size() const { return values_.size(); }
inline bool ValueList::empty() const { return values_.empty(); }

}  // namespace base

#endif  // BASE_VALUES_H_
