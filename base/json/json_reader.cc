#include "base/json/json_reader.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "compat/lenient_json/lenient_json.h"

namespace base {
namespace internal {

// Builds the value tree from the parser's callbacks, in place in the final
// containers.
//
// Dictionary members are appended unsorted while their object is read and
// put in order (the last of equal keys kept) once the object has ended, so
// that a hostile object with many out-of-order keys costs O(n log n), not
// the O(n^2) of inserting each key in place. The parser has no "container
// ended" callback; instead, a container has ended when the parser next
// talks to one of its ancestors. Each open container has a frame, indexed
// by nesting level, and the frame is the context the parser hands back.
class JsonTreeBuilder {
 public:
  explicit JsonTreeBuilder(size_t max_frames) : frames_(max_frames) {
    frames_[0] = Frame{this, 0, &root_, nullptr};
  }

  void* root_context() { return &frames_[0]; }

  // Ends every open container and gives the root, which the parser
  // appended to the root list.
  Value TakeRoot() {
    CloseFramesAbove(0);
    return std::move(root_.values_.back());
  }

  static const lenient_json::Callbacks kCallbacks;

 private:
  struct Frame {
    JsonTreeBuilder* builder;
    size_t level;
    ValueList* list;  // Exactly one of `list` and `dict` is set.
    ValueDict* dict;
  };

  // The frame of the container receiving a member; ends the containers
  // nested deeper than it.
  static Frame& Enter(void* context) {
    Frame& frame = *static_cast<Frame*>(context);
    frame.builder->CloseFramesAbove(frame.level);
    return frame;
  }

  void CloseFramesAbove(size_t level) {
    while (open_level_ > level) {
      if (ValueDict* dict = frames_[open_level_].dict) SortEntries(dict);
      --open_level_;
    }
  }

  void* Open(size_t level, ValueList* list, ValueDict* dict) {
    // The parser never opens more levels than its depth limit, which
    // sized `frames_`; a deeper one would be a broken parser.
    CHECK(level < frames_.size());
    frames_[level] = Frame{this, level, list, dict};
    open_level_ = level;
    return &frames_[level];
  }

  static void SortEntries(ValueDict* dict) {
    std::vector<ValueDict::Entry>& entries = dict->entries_;
    const auto key_less = [](const ValueDict::Entry& a,
                             const ValueDict::Entry& b) {
      return std::string_view(a.key) < std::string_view(b.key);
    };
    // Objects usually arrive in key order with unique keys.
    const auto out_of_order = [&](const ValueDict::Entry& a,
                                  const ValueDict::Entry& b) {
      return !key_less(a, b);
    };
    if (std::adjacent_find(entries.begin(), entries.end(), out_of_order) ==
        entries.end()) {
      return;
    }
    std::stable_sort(entries.begin(), entries.end(), key_less);
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Equal keys are adjacent in arrival order; the later one wins.
      if (kept > 0 && !key_less(entries[kept - 1], entries[i])) {
        entries[kept - 1] = std::move(entries[i]);
      } else {
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
      }
    }
    entries.resize(kept);
  }

  static Value* AddToDict(Frame& frame, std::string_view key, Value&& value) {
    frame.dict->entries_.push_back(ValueDict::Entry{
        std::string(key), std::make_unique<Value>(std::move(value))});
    return frame.dict->entries_.back().value.get();
  }

  // Callbacks of the parser.
  static void ListNone(void* c) { Enter(c).list->values_.emplace_back(); }
  static void ListBool(void* c, bool v) { Enter(c).list->AppendBool(v); }
  static void ListInt(void* c, int32_t v) { Enter(c).list->AppendInt(v); }
  static void ListDouble(void* c, double v) { Enter(c).list->AppendDouble(v); }
  static void ListString(void* c, std::string_view v) {
    Enter(c).list->AppendString(v);
  }
  static void* ListList(void* c) {
    Frame& frame = Enter(c);
    frame.list->AppendList(ValueList());
    return frame.builder->Open(frame.level + 1,
                               &frame.list->values_.back().GetList(), nullptr);
  }
  static void* ListDict(void* c) {
    Frame& frame = Enter(c);
    frame.list->AppendDict(ValueDict());
    return frame.builder->Open(frame.level + 1, nullptr,
                               &frame.list->values_.back().GetDict());
  }

  static void DictNone(void* c, std::string_view k) {
    AddToDict(Enter(c), k, Value());
  }
  static void DictBool(void* c, std::string_view k, bool v) {
    AddToDict(Enter(c), k, Value(v));
  }
  static void DictInt(void* c, std::string_view k, int32_t v) {
    AddToDict(Enter(c), k, Value(v));
  }
  static void DictDouble(void* c, std::string_view k, double v) {
    AddToDict(Enter(c), k, Value(v));
  }
  static void DictString(void* c, std::string_view k, std::string_view v) {
    AddToDict(Enter(c), k, Value(v));
  }
  static void* DictList(void* c, std::string_view k) {
    Frame& frame = Enter(c);
    Value* list = AddToDict(frame, k, Value(ValueList()));
    return frame.builder->Open(frame.level + 1, &list->GetList(), nullptr);
  }
  static void* DictDict(void* c, std::string_view k) {
    Frame& frame = Enter(c);
    Value* dict = AddToDict(frame, k, Value(ValueDict()));
    return frame.builder->Open(frame.level + 1, nullptr, &dict->GetDict());
  }

  ValueList root_;
  std::vector<Frame> frames_;
  size_t open_level_ = 0;
};

const lenient_json::Callbacks JsonTreeBuilder::kCallbacks = {
    &ListNone,   &ListBool,   &ListInt,  &ListDouble, &ListString,
    &ListList,   &ListDict,   &DictNone, &DictBool,   &DictInt,
    &DictDouble, &DictString, &DictList, &DictDict,
};

}  // namespace internal

namespace {

int32_t PositionOrMinusOne(uint64_t position) {
  return position <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
             ? static_cast<int32_t>(position)
             : -1;
}

JsonReadResult Read(std::string_view json, int options, size_t max_depth) {
  if (json.size() >= 3 && json.substr(0, 3) == "\xEF\xBB\xBF") {
    json.remove_prefix(3);
  }
  lenient_json::ParseOptions parse_options;
  parse_options.allow_trailing_commas = options & AllowTrailingCommas;
  parse_options.replace_invalid_characters = options & ReplaceInvalidCharacters;
  parse_options.allow_comments = options & AllowComments;
  parse_options.allow_newlines_in_strings = options & AllowNewlinesInStrings;
  parse_options.allow_vertical_tab_escape = options & AllowVerticalTabEscape;
  parse_options.allow_hex_byte_escapes = options & AllowHexByteEscapes;
  parse_options.max_depth = max_depth;

  // Every container takes at least one byte of input, so the input length
  // also bounds the frames a caller's large depth limit could need.
  const size_t max_frames = std::min(max_depth, json.size()) + 2;
  internal::JsonTreeBuilder builder(max_frames);
  lenient_json::ParseError error;
  if (!lenient_json::Parse(json, parse_options,
                           internal::JsonTreeBuilder::kCallbacks,
                           builder.root_context(), &error)) {
    return JsonReadResult(JsonParseError{std::move(error.message),
                                         PositionOrMinusOne(error.line),
                                         PositionOrMinusOne(error.column)});
  }
  return JsonReadResult(builder.TakeRoot());
}

}  // namespace

std::optional<Value> ReadJson(std::string_view json, int options,
                              size_t max_depth) {
  JsonReadResult result = Read(json, options, max_depth);
  if (!result.has_value()) return std::nullopt;
  return std::move(result.value());
}

std::optional<ValueDict> ReadJsonDict(std::string_view json, int options,
                                      size_t max_depth) {
  std::optional<Value> value = ReadJson(json, options, max_depth);
  if (!value || !value->is_dict()) return std::nullopt;
  return value->TakeDict();
}

JsonReadResult ReadJsonWithError(std::string_view json, int options) {
  return Read(json, options, 200);
}

}  // namespace base
