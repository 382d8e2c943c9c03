/*
 * Turns a value tree into JSON text. A `Writer` walks the tree recursively and appends to one
 * caller-owned string. It counts how deeply containers are open and fails a container that would
 * reach `max_depth_`. Options can drop binary values, write whole doubles as integers, or
 * pretty-print. `WriteJsonWithOptions` clears and reserves the output first; the two wrappers
 * below pass no options.
 */
#include "base/json/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/check.h"
#include "base/json/string_escape.h"
#include "base/string_number_conversions.h"

namespace base {
namespace {

constexpr char kPrettyLineEnd[] = "\r\n";
constexpr size_t kIndentPerLevel = 3;

template <typename Int>
void AppendInteger(Int value, std::string* output) {
  // The longest `int64_t` text is "-9223372036854775808", which is 20 characters, so 24 bytes
  // always fit.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  output->append(buffer, result.ptr);
}

class Writer {
 public:
  Writer(int options, std::string* output, size_t max_depth)
      : skip_binary_(options & SkipBinaryValues),
        integral_doubles_(options & IntegralDoublesAsIntegers),
        pretty_(options & PrettyPrint),
        output_(output),
        max_depth_(max_depth) {}

  bool Write(const ValueView& value, size_t depth) {
    switch (value.kind()) {
      case ValueKind::None:
        output_->append("null");
        return true;
      case ValueKind::Bool:
        output_->append(value.GetBool() ? "true" : "false");
        return true;
      case ValueKind::Int:
        AppendInteger(value.GetInt(), output_);
        return true;
      case ValueKind::Double:
        WriteDouble(value.GetDouble());
        return true;
      case ValueKind::String:
        EscapeJsonString(value.GetString(), true, output_);
        return true;
      case ValueKind::Binary:
        // A binary value writes nothing: that counts as success only when binary values are
        // skipped.
        return skip_binary_;
      case ValueKind::Dict:
        return WriteDict(value.GetDict(), depth);
      case ValueKind::List:
        return WriteList(value.GetList(), depth);
    }
    return false;
  }

 private:
  void WriteDouble(double value) {
    // [-2^63, 2^63): the bounds are exact doubles.
    if (integral_doubles_ && value == std::trunc(value) &&
        value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
      AppendInteger(static_cast<int64_t>(value), output_);
      return;
    }
    std::string text = DoubleToString(value);
    // The reader turns integer-looking text into an `Int`, so text such as "3" becomes "3.0" and
    // reads back as a `Double`.
    if (text.find_first_of(".eE") == std::string::npos) text.append(".0");
    // JSON needs a digit before the point.
    if (text[0] == '.') {
      text.insert(0, 1, '0');
    } else if (text.size() >= 2 && text[0] == '-' && text[1] == '.') {
      text.insert(1, 1, '0');
    }
    output_->append(text);
  }

  void Indent(size_t depth) { output_->append(kIndentPerLevel * depth, ' '); }

  bool WriteDict(const ValueDict& dict, size_t depth) {
    // The root container sits at nesting 1, so with `max_depth_` 200 the 200th nested container
    // fails. The decrement keeps the count balanced for siblings that are written afterwards.
    if (++nesting_ >= max_depth_) {
      --nesting_;
      return false;
    }
    output_->push_back('{');
    if (pretty_) output_->append(kPrettyLineEnd);
    bool result = true;
    bool first = true;
    for (const auto& [key, value] : dict) {
      // Skipped entries do not set `first`, so no stray comma is written for them.
      if (skip_binary_ && value.is_blob()) continue;
      if (!first) {
        output_->push_back(',');
        if (pretty_) output_->append(kPrettyLineEnd);
      }
      first = false;
      if (pretty_) Indent(depth + 1);
      EscapeJsonString(key, true, output_);
      output_->push_back(':');
      if (pretty_) output_->push_back(' ');
      // A failed entry does not stop the others.
      if (!Write(value.AsView(), depth + 1)) result = false;
    }
    if (pretty_) {
      // An empty dictionary stays on one line in pretty mode as well.
      if (!first) output_->append(kPrettyLineEnd);
      Indent(depth);
    }
    output_->push_back('}');
    --nesting_;
    return result;
  }

  bool WriteList(const ValueList& list, size_t depth) {
    if (++nesting_ >= max_depth_) {
      --nesting_;
      return false;
    }
    output_->push_back('[');
    if (pretty_) output_->push_back(' ');
    bool result = true;
    bool first = true;
    for (const Value& value : list) {
      if (skip_binary_ && value.is_blob()) continue;
      if (!first) {
        output_->push_back(',');
        if (pretty_) output_->push_back(' ');
      }
      first = false;
      if (!Write(value.AsView(), depth)) result = false;
    }
    if (pretty_) output_->push_back(' ');
    output_->push_back(']');
    --nesting_;
    return result;
  }

  const bool skip_binary_;
  const bool integral_doubles_;
  const bool pretty_;
  std::string* const output_;
  const size_t max_depth_;
  size_t nesting_ = 0;
};

}  // namespace

bool WriteJsonWithOptions(ValueView root, int options, std::string* output,
                          size_t max_depth) {
  // Callers may lower the limit but never raise it above `kJsonMaxDepth`.
  CHECK(max_depth <= kJsonMaxDepth) << "max_depth " << max_depth;
  output->clear();
  // Reserving 1 KiB up front avoids a series of small regrowths for typical documents; a larger
  // existing buffer is kept.
  if (output->capacity() < 1024) output->reserve(1024);
  const bool result = Writer(options, output, max_depth).Write(root, 0);
  // The line end is appended even when the write failed.
  if (options & PrettyPrint) output->append(kPrettyLineEnd);
  return result;
}

bool WriteValueAsJson(ValueView root, std::string* output, size_t max_depth) {
  return WriteJsonWithOptions(root, 0, output, max_depth);
}

std::optional<std::string> ValueToJson(ValueView root, size_t max_depth) {
  std::string json;
  if (!WriteJsonWithOptions(root, 0, &json, max_depth)) return std::nullopt;
  return json;
}

}  // namespace base
