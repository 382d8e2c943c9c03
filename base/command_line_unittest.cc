/*
 * Tests for parsing a command line from text or from an argument array, for switch lookup,
 * appending and removal, for the two quoting helpers and for rendering back to text. Most tests
 * build a CommandLine with FromString, render it with ToCommandLineText, parse the rendering again
 * and compare argv, the switch map and the single-argument flag. The randomized tests use fixed
 * seeds, so each run feeds the same texts. ProcessInstance works on the process-wide instance,
 * which stays in place for the rest of the test run.
 */
#include "base/command_line.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

using StringVector = CommandLine::StringVector;

TEST(CommandLineTest, ParsesProgramSwitchesAndArguments) {
  // "--Foo=Bar" yields the name "foo" but keeps "Bar" as written. "/baz" and "-q=1" count as
  // switches too, and "--x" stays plain because it follows the terminator, so the map holds three
  // names.
  const CommandLine cl =
      CommandLine::FromString(L"prog.exe --Foo=Bar /baz -q=1 file.txt -- --x");
  EXPECT_EQ(cl.GetProgramText(), L"prog.exe");
  EXPECT_EQ(cl.GetSwitchValueNative("foo"), L"Bar");
  EXPECT_TRUE(cl.HasSwitch("baz"));
  EXPECT_EQ(cl.GetSwitchValueNative("baz"), L"");
  EXPECT_EQ(cl.GetSwitchValueAscii("q"), "1");
  EXPECT_EQ(cl.GetSwitches().size(), 3u);
  EXPECT_EQ(cl.GetArgs(), (StringVector{L"file.txt", L"--", L"--x"}));
  // Each switch element keeps its own prefix in argv; only its name is lower-cased.
  EXPECT_EQ(cl.argv(), (StringVector{L"prog.exe", L"--foo=Bar", L"/baz",
                                     L"-q=1", L"file.txt", L"--", L"--x"}));
}

TEST(CommandLineTest, Program) {
  // FromProgram trims the leading space and the trailing tab.
  CommandLine cl =
      CommandLine::FromProgram(FilePath(L" C:\\Program Files\\a.exe\t"));
  EXPECT_EQ(cl.GetProgram().value(), L"C:\\Program Files\\a.exe");
  cl.AppendArg("x");
  // The space and backslashes make QuoteProgramForCommandLine add quotation marks, without
  // doubling any backslash.
  EXPECT_EQ(cl.ToCommandLineText(), L"\"C:\\Program Files\\a.exe\" x");
  EXPECT_EQ(
      CommandLine::FromString(cl.ToCommandLineText()).GetProgram().value(),
      L"C:\\Program Files\\a.exe");
  // WithoutProgram leaves argv as a single empty string, so the program path is empty.
  EXPECT_TRUE(CommandLine::WithoutProgram().GetProgram().empty());
}

TEST(CommandLineTest, SwitchRecognition) {
  // The value runs from the first "=", giving "b=c". A lone "-" is only a prefix, so ParseSwitch
  // rejects it and it stays a plain argument.
  const CommandLine cl = CommandLine::FromString(L"p --a=b=c - -- --after");
  EXPECT_EQ(cl.GetSwitchValueNative("a"), L"b=c");
  EXPECT_EQ(cl.GetArgs(), (StringVector{L"-", L"--", L"--after"}));
  EXPECT_FALSE(cl.HasSwitch("after"));
  EXPECT_TRUE(CommandLine::FromString(L"p /x").HasSwitch("x"));
  // The switch terminator only counts as a whole element.
  EXPECT_TRUE(CommandLine::FromString(L"p ---x").HasSwitch("-x"));
}

TEST(CommandLineTest, SwitchesGoBeforePlainArguments) {
  CommandLine cl = CommandLine::FromString(L"a.exe x --s y");
  // "--s" is inserted at begin_args_ (1), ahead of the earlier plain argument "x".
  EXPECT_EQ(cl.argv(), (StringVector{L"a.exe", L"--s", L"x", L"y"}));
  EXPECT_EQ(cl.ToCommandLineText(), L"a.exe --s x y");
  // "/T" keeps its own prefix, is lower-cased to "/t" and goes at begin_args_ 2, after "--s".
  cl.AppendSwitchNative("/T", L"V");
  EXPECT_EQ(cl.ToCommandLineText(), L"a.exe --s /t=V x y");
}

TEST(CommandLineTest, RepeatedAndRemovedSwitches) {
  // Each repeat overwrites the map entry, so the last value wins, but all three switch elements
  // stay in argv.
  CommandLine cl = CommandLine::FromString(L"p --a=1 --ab --a=2 x");
  EXPECT_EQ(cl.GetSwitchValueNative("a"), L"2");
  EXPECT_EQ(cl.argv().size(), 5u);
  // The match needs the name to be followed by the end of the element or by "=", so "--ab"
  // survives. begin_args_ drops by the two elements removed.
  cl.RemoveSwitch("a");
  EXPECT_FALSE(cl.HasSwitch("a"));
  EXPECT_TRUE(cl.HasSwitch("ab"));
  EXPECT_EQ(cl.argv(), (StringVector{L"p", L"--ab", L"x"}));
  cl.AppendSwitch("z");
  EXPECT_EQ(cl.argv(), (StringVector{L"p", L"--ab", L"--z", L"x"}));
  // An absent name returns before argv is scanned.
  cl.RemoveSwitch("missing");
  EXPECT_EQ(cl.argv().size(), 4u);
}

TEST(CommandLineTest, ValueGetters) {
  CommandLine cl = CommandLine::WithoutProgram();
  cl.AppendSwitchWithUtf8Value("u", "caf\xC3\xA9");
  // A lone surrogate is stored unchanged as the value.
  cl.AppendSwitchNative("bad", std::wstring(1, wchar_t{0xD800}));
  EXPECT_EQ(cl.GetSwitchValueNative("u"), L"caf\u00e9");
  EXPECT_EQ(cl.GetSwitchValueAscii("u"), "");
  EXPECT_EQ(cl.GetSwitchValueUtf8("u"), "caf\xC3\xA9");
  // The test expects the conversion of the lone surrogate to produce valid UTF-8, so the
  // StringIsUtf8 check does not empty it.
  EXPECT_EQ(cl.GetSwitchValueUtf8("bad"), "\xEF\xBF\xBD");
  EXPECT_TRUE(cl.HasSwitchNamed("u"));
  EXPECT_EQ(cl.GetSwitchValueNative("absent"), L"");
}

TEST(CommandLineDeathTest, UpperCaseLookupIsFatal) {
  // AppendSwitchNative lower-cases the parsed "FOO" before storing it.
  const CommandLine cl = CommandLine::FromString(L"p --FOO");
  EXPECT_TRUE(cl.HasSwitch("foo"));
  // CheckLowerCase stops the process on any upper-case letter in the lookup name.
  EXPECT_DEATH(cl.HasSwitch("Foo"), "");
  EXPECT_DEATH(cl.HasSwitchNamed(nullptr), "");
}

TEST(CommandLineTest, Rendering) {
  struct Case {
    const wchar_t* text;
    const wchar_t* quoted;
  };
  // Backslashes are doubled only before a quotation mark, including the closing one. For a\\"b,
  // the run of two becomes four and the quotation mark becomes \", giving five backslashes. The
  // empty text has no special character and comes back empty.
  const Case cases[] = {
      {L"abc", L"abc"},
      {L"", L""},
      {L"a b", L"\"a b\""},
      {L"C:\\dir", L"\"C:\\dir\""},
      {L"C:\\dir\\", L"\"C:\\dir\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"tab\there", L"\"tab\there\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteArgumentForCommandLine(c.text), c.quoted) << c.text;
  }

  // The program follows the splitter's rules for the first element: no
  // escapes inside its quotation marks.
  const Case programs[] = {
      {L"prog", L"prog"},
      {L"C:\\Program Files\\a.exe", L"\"C:\\Program Files\\a.exe\""},
      {L"C:\\dir\\", L"\"C:\\dir\\\""},
      {L"a\"b", L"a\"b"},
  };
  // Inside the program's quotation marks a trailing backslash is not doubled, and a program
  // holding a quotation mark is written bare.
  for (const Case& c : programs) {
    EXPECT_EQ(QuoteProgramForCommandLine(c.text), c.quoted) << c.text;
  }

  CommandLine cl = CommandLine::FromString(L"prog");
  cl.AppendSwitchWithUtf8Value("k", "a b");
  cl.AppendArg("");
  cl.AppendArg("x");
  // Only the value after "=" is quoted, and the empty plain argument becomes a pair of quotation
  // marks.
  EXPECT_EQ(cl.ToCommandLineText(), L"prog --k=\"a b\" \"\" x");
  // With no arguments, the empty program needs no quotation marks, so the text stays empty.
  EXPECT_EQ(CommandLine::WithoutProgram().ToCommandLineText(), L"");
}

// Texts whose command lines an earlier renderer wrote so that they read
// back as something else (a child process would have seen other
// arguments).
TEST(CommandLineTest, RenderedTextReadsBackTheSameCommandLine) {
  struct Case {
    const wchar_t* text;
    const wchar_t* rendered;
  };
  // "--a\r=" keeps its "=" because trimming would drop the trailing line break. "-=" keeps it
  // because "-" alone is no switch. Switch texts holding a blank or a quotation mark are quoted as
  // whole elements.
  const Case cases[] = {
      // Program ending in a backslash, or holding a quotation mark.
      {L"\"C:\\dir\\\" x", L"\"C:\\dir\\\" x"},
      {L"a\"b x", L"a\"b x"},
      // Empty program, empty argument.
      {L"\"\" x", L"\"\" x"},
      {L"p \"\" x", L"p \"\" x"},
      // A switch name ending in a line break, a bare prefix, a name with a
      // blank or a quotation mark.
      {L"p \"--a\r=\" x", L"p --a\r= x"},
      {L"p -= x", L"p -= x"},
      {L"p \"-a b=c d\"", L"p \"-a b=c d\""},
      {L"p -a\\\"b", L"p \"-a\\\"b\""},
      // A single argument that looks like a switch stays one.
      {L"p --single-argument --x", L"p --single-argument --x"},
      {L"p --single-argument \t/x y", L"p --single-argument \t/x y"},
  };
  for (const Case& c : cases) {
    const CommandLine cl = CommandLine::FromString(c.text);
    EXPECT_EQ(cl.ToCommandLineText(), c.rendered) << c.text;
    const CommandLine reparsed = CommandLine::FromString(c.rendered);
    EXPECT_EQ(reparsed.argv(), cl.argv()) << c.text;
    EXPECT_EQ(reparsed.GetSwitches(), cl.GetSwitches()) << c.text;
    EXPECT_EQ(reparsed.has_single_argument(), cl.has_single_argument())
        << c.text;
  }
}

TEST(CommandLineTest, SingleArgument) {
  // There are two spaces after the switch, and the single argument starts one character past it,
  // so it begins with a space.
  const std::wstring text = L"prog --single-argument  a \"b\" c";
  const CommandLine cl = CommandLine::FromString(text);
  EXPECT_TRUE(cl.has_single_argument());
  EXPECT_EQ(cl.GetArgs(), (StringVector{L" a \"b\" c"}));
  EXPECT_FALSE(cl.HasSwitch("single-argument"));
  // The single argument is written raw after "--single-argument ", which restores the original
  // text exactly.
  EXPECT_EQ(cl.ToCommandLineText(), text);

  // Plain arguments before it are dropped, switches kept.
  const CommandLine with_switch =
      CommandLine::FromString(L"prog x --s --single-argument y");
  // ApplySingleArgument cuts argv back to begin_args_, which drops "x" and keeps "--s".
  EXPECT_TRUE(with_switch.HasSwitch("s"));
  EXPECT_EQ(with_switch.GetArgs(), (StringVector{L"y"}));

  // Nothing after it: no argument.
  const CommandLine empty = CommandLine::FromString(L"prog --single-argument");
  // The start index reaches the end of the raw text, so no argument is added and the flag stays
  // false.
  EXPECT_FALSE(empty.has_single_argument());
  EXPECT_TRUE(empty.GetArgs().empty());

  // Only the exact lower-case name is special.
  EXPECT_TRUE(CommandLine::FromString(L"prog --Single-Argument x")
                  .HasSwitch("single-argument"));
  // From an array there is no raw text: an ordinary switch.
  const wchar_t* const argv[] = {L"prog", L"--single-argument", L"x"};
  // FromArgv never sets raw_text_, so the name is handled like any other switch.
  EXPECT_TRUE(CommandLine::FromArgv(3, argv).HasSwitch("single-argument"));
}

TEST(CommandLineTest, SingleArgumentWhoseTextIsNotInTheRawText) {
  // The split removes the quotes, so "--single-argument" as written never
  // occurs in the text.
  const CommandLine cl =
      CommandLine::FromString(L"prog --single-\"argument\" rest");
  // The search in the raw text fails, and InitFromArgv still returns, so "rest" is never read.
  EXPECT_FALSE(cl.has_single_argument());
  EXPECT_TRUE(cl.GetArgs().empty());
}

TEST(CommandLineTest, BlankTextLeavesTheCommandLineUnchanged) {
  CommandLine cl = CommandLine::FromString(L"prog --a");
  // The trimmed text is empty, so ParseFromString returns before resetting anything.
  cl.ParseFromString(L" \t\r\n ");
  EXPECT_EQ(cl.GetProgramText(), L"prog");
  EXPECT_TRUE(cl.HasSwitch("a"));
}

TEST(CommandLineTest, MoveLeavesAnEmptyCommandLine) {
  CommandLine source = CommandLine::FromString(L"prog --a x");
  CommandLine copy = source;
  CommandLine target = std::move(source);
  EXPECT_EQ(target.argv(), copy.argv());
  // The move constructor swaps in a one-element argv and sets begin_args_ to 1, so the source
  // stays usable.
  EXPECT_EQ(source.argv(),
            StringVector{L""});  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(source.GetSwitches().empty());
  source.AppendArg("y");
  EXPECT_EQ(source.GetArgs(), StringVector{L"y"});
}

TEST(CommandLineTest, ProcessInstance) {
  // The result is ignored because an earlier test may already have made the instance.
  CommandLine::InitForCurrentProcess();
  EXPECT_FALSE(CommandLine::InitForCurrentProcess());
  ASSERT_TRUE(CommandLine::IsCurrentProcessSet());
  EXPECT_NE(CommandLine::ForCurrentProcess()->GetProgramText().find(
                L"base_unittests"),
            std::wstring::npos);
}

// Text built from the characters that matter to the splitter and the
// switch syntax.
std::wstring RandomText(std::mt19937& random, size_t max_length) {
  // The alphabet holds blanks, a quotation mark, a backslash, "=", every switch prefix, non-ASCII
  // letters, a lone surrogate and line breaks.
  static constexpr wchar_t kAlphabet[] = L"ab Z\t\"\\=-/\u00e9\u4e2d\xD800\r\n";
  std::uniform_int_distribution<size_t> length(0, max_length);
  // Subtracting 2 leaves out the array's terminating NUL.
  std::uniform_int_distribution<size_t> pick(0, std::size(kAlphabet) - 2);
  std::wstring text;
  for (size_t n = length(random); n > 0; --n) text += kAlphabet[pick(random)];
  return text;
}

// Whatever a text parses to, its rendering parses back to the same command
// line and renders the same again.
TEST(CommandLineTest, HostileTextsRenderAndParseBackStably) {
  std::mt19937 random(20241213);
  // The fixed inputs add long runs of backslashes and quotation marks, and single-argument edge
  // cases.
  std::vector<std::wstring> texts = {
      L"\"",
      L"\\\"",
      L"p \"",
      L"p --=",
      L"p -=x",
      L"p --single-argument",
      L"p --single-argument ",
      L"p \"--single-argument\"",
      L"p --single-argument=x",
      L"p /single-argument\"\" z",
      L"\"\"\"\"\"\" \\\\\\\"",
      std::wstring(100000, L'\\'),
      std::wstring(50000, L'"') + L" --a=" + std::wstring(50000, L'\\'),
  };
  for (int i = 0; i < 2000; ++i) {
    std::wstring text = RandomText(random, 60);
    // There is no space after the prefix, so the random tail can lengthen the switch name or start
    // the single argument.
    if (i % 3 == 0) text = L"p --single-argument" + text;
    texts.push_back(std::move(text));
  }
  for (const std::wstring& text : texts) {
    const CommandLine cl = CommandLine::FromString(text);
    const std::wstring rendered = cl.ToCommandLineText();
    const CommandLine reparsed = CommandLine::FromString(rendered);
    ASSERT_EQ(reparsed.argv(), cl.argv()) << text << "\n" << rendered;
    ASSERT_EQ(reparsed.GetSwitches(), cl.GetSwitches()) << text;
    ASSERT_EQ(reparsed.has_single_argument(), cl.has_single_argument()) << text;
    // A second rendering must match the first, so rendering is stable.
    ASSERT_EQ(reparsed.ToCommandLineText(), rendered) << text;
  }
}

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// A text the rules can carry through a render and a parse: non-empty, no
// blanks at either end (elements are trimmed).
std::wstring RepresentableText(std::mt19937& random) {
  std::wstring text;
  while (text.empty() || IsBlank(text.front()) || IsBlank(text.back())) {
    text = RandomText(random, 12);
  }
  return text;
}

TEST(CommandLineTest, RenderThenParseRoundTrips) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> count(0, 4);
  for (int i = 0; i < 1000; ++i) {
    // The program holds spaces and backslashes, so it takes the quoted path.
    StringVector argv = {L"C:\\Program Files\\App\\prog.exe"};
    for (int n = count(random); n > 0; --n) {
      // The counter counts down, so each name s1 to s4 appears at most once.
      argv.push_back(L"--s" + std::to_wstring(n) + L"=" +
                     RepresentableText(random));
    }
    argv.push_back(L"/flag");
    // Plain arguments that start like a switch stay plain after the
    // terminator.
    const bool terminated = i % 2 == 0;
    if (terminated) argv.push_back(L"--");
    for (int n = count(random); n > 0; --n) {
      std::wstring arg = RepresentableText(random);
      // Without a terminator, a leading "x" keeps an argument such as "-a" from parsing as a
      // switch.
      if (!terminated && (arg[0] == L'-' || arg[0] == L'/'))
        arg.insert(0, L"x");
      argv.push_back(arg);
    }
    CommandLine original = CommandLine::WithoutProgram();
    // InitFromArgv runs with no raw text, so "--single-argument" is never special here.
    original.InitFromArgv(argv);
    const std::wstring text = original.ToCommandLineText();
    const CommandLine reparsed = CommandLine::FromString(text);
    ASSERT_EQ(reparsed.argv(), original.argv()) << text;
    ASSERT_EQ(reparsed.GetSwitches(), original.GetSwitches()) << text;
    ASSERT_EQ(reparsed.GetArgs(), original.GetArgs()) << text;
  }
}

}  // namespace
}  // namespace base
