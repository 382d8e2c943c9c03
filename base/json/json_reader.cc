#include "base/json/json_reader.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "compat/lenient_json/lenient_json.h"

namespace base {
namespace internal {

// Builds the value tree from the parser's callbacks.
//
// The members of each open container collect on one of two scratch stacks
// (values for arrays, dictionary entries for objects) that are reused for
// the whole read; when the container ends they move into a vector of the
// exact size. That is one allocation per container instead of one per
// doubling, and values move shallowly, so the tree is still not copied.
// Dictionary entries are then put in key order, the last of equal keys
// kept, which makes a hostile object with many out-of-order keys cost
// O(n log n) rather than the O(n^2) of inserting each key in place.
//
// The parser has no "container ended" callback: a container has ended when
// the parser next talks to one of its ancestors, or when the parse is over.
// Each open container has a frame, indexed by nesting level, and the frame
// is the context the parser hands back.
class JsonTreeBuilder {
 public:
  JsonTreeBuilder() { frames_.push_back(Frame{this, 0, false, false, 0, 0}); }

  void* root_context() { return &frames_[0]; }

  // Ends every open container and gives the root, which the parser
  // appended to the root list.
  Value TakeRoot() {
    CloseFramesAbove(0);
    return std::move(values_.back());
  }

  static const lenient_json::Callbacks kCallbacks;

 private:
  struct Frame {
    JsonTreeBuilder* builder;
    size_t level;
    bool is_dict;
    // Where the container's own value sits: in the entry stack when its
    // parent is a dictionary, else in the value stack.
    bool in_dict;
    size_t slot;
    // The first of its members on its stack.
    size_t first_member;
  };

  // The frame of the container receiving a member; ends the containers
  // nested deeper than it.
  static JsonTreeBuilder& Enter(void* context) {
    Frame& frame = *static_cast<Frame*>(context);
    frame.builder->CloseFramesAbove(frame.level);
    return *frame.builder;
  }
  static size_t LevelOf(void* context) {
    return static_cast<Frame*>(context)->level;
  }

  void CloseFramesAbove(size_t level) {
    while (open_level_ > level) {
      Close(frames_[open_level_]);
      --open_level_;
    }
  }

  Value& ContainerOf(const Frame& frame) {
    return frame.in_dict ? *entries_[frame.slot].value : values_[frame.slot];
  }

  void Close(const Frame& frame) {
    Value& container = ContainerOf(frame);
    if (frame.is_dict) {
      std::vector<ValueDict::Entry>& target = container.GetDict().entries_;
      target.reserve(entries_.size() - frame.first_member);
      for (size_t i = frame.first_member; i < entries_.size(); ++i) {
        target.push_back(std::move(entries_[i]));
      }
      entries_.resize(frame.first_member);
      SortEntries(&target);
      return;
    }
    std::vector<Value>& target = container.GetList().values_;
    target.reserve(values_.size() - frame.first_member);
    for (size_t i = frame.first_member; i < values_.size(); ++i) {
      target.push_back(std::move(values_[i]));
    }
    values_.resize(frame.first_member);
  }

  // Opens a container whose value was just pushed onto the stack of its
  // parent.
  void* Open(size_t parent_level, bool in_dict, bool is_dict) {
    const size_t level = parent_level + 1;
    // Containers open one level below an open one, so the frames grow
    // only as deep as the text actually nests.
    CHECK(level <= frames_.size());
    const size_t slot = in_dict ? entries_.size() - 1 : values_.size() - 1;
    const Frame frame{this,    level,
                      is_dict, in_dict,
                      slot,    is_dict ? entries_.size() : values_.size()};
    if (level == frames_.size()) {
      frames_.push_back(frame);
    } else {
      frames_[level] = frame;
    }
    open_level_ = level;
    return &frames_[level];
  }

  static void SortEntries(std::vector<ValueDict::Entry>* entries) {
    const auto key_less = [](const ValueDict::Entry& a,
                             const ValueDict::Entry& b) {
      return std::string_view(a.key) < std::string_view(b.key);
    };
    const auto out_of_order = [&](const ValueDict::Entry& a,
                                  const ValueDict::Entry& b) {
      return !key_less(a, b);
    };
    // Objects usually arrive in key order with unique keys.
    if (std::adjacent_find(entries->begin(), entries->end(), out_of_order) ==
        entries->end()) {
      return;
    }
    std::stable_sort(entries->begin(), entries->end(), key_less);
    size_t kept = 0;
    for (size_t i = 0; i < entries->size(); ++i) {
      // Equal keys are adjacent in arrival order; the later one wins.
      if (kept > 0 && !key_less((*entries)[kept - 1], (*entries)[i])) {
        (*entries)[kept - 1] = std::move((*entries)[i]);
      } else {
        if (kept != i) (*entries)[kept] = std::move((*entries)[i]);
        ++kept;
      }
    }
    entries->resize(kept);
  }

  template <typename T>
  void AddToList(T&& value) {
    values_.emplace_back(std::forward<T>(value));
  }
  void AddToDict(std::string_view key, Value&& value) {
    entries_.push_back(ValueDict::Entry{
        std::string(key), std::make_unique<Value>(std::move(value))});
  }

  // Callbacks of the parser.
  static void ListNone(void* c) { Enter(c).values_.emplace_back(); }
  static void ListBool(void* c, bool v) { Enter(c).AddToList(v); }
  static void ListInt(void* c, int32_t v) { Enter(c).AddToList(v); }
  static void ListDouble(void* c, double v) { Enter(c).AddToList(v); }
  static void ListString(void* c, std::string_view v) { Enter(c).AddToList(v); }
  static void* ListList(void* c) {
    JsonTreeBuilder& builder = Enter(c);
    builder.AddToList(ValueList());
    return builder.Open(LevelOf(c), false, false);
  }
  static void* ListDict(void* c) {
    JsonTreeBuilder& builder = Enter(c);
    builder.AddToList(ValueDict());
    return builder.Open(LevelOf(c), false, true);
  }

  static void DictNone(void* c, std::string_view k) {
    Enter(c).AddToDict(k, Value());
  }
  static void DictBool(void* c, std::string_view k, bool v) {
    Enter(c).AddToDict(k, Value(v));
  }
  static void DictInt(void* c, std::string_view k, int32_t v) {
    Enter(c).AddToDict(k, Value(v));
  }
  static void DictDouble(void* c, std::string_view k, double v) {
    Enter(c).AddToDict(k, Value(v));
  }
  static void DictString(void* c, std::string_view k, std::string_view v) {
    Enter(c).AddToDict(k, Value(v));
  }
  static void* DictList(void* c, std::string_view k) {
    JsonTreeBuilder& builder = Enter(c);
    builder.AddToDict(k, Value(ValueList()));
    return builder.Open(LevelOf(c), true, false);
  }
  static void* DictDict(void* c, std::string_view k) {
    JsonTreeBuilder& builder = Enter(c);
    builder.AddToDict(k, Value(ValueDict()));
    return builder.Open(LevelOf(c), true, true);
  }

  // The scratch stacks; the root list's members are the bottom of
  // `values_`.
  std::vector<Value> values_;
  std::vector<ValueDict::Entry> entries_;
  // A deque, so that the frames handed out as contexts never move.
  std::deque<Frame> frames_;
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

  internal::JsonTreeBuilder builder;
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
