/*
 * Provides test helpers: MakeOptions turns a bit set into ParseOptions, IsValidUtf8 checks UTF-8
 * on its own terms, and Recorder turns parser callbacks into one space-separated trace string.
 * Recorder gives the parser the address of a Node as each container's context. Each Node points
 * back to its Recorder, so the static, captureless callbacks can find both the recorder and the
 * container number. Nodes and the trace last as long as the Recorder, so several Parse calls on
 * one Recorder append to the same trace.
 */
#ifndef COMPAT_LENIENT_JSON_LENIENT_JSON_TEST_UTIL_H_
#define COMPAT_LENIENT_JSON_LENIENT_JSON_TEST_UTIL_H_

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>

#include "compat/lenient_json/lenient_json.h"

namespace lenient_json::test {

// Option bits as the JSON reader numbers them.
enum : int {
  kTrailingCommas = 1,
  kReplaceInvalid = 2,
  kComments = 4,
  kVerticalTab = 8,
  kHexBytes = 16,
  kNewlines = 32,
  // Every bit above set: 1+2+4+8+16+32.
  kAllOptions = 63,
};

// Concatenation that sidesteps a false -Wrestrict warning of GCC 12 on
// `"literal" + std::string`.
inline std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    out.append(part);
  }
  return out;
}

// Each masked int converts to bool, so any nonzero bit turns its option on. With the default depth
// of 200, 199 nested lists still parse.
inline ParseOptions MakeOptions(int bits, size_t max_depth = 200) {
  ParseOptions options;
  options.allow_trailing_commas = bits & kTrailingCommas;
  options.replace_invalid_characters = bits & kReplaceInvalid;
  options.allow_comments = bits & kComments;
  options.allow_vertical_tab_escape = bits & kVerticalTab;
  options.allow_hex_byte_escapes = bits & kHexBytes;
  options.allow_newlines_in_strings = bits & kNewlines;
  options.max_depth = max_depth;
  return options;
}

// An independent, deliberately naive UTF-8 check: decode by bit pattern,
// then refuse overlong forms, surrogates and values above U+10FFFF.
inline bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    int length;
    uint32_t cp;
    // The lead byte fixes the length and supplies its payload bits. Bytes 0x80 to 0xBF and 0xF8 to
    // 0xFF match no pattern and fail here.
    if (b < 0x80) {
      length = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // Checked before reading continuation bytes, so a sequence cut off at the end fails instead of
    // reading past the text.
    if (text.size() - i < static_cast<size_t>(length)) {
      return false;
    }
    for (int k = 1; k < length; ++k) {
      const uint8_t c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point each length may encode. C0 AF decodes to 0x2F, below 0x80, so that
    // overlong form fails. F4 90 80 80 decodes to 0x110000 and fails the upper bound.
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || (cp >= 0xD800 && cp <= 0xDFFF) ||
        cp > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

// Records every callback as one token of a trace. Containers are numbered
// in the order they are opened, the root list being #0:
//   #0+int:1          appended to list #0
//   #2."k"=string:"v" set under key "k" in dict #2
//   #0+dict#1         a new dict #1 appended to list #0
// Strings print bytes outside printable ASCII as \xHH.
class Recorder {
 public:
  // The root node is #0 and refers to this object, which is why copying is deleted.
  Recorder() { nodes_.push_back({this, 0}); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void* root() { return &nodes_.front(); }
  const std::string& trace() const { return trace_; }

  bool Parse(std::string_view json, const ParseOptions& options,
             ParseError* error) {
    return lenient_json::Parse(json, options, kCallbacks, root(), error);
  }

  // Control bytes, DEL and above, backslash and double quote all print as uppercase \xHH. A quote
  // inside a string therefore shows as \x22, and the quotes around a token stay unambiguous.
  static std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
      const uint8_t b = static_cast<uint8_t>(c);
      if (b < 0x20 || b >= 0x7F || c == '\\' || c == '"') {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "\\x%02X", b);
        out += hex;
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

 private:
  struct Node {
    Recorder* recorder;
    int id;
  };

  static Node* AsNode(void* context) { return static_cast<Node*>(context); }

  static void ListEvent(void* list, const std::string& what) {
    Node* node = AsNode(list);
    node->recorder->Add(Cat({"#", std::to_string(node->id), "+", what}));
  }
  static void DictEvent(void* dict, std::string_view key,
                        const std::string& what) {
    Node* node = AsNode(dict);
    node->recorder->Add(
        Cat({"#", std::to_string(node->id), ".", Quote(key), "=", what}));
  }
  // to_chars writes the shortest text that round-trips, so 1.0 prints as 1 and 999999999999999999
  // as 1e+18.
  static std::string DoubleText(double value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof(text), value);
    return Cat({"double:", std::string_view(text, result.ptr - text)});
  }
  static std::string BoolText(bool value) {
    return value ? "bool:true" : "bool:false";
  }
  // The new id is the node count before the push, so containers are numbered in opening order. The
  // label gains "#id" so the parent's event names the child.
  static void* NewNode(void* parent, std::string* label) {
    Recorder* recorder = AsNode(parent)->recorder;
    int id = static_cast<int>(recorder->nodes_.size());
    recorder->nodes_.push_back({recorder, id});
    *label += '#';
    *label += std::to_string(id);
    return &recorder->nodes_.back();
  }

  void Add(const std::string& token) {
    if (!trace_.empty()) {
      trace_ += ' ';
    }
    trace_ += token;
  }

  // Positional initialisation, so the entries must follow the field order of Callbacks: list
  // events first, then dict events.
  static constexpr Callbacks kCallbacks = {
      [](void* list) { ListEvent(list, "none"); },
      [](void* list, bool value) { ListEvent(list, BoolText(value)); },
      [](void* list, int32_t value) {
        ListEvent(list, Cat({"int:", std::to_string(value)}));
      },
      [](void* list, double value) { ListEvent(list, DoubleText(value)); },
      [](void* list, std::string_view value) {
        ListEvent(list, Cat({"string:", Quote(value)}));
      },
      [](void* list) -> void* {
        // NewNode runs before the event so the token already carries the child's number, as in
        // #0+list#1.
        std::string label = "list";
        void* node = NewNode(list, &label);
        ListEvent(list, label);
        return node;
      },
      [](void* list) -> void* {
        std::string label = "dict";
        void* node = NewNode(list, &label);
        ListEvent(list, label);
        return node;
      },
      [](void* dict, std::string_view key) { DictEvent(dict, key, "none"); },
      [](void* dict, std::string_view key, bool value) {
        DictEvent(dict, key, BoolText(value));
      },
      [](void* dict, std::string_view key, int32_t value) {
        DictEvent(dict, key, Cat({"int:", std::to_string(value)}));
      },
      [](void* dict, std::string_view key, double value) {
        DictEvent(dict, key, DoubleText(value));
      },
      [](void* dict, std::string_view key, std::string_view value) {
        DictEvent(dict, key, Cat({"string:", Quote(value)}));
      },
      [](void* dict, std::string_view key) -> void* {
        std::string label = "list";
        void* node = NewNode(dict, &label);
        DictEvent(dict, key, label);
        return node;
      },
      [](void* dict, std::string_view key) -> void* {
        std::string label = "dict";
        void* node = NewNode(dict, &label);
        DictEvent(dict, key, label);
        return node;
      },
  };

  // A deque keeps node addresses stable as containers are added.
  std::deque<Node> nodes_;
  std::string trace_;
};

}  // namespace lenient_json::test

#endif  // COMPAT_LENIENT_JSON_LENIENT_JSON_TEST_UTIL_H_
