/*
 * Implements a JSON-like value tree. `Value` holds one of eight kinds in a variant, `ValueDict`
 * keeps its entries sorted by key with each value in its own heap cell, and `ValueList` holds
 * values in order. Dictionary lookups binary-search the sorted entries, and setters keep that
 * order by appending, replacing in place or inserting. Dotted paths walk nested dictionaries one
 * component at a time, creating them on set and pruning emptied ones on extract. Typed getters end
 * the process on a kind mismatch, while the `Find...` forms return null or no value.
 */
#include "base/values.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/check.h"
#include "base/notreached.h"
#include "base/string_number_conversions.h"

namespace base {
namespace {

// Byte-wise order over the common prefix, the shorter key first; this is
// what std::string_view's comparison does with char_traits<char>, which
// compares as unsigned char.
bool KeyLess(std::string_view a, std::string_view b) { return a < b; }

// A non-finite double is a caller's mistake that must not stop the process
// (such values can never be written as JSON), so it is reported and
// replaced instead of checked.
void ReportNonFiniteDouble() {
  std::fputs(
      "NOTREACHED hit. Non-finite (i.e. NaN or positive/negative infinity) "
      "values cannot be represented in JSON\n",
      stderr);
}

// NaN or infinity becomes 0.0 after the report, so a double stored through the `Value(double)`
// constructor is finite; for example, `Value(1.0 / 0.0)` holds 0.0.
double FiniteOrZero(double value) {
  if (std::isfinite(value)) return value;
  ReportNonFiniteDouble();
  return 0.0;
}

}  // namespace

// ---- Value

Value::Value(double value) : data_(FiniteOrZero(value)) {}

// Builds the default value of a kind given as a number, such as 0 for Int or an empty dictionary
// for Dict; numbers outside 0..7 end the process before the cast.
Value Value::FromKind(int kind) {
  CHECK(kind >= 0 && kind <= 7) << "value kind " << kind;
  switch (static_cast<ValueKind>(kind)) {
    case ValueKind::None:
      return Value();
    case ValueKind::Bool:
      return Value(false);
    case ValueKind::Int:
      return Value(0);
    case ValueKind::Double:
      return Value(0.0);
    case ValueKind::String:
      return Value(std::string());
    case ValueKind::Binary:
      return Value(ValueBlob());
    case ValueKind::Dict:
      return Value(ValueDict());
    case ValueKind::List:
      return Value(ValueList());
  }
  NOTREACHED() << "value kind " << static_cast<int>(kind);
  __builtin_unreachable();
}

// Each typed getter checks the kind first, so calling the wrong one ends the process instead of
// throwing `std::bad_variant_access`.
bool Value::GetBool() const {
  CHECK(is_bool());
  return std::get<bool>(data_);
}

int32_t Value::GetInt() const {
  CHECK(is_int());
  return std::get<int32_t>(data_);
}

double Value::GetDouble() const {
  CHECK(is_double());
  return std::get<double>(data_);
}

const std::string& Value::GetString() const {
  CHECK(is_string());
  return std::get<std::string>(data_);
}

std::string& Value::GetString() {
  CHECK(is_string());
  return std::get<std::string>(data_);
}

const ValueBlob& Value::GetBlob() const {
  CHECK(is_blob());
  return std::get<ValueBlob>(data_);
}

const ValueDict& Value::GetDict() const {
  CHECK(is_dict());
  return std::get<ValueDict>(data_);
}

ValueDict& Value::GetDict() {
  CHECK(is_dict());
  return std::get<ValueDict>(data_);
}

const ValueList& Value::GetList() const {
  CHECK(is_list());
  return std::get<ValueList>(data_);
}

ValueList& Value::GetList() {
  CHECK(is_list());
  return std::get<ValueList>(data_);
}

// The static form accepts null and any kind and returns null unless the value holds a dictionary,
// which lets `ValueDict::FindDict` pass `Find`'s result straight in.
ValueDict* Value::GetIfDict(Value* value) {
  return value ? std::get_if<ValueDict>(&value->data_) : nullptr;
}

const ValueDict* Value::GetIfDict(const Value* value) {
  return value ? std::get_if<ValueDict>(&value->data_) : nullptr;
}

// The dictionary is moved out, and the move constructor empties it, so this value stays of Dict
// kind and now holds an empty dictionary.
ValueDict Value::TakeDict() { return std::move(GetDict()); }

// Dictionaries and lists are cloned element by element and strings are copied into new strings, so
// changing the clone's containers leaves this value's containers alone.
Value Value::Clone() const {
  // A variant left valueless by a throwing assignment has no kind to copy, so the process ends.
  CHECK(!data_.valueless_by_exception());
  switch (kind()) {
    case ValueKind::None:
      return Value();
    case ValueKind::Bool:
      return Value(std::get<bool>(data_));
    case ValueKind::Int:
      return Value(std::get<int32_t>(data_));
    case ValueKind::Double:
      return Value(std::get<double>(data_));
    case ValueKind::String:
      return Value(std::string_view(std::get<std::string>(data_)));
    case ValueKind::Binary:
      return Value(ValueBlob(std::get<ValueBlob>(data_)));
    case ValueKind::Dict:
      return Value(std::get<ValueDict>(data_).Clone());
    case ValueKind::List:
      return Value(std::get<ValueList>(data_).Clone());
  }
  NOTREACHED();
  __builtin_unreachable();
}

// Variant equality is false whenever the held kinds differ, so Int 1 and Double 1.0 are not equal.
bool Value::Equals(const Value& other) const { return data_ == other.data_; }

ValueView Value::AsView() const { return ValueView(*this); }

// Scalars are copied, but strings, blobs, dictionaries and lists are held by string_view or by
// pointer into `value`, so the view must not outlive `value` or be kept across changes to it; for
// None, `data_` stays default-constructed.
ValueView::ValueView(const Value& value) {
  CHECK(!value.data_.valueless_by_exception());
  switch (value.kind()) {
    case ValueKind::None:
      break;
    case ValueKind::Bool:
      data_ = value.GetBool();
      break;
    case ValueKind::Int:
      data_ = value.GetInt();
      break;
    case ValueKind::Double:
      data_ = value.GetDouble();
      break;
    case ValueKind::String:
      data_ = std::string_view(value.GetString());
      break;
    case ValueKind::Binary:
      data_ = &value.GetBlob();
      break;
    case ValueKind::Dict:
      data_ = &value.GetDict();
      break;
    case ValueKind::List:
      data_ = &value.GetList();
      break;
  }
}

// Names are picked by index, so kind 2 prints "integer"; a number outside 0..7 prints "Invalid
// Type (index = n)".
std::ostream& WriteValueKindName(std::ostream& out, int kind) {
  static constexpr const char* kNames[] = {
      "null",   "boolean", "integer",    "double",
      "string", "binary",  "dictionary", "list",
  };
  if (kind < 0 || kind > 7) {
    return out << "Invalid Type (index = " << kind << ")";
  }
  return out << kNames[kind];
}

// `Value` ints are 32-bit, so a 64-bit number is stored as decimal text: 5000000000 becomes the
// string "5000000000", and `ValueToInt64` reads it back.
Value MakeInt64StringValue(int64_t value) {
  return Value(Int64ToDecimalString(value));
}

// Only a string value that `ParseDecimalInt64` accepts yields a number; null, an Int value such as
// 7, and every other kind yield nothing.
std::optional<int64_t> ValueToInt64(const Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  int64_t number = 0;
  if (!ParseDecimalInt64(value->GetString(), &number)) return std::nullopt;
  return number;
}

std::optional<int64_t> ValueToInt64(const Value& value) {
  return ValueToInt64(&value);
}

// ---- ValueDict

ValueDict::ValueDict() = default;

// The source vector is cleared explicitly, so it is known to be empty afterwards instead of being
// left in a moved-from state.
ValueDict::ValueDict(ValueDict&& other) noexcept
    : entries_(std::move(other.entries_)) {
  other.entries_.clear();
}

// Self-move returns early; otherwise `DestroyEntries` would destroy the very entries about to be
// taken.
ValueDict& ValueDict::operator=(ValueDict&& other) noexcept {
  if (this == &other) return *this;
  DestroyEntries();
  entries_ = std::move(other.entries_);
  other.entries_.clear();
  return *this;
}

ValueDict::~ValueDict() { DestroyEntries(); }

// Entries are popped from the back, so values are destroyed from the largest key to the smallest.
void ValueDict::DestroyEntries() {
  while (!entries_.empty()) entries_.pop_back();
}

// `entries_` stays sorted by `KeyLess` with unique keys; this binary search returns the first
// entry whose key is not less than `key`, or the end.
std::vector<ValueDict::Entry>::iterator ValueDict::LowerBound(
    std::string_view key) {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& entry, std::string_view k) {
                            return KeyLess(entry.key, k);
                          });
}

std::vector<ValueDict::Entry>::const_iterator ValueDict::LowerBound(
    std::string_view key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& entry, std::string_view k) {
                            return KeyLess(entry.key, k);
                          });
}

bool ValueDict::Contains(std::string_view key) const {
  return Find(key) != nullptr;
}

Value* ValueDict::Find(std::string_view key) {
  auto it = LowerBound(key);
  // The lower bound is only an insertion point, so the key must also match: searching "b" in
  // {"a","c"} lands on "c" and returns null.
  return it != entries_.end() && it->key == key ? it->value.get() : nullptr;
}

const Value* ValueDict::Find(std::string_view key) const {
  auto it = LowerBound(key);
  return it != entries_.end() && it->key == key ? it->value.get() : nullptr;
}

std::optional<int32_t> ValueDict::FindInt(std::string_view key) const {
  const Value* value = Find(key);
  if (!value || !value->is_int()) return std::nullopt;
  return value->GetInt();
}

// An Int value is widened, so a stored 3 reads as 3.0; any other kind gives no value.
std::optional<double> ValueDict::FindDouble(std::string_view key) const {
  const Value* value = Find(key);
  if (!value) return std::nullopt;
  if (value->is_double()) return value->GetDouble();
  if (value->is_int()) return static_cast<double>(value->GetInt());
  return std::nullopt;
}

const std::string* ValueDict::FindString(std::string_view key) const {
  const Value* value = Find(key);
  return value && value->is_string() ? &value->GetString() : nullptr;
}

std::string* ValueDict::FindString(std::string_view key) {
  Value* value = Find(key);
  return value && value->is_string() ? &value->GetString() : nullptr;
}

const ValueDict* ValueDict::FindDict(std::string_view key) const {
  return Value::GetIfDict(Find(key));
}

ValueDict* ValueDict::FindDict(std::string_view key) {
  return Value::GetIfDict(Find(key));
}

const ValueList* ValueDict::FindList(std::string_view key) const {
  const Value* value = Find(key);
  return value && value->is_list() ? &value->GetList() : nullptr;
}

ValueList* ValueDict::FindList(std::string_view key) {
  Value* value = Find(key);
  return value && value->is_list() ? &value->GetList() : nullptr;
}

// Each value lives in its own heap cell, so the returned pointer stays valid when later insertions
// move entries in the vector; it dies when its key is replaced or removed, or when the dictionary
// is destroyed.
Value* ValueDict::SetCell(std::string_view key, std::unique_ptr<Value> cell) {
  Value* stored = cell.get();
  // Keys often arrive in order; appending then needs no search.
  if (entries_.empty() || KeyLess(entries_.back().key, key)) {
    entries_.push_back(Entry{std::string(key), std::move(cell)});
    return stored;
  }
  auto it = LowerBound(key);
  // An existing key keeps its position, and only its cell is swapped.
  if (it != entries_.end() && it->key == key) {
    // The old value dies only after the entry points at the new one.
    std::unique_ptr<Value> old = std::exchange(it->value, std::move(cell));
    return stored;
  }
  // Inserting at the lower bound keeps the order: adding "b" to {"a","c"} places it just before
  // "c".
  entries_.insert(it, Entry{std::string(key), std::move(cell)});
  return stored;
}

Value* ValueDict::SetValue(std::string_view key, Value&& value) {
  return SetCell(key, std::make_unique<Value>(std::move(value)));
}

Value* ValueDict::SetBool(std::string_view key, bool value) {
  return SetValue(key, Value(value));
}

Value* ValueDict::SetInt(std::string_view key, int32_t value) {
  return SetValue(key, Value(value));
}

Value* ValueDict::SetDouble(std::string_view key, double value) {
  return SetValue(key, Value(value));
}

Value* ValueDict::SetStringView(std::string_view key, std::string_view value) {
  return SetValue(key, Value(value));
}

// A null C string ends the process instead of being turned into a string_view.
Value* ValueDict::SetCString(std::string_view key, const char* value) {
  CHECK(value);
  return SetValue(key, Value(std::string_view(value)));
}

Value* ValueDict::SetStringMove(std::string_view key, std::string&& value) {
  return SetValue(key, Value(std::move(value)));
}

Value* ValueDict::SetDict(std::string_view key, ValueDict&& value) {
  return SetValue(key, Value(std::move(value)));
}

Value* ValueDict::SetList(std::string_view key, ValueList&& value) {
  return SetValue(key, Value(std::move(value)));
}

// The & forms return the same dictionary for chaining on a variable; the && forms let a temporary
// be built in one expression, such as `ValueDict().WithInt("a", 1).WithString("b", "x")`, and
// moved into place.
ValueDict& ValueDict::WithValue(std::string_view key, Value&& value) & {
  SetValue(key, std::move(value));
  return *this;
}
ValueDict&& ValueDict::WithValue(std::string_view key, Value&& value) && {
  SetValue(key, std::move(value));
  return std::move(*this);
}
ValueDict& ValueDict::WithInt(std::string_view key, int32_t value) & {
  SetInt(key, value);
  return *this;
}
ValueDict&& ValueDict::WithInt(std::string_view key, int32_t value) && {
  SetInt(key, value);
  return std::move(*this);
}
ValueDict& ValueDict::WithString(std::string_view key,
                                 std::string_view value) & {
  SetStringView(key, value);
  return *this;
}
ValueDict&& ValueDict::WithString(std::string_view key,
                                  std::string_view value) && {
  SetStringView(key, value);
  return std::move(*this);
}
ValueDict& ValueDict::WithStringMove(std::string_view key,
                                     std::string&& value) & {
  SetStringMove(key, std::move(value));
  return *this;
}
ValueDict&& ValueDict::WithStringMove(std::string_view key,
                                      std::string&& value) && {
  SetStringMove(key, std::move(value));
  return std::move(*this);
}
ValueDict& ValueDict::WithDict(std::string_view key, ValueDict&& value) & {
  SetDict(key, std::move(value));
  return *this;
}
ValueDict&& ValueDict::WithDict(std::string_view key, ValueDict&& value) && {
  SetDict(key, std::move(value));
  return std::move(*this);
}

// A key that holds a dictionary returns it unchanged; a key that holds any other kind is
// overwritten with an empty dictionary, and its old value is lost.
ValueDict& ValueDict::EnsureDict(std::string_view key) {
  if (ValueDict* dict = FindDict(key)) return *dict;
  return SetDict(key, ValueDict())->GetDict();
}

bool ValueDict::Remove(std::string_view key) {
  auto it = LowerBound(key);
  if (it == entries_.end() || it->key != key) return false;
  entries_.erase(it);
  return true;
}

// The value is moved out of its cell before the entry is erased, so the cell freed by the erase
// holds only a moved-from value.
std::optional<Value> ValueDict::Extract(std::string_view key) {
  auto it = LowerBound(key);
  if (it == entries_.end() || it->key != key) return std::nullopt;
  std::optional<Value> value(std::move(*it->value));
  entries_.erase(it);
  return value;
}

// The position is saved as an index because erasing shifts the later entries down; the returned
// iterator points at the entry that followed the erased one, or at the end.
ValueDict::Iterator ValueDict::Erase(Iterator it) {
  const size_t index = static_cast<size_t>(it.entry() - entries_.data());
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(index));
  return Iterator(entries_.data() + index);
}

namespace {

// Splits the next component off `*path`; true when it is the last one
// (nothing follows, or only the '.' that ends the path).
bool NextComponent(std::string_view* path, std::string_view* component) {
  // For "a.b", the first call gives "a", leaves "b" and returns false, and the second gives "b"
  // and true; "a." gives "a" and true, and an empty path gives an empty component and true.
  const size_t dot = path->find('.');
  if (dot == std::string_view::npos) {
    *component = *path;
    return true;
  }
  *component = path->substr(0, dot);
  *path = path->substr(dot + 1);
  return path->empty();
}

}  // namespace

const Value* ValueDict::FindByDottedPath(std::string_view path) const {
  const ValueDict* dict = this;
  std::string_view component;
  // Every component but the last must name a dictionary: "a.b.c" looks up dictionary "a", then
  // dictionary "b" inside it, then the value "c"; any missing or non-dictionary step returns null.
  while (!NextComponent(&path, &component)) {
    dict = dict->FindDict(component);
    if (!dict) return nullptr;
  }
  return dict->Find(component);
}

Value* ValueDict::FindByDottedPath(std::string_view path) {
  // The non-const form reuses the const walk and casts only the result back to non-const, since
  // the object itself is non-const here.
  return const_cast<Value*>(std::as_const(*this).FindByDottedPath(path));
}

Value* ValueDict::SetByDottedPath(std::string_view path, Value&& value) {
  ValueDict* dict = this;
  std::string_view component;
  while (!NextComponent(&path, &component)) {
    Value* found = dict->Find(component);
    // Missing steps are created as empty dictionaries, so setting "x.y" to 1 on an empty
    // dictionary gives {"x": {"y": 1}}.
    if (!found) {
      dict = &dict->SetDict(component, ValueDict())->GetDict();
      continue;
    }
    dict = found->GetIfDict();
    // An existing non-dictionary step stops the walk with null, and dictionaries already created
    // for earlier steps remain.
    if (!dict) return nullptr;
  }
  return dict->SetValue(component, std::move(value));
}

// Recurses one component at a time, and on the way back removes any nested dictionary the
// extraction left empty: extracting "a.b" from {"a": {"b": 1}} returns 1 and leaves {}.
std::optional<Value> ValueDict::ExtractByDottedPath(std::string_view path) {
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) return Extract(path);
  const std::string_view head = path.substr(0, dot);
  ValueDict* nested = FindDict(head);
  if (!nested) return std::nullopt;
  std::optional<Value> value =
      nested->ExtractByDottedPath(path.substr(dot + 1));
  // Only a successful extraction prunes, so a miss leaves an already empty nested dictionary in
  // place.
  if (value && nested->IsEmpty()) Remove(head);
  return value;
}

// Removal goes through extraction, so it prunes emptied parents in the same way.
bool ValueDict::RemoveByDottedPath(std::string_view path) {
  return ExtractByDottedPath(path).has_value();
}

ValueDict ValueDict::Clone() const {
  ValueDict copy;
  // The source entries are already sorted, so appending copies in the same order keeps the
  // invariant without any search.
  copy.entries_.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    copy.entries_.push_back(
        Entry{entry.key, std::make_unique<Value>(entry.value->Clone())});
  }
  return copy;
}

// Both vectors are sorted by key, so equal dictionaries have equal keys at every index, and one
// pass in order is enough.
bool ValueDict::Equals(const ValueDict& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key != other.entries_[i].key ||
        !entries_[i].value->Equals(*other.entries_[i].value)) {
      return false;
    }
  }
  return true;
}

// ---- ValueList

ValueList::ValueList() = default;

ValueList::ValueList(ValueList&& other) noexcept
    : values_(std::move(other.values_)) {
  other.values_.clear();
}

ValueList& ValueList::operator=(ValueList&& other) noexcept {
  // Self-move returns early, before the current values are cleared.
  if (this == &other) return *this;
  while (!values_.empty()) values_.pop_back();
  values_ = std::move(other.values_);
  other.values_.clear();
  return *this;
}

ValueList::~ValueList() {
  while (!values_.empty()) values_.pop_back();
}

// An out-of-range index ends the process instead of reading past the end.
Value& ValueList::operator[](size_t index) {
  CHECK(index < values_.size());
  return values_[index];
}

const Value& ValueList::operator[](size_t index) const {
  CHECK(index < values_.size());
  return values_[index];
}

void ValueList::Append(Value&& value) { values_.push_back(std::move(value)); }
void ValueList::AppendBool(bool value) { values_.emplace_back(value); }
void ValueList::AppendInt(int32_t value) { values_.emplace_back(value); }
void ValueList::AppendDouble(double value) { values_.emplace_back(value); }
void ValueList::AppendString(std::string&& value) {
  values_.emplace_back(std::move(value));
}
void ValueList::AppendString(std::string_view value) {
  values_.emplace_back(value);
}
void ValueList::AppendDict(ValueDict&& value) {
  values_.emplace_back(std::move(value));
}
void ValueList::AppendList(ValueList&& value) {
  values_.emplace_back(std::move(value));
}

// On an empty list the process ends instead of returning an element.
Value& ValueList::Back() {
  CHECK(!values_.empty());
  return values_.back();
}

const Value& ValueList::Back() const {
  CHECK(!values_.empty());
  return values_.back();
}

void ValueList::Reserve(size_t count) { values_.reserve(count); }

ValueList ValueList::Clone() const {
  ValueList copy;
  copy.values_.reserve(values_.size());
  // Each element is cloned deeply, so nested dictionaries and lists are cloned too.
  for (const Value& value : values_) copy.values_.push_back(value.Clone());
  return copy;
}

// Lists are equal only when they have the same length and their elements are pairwise equal in the
// same order.
bool ValueList::Equals(const ValueList& other) const {
  if (values_.size() != other.values_.size()) return false;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (!values_[i].Equals(other.values_[i])) return false;
  }
  return true;
}

}  // namespace base
