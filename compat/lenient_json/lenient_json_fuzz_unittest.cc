// Hostile-input tests: random and mutated texts, truncations, deep nesting,
// huge numbers, invalid UTF-8 and surrogate escapes. Beyond "no crash",
// each checks a property every outcome must have. The generators are seeded,
// so a failure reproduces.

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "compat/lenient_json/lenient_json.h"
#include "compat/lenient_json/lenient_json_test_util.h"
#include "gtest/gtest.h"

namespace lenient_json::test {
namespace {

// Cheap callbacks for large inputs: count values and check every string.
struct Tally {
  // Counts each scalar appended to a list and every string view handed over, keys included, so a
  // dict member with a string value adds two.
  size_t values = 0;
  size_t containers = 0;
  // Views that fail IsValidUtf8; CheckedParse expects this to stay zero whether or not the parse
  // succeeds.
  size_t invalid_strings = 0;

  // Used for both keys and string values, so every view the parser hands over is both counted and
  // checked while it is still valid inside the callback.
  void String(std::string_view text) {
    ++values;
    invalid_strings += IsValidUtf8(text) ? 0 : 1;
  }
  // Every context is the same Tally, because the container callbacks return the pointer they were
  // given, so one Tally sees the whole tree.
  static Tally* Of(void* context) { return static_cast<Tally*>(context); }
};

// Positional aggregate initialisation: the fourteen lambdas must stay in the field order of
// Callbacks, seven list callbacks followed by seven dict callbacks.
constexpr Callbacks kTallyCallbacks = {
    [](void* list) { ++Tally::Of(list)->values; },
    [](void* list, bool) { ++Tally::Of(list)->values; },
    [](void* list, int32_t) { ++Tally::Of(list)->values; },
    [](void* list, double) { ++Tally::Of(list)->values; },
    [](void* list, std::string_view value) { Tally::Of(list)->String(value); },
    [](void* list) -> void* {
      // Returning the same context means nesting allocates nothing per level, which keeps the
      // million-level inputs of DeepNesting cheap.
      ++Tally::Of(list)->containers;
      return list;
    },
    [](void* list) -> void* {
      ++Tally::Of(list)->containers;
      return list;
    },
    [](void* dict, std::string_view key) { Tally::Of(dict)->String(key); },
    [](void* dict, std::string_view key, bool) {
      Tally::Of(dict)->String(key);
    },
    [](void* dict, std::string_view key, int32_t) {
      Tally::Of(dict)->String(key);
    },
    [](void* dict, std::string_view key, double) {
      Tally::Of(dict)->String(key);
    },
    [](void* dict, std::string_view key, std::string_view value) {
      Tally::Of(dict)->String(key);
      Tally::Of(dict)->String(value);
    },
    [](void* dict, std::string_view key) -> void* {
      Tally::Of(dict)->String(key);
      ++Tally::Of(dict)->containers;
      return dict;
    },
    [](void* dict, std::string_view key) -> void* {
      Tally::Of(dict)->String(key);
      ++Tally::Of(dict)->containers;
      return dict;
    },
};

// Parses with the tally callbacks and checks the outcome's invariants:
// strings handed over are valid UTF-8, and an error position lies within
// the text. Returns whether the text parsed.
bool CheckedParse(std::string_view text, const ParseOptions& options,
                  Tally* tally = nullptr) {
  // Fallback so callers that only want the invariants checked need not supply a Tally.
  Tally local;
  if (!tally) {
    tally = &local;
  }
  ParseError error;
  const bool ok = Parse(text, options, kTallyCallbacks, tally, &error);
  // Checked before looking at the result, since on failure the callbacks may already have run on
  // part of the input.
  EXPECT_EQ(tally->invalid_strings, 0u) << Recorder::Quote(text);
  if (ok) {
    return true;
  }
  EXPECT_FALSE(error.message.empty());
  EXPECT_GE(error.line, 1u);
  EXPECT_GE(error.column, 1u);
  size_t line_start = 0;
  for (uint64_t line = 1; line < error.line; ++line) {
    line_start = text.find('\n', line_start);
    if (line_start == std::string_view::npos) {
      ADD_FAILURE() << "line " << error.line << " beyond "
                    << Recorder::Quote(text);
      return false;
    }
    ++line_start;
  }
  // A column one past the last byte is allowed for truncated input, so offset may equal
  // text.size() but not exceed it.
  const uint64_t offset = line_start + error.column - 1;
  EXPECT_LE(offset, text.size()) << Recorder::Quote(text);
  if (offset <= text.size()) {
    // The bytes from the line start up to the error must hold no '\n', which means the column does
    // not run past the end of its line.
    EXPECT_EQ(text.substr(line_start, offset - line_start).find('\n'),
              std::string_view::npos);
  }
  return false;
}

// Valid documents that use every extension, each with the options it needs.
// Every one has a container root, so each of its proper prefixes is invalid.
struct Document {
  std::string json;
  // A mask of the option constants, passed to MakeOptions.
  int options;
};

// The second document has 2147483648, one past the int32 maximum, so it must arrive as a double;
// the last has the invalid bytes FF C3 and a surrogate pair followed by a lone trail unit.
std::vector<Document> Corpus() {
  return {
      {R"({"a":[1,-2.5e3,true,false,null],"b":{"c":"d\n\u00e9\ud83d\ude00"},)"
       R"("e":[],"f":{},"g":"\u0000"})",
       0},
      {"[0,-0,2147483648,1E-2,\"\xE2\x82\xAC\",[[[{}]]],{\"k\":[\"v\"]}]", 0},
      {"[1, /* c */ 2, // d\n {\"x\": [3,],},]", kTrailingCommas | kComments},
      {"{\"s\": \"a\nb\r\\v\\x41\\xff\"}",
       kNewlines | kVerticalTab | kHexBytes},
      {"[\"\xFF\xC3\", \"\\ud800\\udc00\\udc00\"]", kReplaceInvalid},
  };
}

TEST(LenientJsonFuzzTest, RandomBytes) {
  // JSON punctuation, number characters, white space, comment characters and escape letters, so
  // random texts often get past the first byte; sizeof - 1 leaves out the terminating NUL.
  static constexpr char kAlphabet[] =
      "[]{}\",:0123456789-+.eE \n\r\t\\/*utfnlrxv";
  std::mt19937 random(20261213);
  for (int i = 0; i < 30000; ++i) {
    // Lengths 0 to 47, so empty input is covered as well.
    std::string text(random() % 48, '\0');
    for (char& c : text) {
      // About three bytes in four come from the alphabet; the rest are arbitrary, including NUL
      // and bytes of 0x80 and above.
      c = random() % 4 ? kAlphabet[random() % (sizeof(kAlphabet) - 1)]
                       : static_cast<char>(random());
    }
    // With max_depth 0 or 1 no container may parse at all, and with 2 only the root may, so depth
    // errors are reached right at the first bracket; i % 64 cycles the masks 0 to 63.
    static constexpr size_t kDepths[] = {0, 1, 2, 5, 200};
    CheckedParse(text, MakeOptions(i % 64, kDepths[random() % 5]));
  }
}

TEST(LenientJsonFuzzTest, MutatedDocuments) {
  std::mt19937 random(8);
  for (const Document& document : Corpus()) {
    for (int i = 0; i < 3000; ++i) {
      std::string text = document.json;
      for (int edits = 1 + random() % 3; edits > 0; --edits) {
        // text is never empty here, because the check at the end of each edit restores one byte.
        const size_t at = random() % text.size();
        switch (random() % 4) {
          case 0:
            text[at] = static_cast<char>(random());
            break;
          case 1:
            text.insert(at, 1, static_cast<char>(random()));
            break;
          case 2:
            // erase clamps at the end of the string, so erasing up to four bytes near the end is
            // fine.
            text.erase(at, 1 + random() % 4);
            break;
          case 3:
            // Splices in up to eight bytes copied from elsewhere in the text; substr clamps the
            // length when fewer remain.
            text =
                Cat({std::string_view(text).substr(0, at),
                     std::string_view(text).substr(random() % text.size(), 8),
                     std::string_view(text).substr(at)});
            break;
        }
        // Keeps the next random() % text.size() from dividing by zero.
        if (text.empty()) {
          text.push_back('[');
        }
      }
      CheckedParse(text, MakeOptions(document.options));
      // Everything enabled but max_depth 3, so any container at level 3 or deeper fails and depth
      // errors mix with the mutations.
      CheckedParse(text, MakeOptions(kAllOptions, 3));
    }
  }
}

// Each document must parse whole, and every proper prefix, the empty one included, must fail,
// since every root is a container.
TEST(LenientJsonFuzzTest, EveryTruncationFails) {
  for (const Document& document : Corpus()) {
    SCOPED_TRACE(document.json);
    EXPECT_TRUE(CheckedParse(document.json, MakeOptions(document.options)));
    for (size_t size = 0; size < document.json.size(); ++size) {
      EXPECT_FALSE(CheckedParse(std::string_view(document.json).substr(0, size),
                                MakeOptions(document.options)))
          << size;
    }
  }
}

// Outside comments a NUL byte is never valid: not white space, not part of
// a token, and a control character inside strings.
TEST(LenientJsonFuzzTest, NulBytesAnywhereFail) {
  for (const Document& document : Corpus()) {
    // Inside a comment a NUL is just comment text, so documents that contain comments could still
    // parse with one inserted.
    if (document.options & kComments) {
      continue;
    }
    // at may equal the size, which appends the NUL after the closing bracket.
    for (size_t at = 0; at <= document.json.size(); ++at) {
      std::string text = document.json;
      text.insert(at, 1, '\0');
      EXPECT_FALSE(CheckedParse(text, MakeOptions(kAllOptions))) << at;
    }
  }
}

// Random documents that use extensions at random, knowing which options
// they need.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(uint32_t seed) : random_(seed) {}

  // needed_ is reset, then gathers the option bits of every extension that Space, Value and String
  // emit.
  std::string Next(int* needed) {
    needed_ = 0;
    std::string json = Space() + Value(0) + Space();
    *needed = needed_;
    return json;
  }

 private:
  bool OneIn(uint32_t n) { return random_() % n == 0; }

  // One in ten gaps is a comment; the line comment ends with '\n' so it cannot swallow the token
  // that follows.
  std::string Space() {
    static constexpr const char* kSpaces[] = {"", " ", "\n", "\r\n\t"};
    if (OneIn(10)) {
      needed_ |= kComments;
      return OneIn(2) ? "/* c */" : "// c\n";
    }
    return kSpaces[random_() % 4];
  }

  std::string Value(int depth) {
    // Containers are made only at depths 0 to 3, so nesting never goes past four levels and only
    // the option flags decide the outcome.
    if (depth < 4 && OneIn(3)) {
      const bool dict = OneIn(2);
      std::string json = dict ? "{" : "[";
      // Zero to three members; a trailing comma is only added after a last member, so an empty
      // container never becomes "[,]", which no option accepts.
      const int members = random_() % 4;
      for (int i = 0; i < members; ++i) {
        json += Space();
        if (dict) {
          // Keys come from String(), so they can need extensions too.
          json += String() + Space() + ":" + Space();
        }
        json += Value(depth + 1) + Space();
        if (i + 1 < members) {
          json += ",";
        } else if (OneIn(4)) {
          needed_ |= kTrailingCommas;
          json += ',';
          json += Space();
        }
      }
      return json + (dict ? "}" : "]");
    }
    static constexpr const char* kScalars[] = {
        "null", "true", "false", "0", "-7", "2147483648", "1.5e-3", "-0.0"};
    if (OneIn(2)) {
      return kScalars[random_() % 8];
    }
    return String();
  }

  std::string String() {
    struct Piece {
      const char* text;
      int needs;
    };
    static constexpr Piece kPieces[] = {
        {"a", 0},
        {"\\n", 0},
        {"\\u00e9", 0},
        {"\xC3\xA9", 0},
        {"\\ud83d\\ude00", 0},
        {"\\\"", 0},
        {"\\v", kVerticalTab},
        {"\\x41", kHexBytes},
        {"\n", kNewlines},
        {"\xFF", kReplaceInvalid},
        {"\\udc00", kReplaceInvalid},
    };
    std::string json = "\"";
    for (int i = random_() % 4; i > 0; --i) {
      const Piece& piece = kPieces[random_() % std::size(kPieces)];
      needed_ |= piece.needs;
      json += piece.text;
    }
    return json + "\"";
  }

  std::mt19937 random_;
  int needed_ = 0;
};

// Each extension is an error without its option, and options only add
// syntax: a document parses exactly when every option it needs is on, and
// always to the same callbacks.
TEST(LenientJsonFuzzTest, DocumentsParseExactlyWithTheOptionsTheyNeed) {
  DocumentGenerator generator(42);
  for (int i = 0; i < 3000; ++i) {
    int needed;
    const std::string json = generator.Next(&needed);
    SCOPED_TRACE(Recorder::Quote(json));
    Recorder exact;
    ParseError error;
    // The options the document records must be enough on their own.
    ASSERT_TRUE(exact.Parse(json, MakeOptions(needed), &error))
        << error.message;
    Recorder all;
    ASSERT_TRUE(all.Parse(json, MakeOptions(kAllOptions), &error));
    // Turning on extra options must not change any value reported.
    EXPECT_EQ(exact.trace(), all.trace());
    // Over all 64 masks, a parse succeeds exactly when the mask holds every needed bit.
    for (int options = 0; options < 64; ++options) {
      EXPECT_EQ(CheckedParse(json, MakeOptions(options)),
                (options & needed) == needed)
          << options;
    }
  }
}

// The native stack never grows with nesting: a million levels are fine when
// the caller lifts the limit, and the default limit stops early.
TEST(LenientJsonFuzzTest, DeepNesting) {
  constexpr size_t kLevels = 1000000;
  const ParseOptions unlimited = MakeOptions(0, SIZE_MAX);
  const std::string open(kLevels, '[');
  ParseError error;
  Tally tally;
  // Default max_depth 200 makes the array at level 200 an error, which is the 200th '[' and hence
  // column 200.
  EXPECT_FALSE(Parse(open, MakeOptions(0), kTallyCallbacks, &tally, &error));
  EXPECT_EQ(error.message, "Nesting too deep.");
  EXPECT_EQ(error.column, 200u);

  // With no limit the parser runs out of input before any depth check fires.
  EXPECT_FALSE(Parse(open, unlimited, kTallyCallbacks, &tally, &error));
  EXPECT_EQ(error.message, "Unexpected end of input.");

  tally = {};
  EXPECT_TRUE(
      CheckedParse(open + std::string(kLevels, ']'), unlimited, &tally));
  // The root is also opened through list_append_list, so every one of the million arrays is
  // counted.
  EXPECT_EQ(tally.containers, kLevels);

  std::string objects;
  for (size_t i = 0; i < kLevels; ++i) {
    // Even levels open an object with an empty key and odd levels open an array; the closing loop
    // mirrors this with (i - 1) % 2, so level 999999 opened as '[' closes first with ']'.
    objects += i % 2 ? "[" : "{\"\":";
  }
  objects += "1";
  for (size_t i = kLevels; i > 0; --i) {
    objects += (i - 1) % 2 ? "]" : "}";
  }
  tally = {};
  EXPECT_TRUE(CheckedParse(objects, unlimited, &tally));
  EXPECT_EQ(tally.containers, kLevels);
  // The same depth-200 limit shown above rejects it, whatever the extension flags.
  EXPECT_FALSE(CheckedParse(objects, MakeOptions(kAllOptions)));
}

TEST(LenientJsonFuzzTest, HugeNumbers) {
  // A million digits, far beyond any fixed-size buffer.
  const std::string nines(1000000, '9');
  const std::string zeros(1000000, '0');
  struct Case {
    std::string json;
    std::string trace;  // Empty: out of range.
  } cases[] = {
      {nines, ""},
      {Cat({"-", nines}), ""},
      {Cat({"1", std::string(308, '0')}), "#0+double:1e+308"},
      {Cat({"1", std::string(309, '0')}), ""},
      {Cat({"0.", zeros, "1"}), "#0+double:0"},
      {Cat({"-0.", zeros, "1"}), "#0+double:-0"},
      {Cat({"0.", nines}), "#0+double:1"},
      {Cat({"1", zeros, "e-1000000"}), "#0+double:1"},
      {Cat({"1e", nines}), ""},
      {Cat({"1e-", nines}), "#0+double:0"},
      {Cat({"0e", nines}), "#0+double:0"},
      {"1e+0000000000000000000000000001", "#0+double:10"},
  };
  // 1 followed by 308 zeros fits but 309 zeros overflows; a million leading zeros after "0."
  // underflows to a signed zero; "0." and a million nines rounds to 1; a zero mantissa stays 0
  // whatever the exponent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 20));
    Recorder recorder;
    ParseError error;
    const bool ok = recorder.Parse(c.json, MakeOptions(0), &error);
    if (c.trace.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error.message, "Number out of range.");
    } else {
      EXPECT_TRUE(ok) << error.message;
      EXPECT_EQ(recorder.trace(), c.trace);
    }
  }
}

// Every two-byte sequence, and three- and four-byte ones around every range
// boundary, against an independent decoder.
TEST(LenientJsonFuzzTest, InvalidUtf8) {
  // The strict result must match the independent validator, and with replacement every input must
  // parse with only valid UTF-8 handed over.
  auto check = [](const std::string& bytes) {
    const std::string json = Cat({"\"", bytes, "\""});
    const bool valid = IsValidUtf8(bytes);
    Recorder strict;
    const bool ok = strict.Parse(json, MakeOptions(0), nullptr);
    EXPECT_EQ(ok, valid) << Recorder::Quote(bytes);
    if (ok) {
      EXPECT_EQ(strict.trace(), Cat({"#0+string:", Recorder::Quote(bytes)}));
    }
    Tally tally;
    EXPECT_TRUE(CheckedParse(json, MakeOptions(kReplaceInvalid), &tally))
        << Recorder::Quote(bytes);
  };
  // Bytes the string syntax itself treats specially stay out.
  auto usable = [](int b) { return b >= 0x20 && b != '"' && b != '\\'; };
  // Leads 0x80 to 0xBF are continuation bytes, so those pairs must always be rejected under strict
  // parsing.
  for (int b0 = 0x80; b0 < 0x100; ++b0) {
    for (int b1 = 0; b1 < 0x100; ++b1) {
      if (usable(b1)) {
        check({static_cast<char>(b0), static_cast<char>(b1)});
      }
    }
  }
  // Values on both sides of the continuation range 0x80 to 0xBF and of its narrower sub-ranges,
  // plus a byte below it and 0xFF.
  static constexpr int kEdges[] = {0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                   0xA0, 0xBF, 0xC0, 0xFF};
  // Covers the three- and four-byte leads and the bytes above them that can never lead.
  for (int b0 = 0xE0; b0 < 0x100; ++b0) {
    for (int b1 : kEdges) {
      for (int b2 : kEdges) {
        check({static_cast<char>(b0), static_cast<char>(b1),
               static_cast<char>(b2)});
        for (int b3 : kEdges) {
          check({static_cast<char>(b0), static_cast<char>(b1),
                 static_cast<char>(b2), static_cast<char>(b3)});
        }
      }
    }
  }
}

// Random runs of '\u' escapes: strict parsing accepts exactly the properly
// paired ones; with replacement each unpaired unit becomes one U+FFFD.
TEST(LenientJsonFuzzTest, SurrogateEscapes) {
  // The ends of the lead and trail ranges, one valid pair, an ASCII letter and a non-surrogate
  // that encodes as EF BF BF.
  static constexpr uint32_t kUnits[] = {0xD800, 0xDBFF, 0xDC00, 0xDFFF,
                                        0xD83D, 0xDE00, 0x0041, 0xFFFF};
  std::mt19937 random(1601);
  for (int i = 0; i < 5000; ++i) {
    std::vector<uint32_t> units(1 + random() % 5);
    std::string json = "\"";
    for (uint32_t& unit : units) {
      unit = kUnits[random() % 8];
      char escape[8];
      std::snprintf(escape, sizeof(escape),
                    random() % 2 ? "\\u%04x" : "\\u%04X", unit);
      json += escape;
    }
    json += "\"";

    std::string expected;
    bool paired = true;
    // Computes the expected bytes independently; for D83D then DE00 the code point is 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, written as four bytes.
    for (size_t k = 0; k < units.size(); ++k) {
      const uint32_t unit = units[k];
      const bool lead = unit >= 0xD800 && unit <= 0xDBFF;
      const bool trail = unit >= 0xDC00 && unit <= 0xDFFF;
      if (lead && k + 1 < units.size() && units[k + 1] >= 0xDC00 &&
          units[k + 1] <= 0xDFFF) {
        const uint32_t cp =
            0x10000 + ((unit - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        expected += static_cast<char>(0xF0 | (cp >> 18));
        expected += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        expected += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        expected += static_cast<char>(0x80 | (cp & 0x3F));
        // Skips the trail unit already consumed by the pair.
        ++k;
      } else if (lead || trail) {
        paired = false;
        expected += "\xEF\xBF\xBD";
      } else if (unit == 0x41) {
        expected += 'A';
      } else {
        expected += "\xEF\xBF\xBF";
      }
    }

    SCOPED_TRACE(json);
    Recorder strict;
    // Strict parsing succeeds only when no unit was left unpaired.
    EXPECT_EQ(strict.Parse(json, MakeOptions(0), nullptr), paired);
    Recorder replacing;
    ASSERT_TRUE(replacing.Parse(json, MakeOptions(kReplaceInvalid), nullptr));
    EXPECT_EQ(replacing.trace(),
              Cat({"#0+string:", Recorder::Quote(expected)}));
  }
}

}  // namespace
}  // namespace lenient_json::test
