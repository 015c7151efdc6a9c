/*
 * Tests the parser by lexing text into a TokenStream and parsing it with parse_program, then
 * checking either the statements or the single error left behind. Statements are compared in the
 * one-line printed form from printer.hpp, so one string checks value kinds, unit scaling, nesting
 * and statement order at once. Failure cases pin the error's token position and byte span, then
 * either the found token with the set of expected token texts or a custom message. Further tests
 * check how Var keeps its kind and namespace, and how ParseError::text lists expectations.
 */
#include "vimble/parser.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "printer.hpp"
#include "vimble/token_stream.hpp"

namespace vimble {
namespace {

using testing::print;

// The stream is local, so only the returned ParseResult outlives the call.
ParseResult parse(const std::string& text) {
  TokenStream tokens(text);
  return parse_program(tokens);
}

struct SuccessCase {
  std::string input;
  std::string statements;
};

class ParseSuccess : public ::testing::TestWithParam<SuccessCase> {};

// A success needs statements and no errors. The printed form also fixes units: "1cm" prints as
// len(0.01) and "500ms" as time(0.5), so lengths print in metres and times in seconds, and a float
// written 1.0 prints as 1.
TEST_P(ParseSuccess, BuildsTheStatements) {
  const ParseResult result = parse(GetParam().input);
  ASSERT_TRUE(result.statements.has_value()) << GetParam().input << "\n" << result.errors.front().text();
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(print(*result.statements), GetParam().statements) << GetParam().input;
}

// Ranges accept bounds of different kinds (1..2m, 1m..2s), while an integer with a float is
// rejected in the failure cases. A bare name, capitalised or not, stays a reference. Trailing
// commas, comments and line breaks inside brackets are skipped.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseSuccess,
    ::testing::Values(
        SuccessCase{"x = ..\n", "x = .."},
        SuccessCase{"x = 1m..\n", "x = range(len(1)..)"},
        SuccessCase{"x = ..2s\n", "x = range(..time(2))"},
        SuccessCase{"x = 1cm..4m\n", "x = range(len(0.01)..len(4))"},
        SuccessCase{"x = 10..42\n", "x = range(int(10)..int(42))"},
        SuccessCase{"x = -1.5..2.5\n", "x = range(float(-1.5)..float(2.5))"},
        SuccessCase{"x = 1..2m\n", "x = range(int(1)..len(2))"},
        SuccessCase{"x = 1m..2s\n", "x = range(len(1)..time(2))"},
        SuccessCase{"x = 5\n", "x = int(5)"},
        SuccessCase{"x = 2.5\n", "x = float(2.5)"},
        SuccessCase{"x = 50cm\n", "x = len(0.5)"},
        SuccessCase{"x = 500ms\n", "x = time(0.5)"},
        SuccessCase{"x = [-1.0, 0.0]\n", "x = [float(-1), float(0)]"},
        SuccessCase{"x = true\ny = false\n", "x = true; y = false"},
        SuccessCase{"x = \"a b\"\n", "x = str(\"a b\")"},
        SuccessCase{"x = \"\"\n", "x = str(\"\")"},
        SuccessCase{"x = ./calib.txt\n", "x = path(./calib.txt)"},
        SuccessCase{"x = y\n", "x = ref(y)"},
        SuccessCase{"vendor = Ouster\n", "vendor = ref(Ouster)"},
        SuccessCase{"x = a.b._c\n", "x = ref(a.b._c)"},
        SuccessCase{"x = _\n", "x = ref(_)"},
        SuccessCase{"x = []\n", "x = []"},
        SuccessCase{"x = [1, 2,]\n", "x = [int(1), int(2)]"},
        SuccessCase{"x = [ [1.0, 0.0],\n[0.0, 1.0] ]\n", "x = [[float(1), float(0)], [float(0), float(1)]]"},
        SuccessCase{"x = [1,\n2]\n", "x = [int(1), int(2)]"},
        SuccessCase{"x = [1, # one\n# only a comment\n2]\n", "x = [int(1), int(2)]"},
        SuccessCase{"x = [1,\n]\n", "x = [int(1)]"},
        SuccessCase{"x = [1..2, .., \"s\", a.b, [ ]]\n", "x = [range(int(1)..int(2)), .., str(\"s\"), ref(a.b), []]"},
        SuccessCase{"x = [[[1]]]\n", "x = [[[int(1)]]]"}));

// A leading "=" with no names makes an include, and a name path followed by braces makes a block.
// A statement may follow a closing brace on the same line. Empty text, or text holding only
// comments, gives an empty program.
INSTANTIATE_TEST_SUITE_P(
    Statements, ParseSuccess,
    ::testing::Values(
        SuccessCase{"", ""},
        SuccessCase{"\n\n# only a comment\n\n", ""},
        SuccessCase{"x = 1", "x = int(1)"},
        SuccessCase{"x = 1\n\n\ny = 2\n", "x = int(1); y = int(2)"},
        SuccessCase{"= ./common.cfg\n", "include(./common.cfg)"},
        SuccessCase{"= /abs/x.cfg", "include(/abs/x.cfg)"},
        SuccessCase{"x = ./a.cfg\n", "x = path(./a.cfg)"},
        SuccessCase{"a, b = 1\n", "a, b = int(1)"},
        SuccessCase{"a, b = 1, 2\n", "a, b = int(1), int(2)"},
        SuccessCase{"a.b {\nc = 1\n}\n", "block(a.b){c = int(1)}"},
        SuccessCase{"a { }\nb {}\nc { d { } }\n", "block(a){}; block(b){}; block(c){block(d){}}"},
        SuccessCase{"a {\n} b = 2\n", "block(a){}; b = int(2)"},
        SuccessCase{"n {\n  = ./inner.cfg\n  m {\n    x = 1 # c\n  }\n}\n",
                    "block(n){include(./inner.cfg); block(m){x = int(1)}}"},
        SuccessCase{"_x = 1\na._x = 1\n_a.x = 1\n_a { }\n", "_x = int(1); a._x = int(1); _a.x = int(1); block(_a){}"},
        SuccessCase{"x = 1 # trailing\n", "x = int(1)"}));

TEST(ParseValues, KeepKindsAndNamespaces) {
  const ParseResult result = parse("x = a.b._c\n_a.y = 1\nb._ {\n}\n");
  ASSERT_TRUE(result.statements.has_value());
  // The last component of a dotted name decides its kind: "a.b._c" becomes a Predef variable named
  // c, with the underscore removed, in namespace a.b. The underscore of "_a" in "_a.y" stays in
  // the namespace, and y is a User variable.
  const auto& first = std::get<StatementKindPass1::Assign>((*result.statements)[0].value);
  const Var& ref = *first.values[0].get_if<Var>();
  EXPECT_EQ(ref, (Var{Var::Kind::Predef, "c", {"a", "b"}}));
  const auto& second = std::get<StatementKindPass1::Assign>((*result.statements)[1].value);
  EXPECT_EQ(second.vars[0], (Var{Var::Kind::User, "y", {"_a"}}));
  // A block's path is kept as written: the underscore rule is for variables only.
  const auto& block = std::get<StatementKindPass1::Block>((*result.statements)[2].value);
  EXPECT_EQ(block.ns, (std::vector<std::string>{"b", "_"}));
}

// The error's expectations as pattern texts ("'..'", "something else", "end of input").
std::set<std::string> expected_texts(const ParseError& error) {
  std::set<std::string> texts;
  // Valid only for ExpectedFound errors; std::get throws std::bad_variant_access on a custom
  // message. A set drops order and duplicates, so the ParseErrorText tests check order separately.
  for (const Expected& e : std::get<ParseError::ExpectedFound>(error.reason).expected) {
    switch (e.kind) {
      case Expected::Kind::Token: texts.insert("'" + display_text(e.token) + "'"); break;
      case Expected::Kind::SomethingElse: texts.insert("something else"); break;
      case Expected::Kind::EndOfInput: texts.insert("end of input"); break;
    }
  }
  return texts;
}

struct ErrorCase {
  std::string name;
  std::string input;
  // Token index where the error is reported, while span is a byte range: in "x = 1 2\n" the tokens
  // x, =, 1, 2 put the "2" at position 3 and bytes 6..7.
  std::size_t position;
  Span span;
  std::string found_or_message;      // the found token's display text, "end of input", or the custom message
  std::set<std::string> expected{};  // empty for a custom message
};

class ParseFailure : public ::testing::TestWithParam<ErrorCase> {};

// Exactly one error must remain. A custom message and an expected set exclude each other, so a
// case that lists expectations fails when the parser reports a custom message.
TEST_P(ParseFailure, LeavesExactlyTheFurthestCandidate) {
  const ErrorCase& c = GetParam();
  const ParseResult result = parse(c.input);
  ASSERT_FALSE(result.statements.has_value());
  ASSERT_EQ(result.errors.size(), 1u);
  const ParseError& error = result.errors.front();
  EXPECT_EQ(error.position, c.position);
  EXPECT_EQ(error.span, c.span) << error.span.start << ".." << error.span.end;
  if (const auto* custom = std::get_if<ParseError::CustomMessage>(&error.reason)) {
    EXPECT_TRUE(c.expected.empty()) << "got the custom message: " << custom->message;
    EXPECT_EQ(custom->message, c.found_or_message);
  } else {
    const auto& ef = std::get<ParseError::ExpectedFound>(error.reason);
    // A missing found token means the input ended.
    EXPECT_EQ(ef.found ? display_text(*ef.found) : "end of input", c.found_or_message);
    EXPECT_EQ(expected_texts(error), c.expected) << error.text();
  }
}

// Compared as whole strings, so any change of wording in the parser must be made here too.
const std::string kMismatch = "Mismatched number of variables and values in assignment.";
const std::string kMultiPath = "Namespace blocks cannot be defined for multiple paths at once.";
const std::string kNesting = "Arrays and blocks cannot be nested more than 256 levels deep.";

// Builds the inputs of the nesting cases. In DeeplyNestedArrays, "x = " takes two tokens and four
// bytes, so the bracket that would open level kMaxNestingDepth + 1 sits at token 2 +
// kMaxNestingDepth and byte 4 + kMaxNestingDepth. In DeeplyNestedBlocks, each "a {\n" adds three
// tokens and four bytes, which puts that level's brace at token 3 * kMaxNestingDepth + 1 and byte
// 4 * kMaxNestingDepth + 2.
std::string repeated(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Expected sets name tokens by display_text, so the assignment token shows as '<-' and brackets as
// '(' and ')'. A custom-message error spans its statement. In MismatchedCountsOverCommentLines,
// 0..21 runs over the blank and comment lines up to the x of the next statement; in
// MismatchInsideBlock, 6..15 ends at the closing brace. In DotDotPath, "../a.cfg" lexes as '..'
// then the path "/a.cfg", so the full range is the value and the path at token 3 is unexpected.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFailure,
    ::testing::Values(
        ErrorCase{"SecondValueWithoutComma", "x = 1 2\n", 3, {6, 7}, "2", {"'..'", "','", "'\\n'", "end of input"}},
        // The range check fails at the first bound; the open range then reaches the second bound.
        ErrorCase{"IntFloatRange", "x = 0..1.0\n", 4, {7, 10}, "1", {"','", "'\\n'", "end of input"}},
        ErrorCase{"FloatIntRange", "x = 1.5..2\n", 4, {9, 10}, "2", {"','", "'\\n'", "end of input"}},
        ErrorCase{"RangeToAName", "x = 1..y\n", 4, {7, 8}, "y", {"something else", "','", "'\\n'", "end of input"}},
        ErrorCase{"DotDotPath", "x = ../a.cfg\n", 3, {6, 12}, "Path(\"/a.cfg\")",
                  {"something else", "','", "'\\n'", "end of input"}},
        ErrorCase{"DotAfterReference", "x = a.\n", 4, {6, 7}, "\\n", {"something else"}},
        ErrorCase{"TrailingCommaInValueList", "x = 1,\n", 4, {6, 7}, "\\n", {"'..'", "'('", "something else"}},
        ErrorCase{"TrailingCommaAtEndOfText", "x = 1,", 4, {6, 6}, "end of input", {"'..'", "'('", "something else"}},
        ErrorCase{"TrailingCommaInNames", "a, = 1\n", 2, {3, 4}, "<-", {"something else"}},
        ErrorCase{"NothingAfterAssign", "a =\n", 2, {3, 4}, "\\n", {"'..'", "'('", "something else"}},
        ErrorCase{"PathWithoutAssign", "/a/b\n", 0, {0, 4}, "Path(\"/a/b\")",
                  {"'\\n'", "'<-'", "something else", "end of input"}},
        ErrorCase{"IncludeFollowedByName", "= ./common.cfg x\n", 2, {15, 16}, "x", {"'\\n'", "end of input"}},
        ErrorCase{"IncludeOfANumber", "= 5\n", 1, {2, 3}, "5", {"something else"}},
        ErrorCase{"MismatchedCountsOverCommentLines", "a, b, c = 1, 2\n\n# c\n\nx = 1\n", 0, {0, 21}, kMismatch},
        ErrorCase{"MismatchedCountsAtEndOfText", "a = 1, 2", 0, {0, 8}, kMismatch},
        ErrorCase{"BlockWithTwoPaths", "a, b {\n}\n", 0, {0, 8}, kMultiPath},
        ErrorCase{"MismatchInsideBlock", "n {\n  a = 1, 2\n}\n", 3, {6, 15}, kMismatch},
        ErrorCase{"UnclosedBlock", "a {", 2, {3, 3}, "end of input", {"'\\n'", "'<-'", "something else", "'}'"}},
        ErrorCase{"AssignmentClosedOnItsLine", "a { x = 1 }\n", 5, {10, 11}, "}",
                  {"'..'", "','", "'\\n'", "end of input"}},
        ErrorCase{"KeywordAsName", "true = 1\n", 0, {0, 4}, "true", {"'\\n'", "'<-'", "something else", "end of input"}},
        ErrorCase{"LineBreakAfterOpeningBracket", "x = [\n1]\n", 3, {5, 6}, "\\n",
                  {"'..'", "'('", "something else", "')'"}},
        ErrorCase{"LineBreakBeforeClosingBracket", "x = [1\n]\n", 4, {6, 7}, "\\n", {"'..'", "','", "')'"}},
        ErrorCase{"LeadingCommaInArray", "x = [,]\n", 3, {5, 6}, ",", {"'..'", "'('", "something else", "')'"}},
        ErrorCase{"ValueStartingWithBrace", "x = {\n", 2, {4, 5}, "{", {"'..'", "'('", "something else"}},
        ErrorCase{"ValueStartingWithTilde", "x = ~\n", 2, {4, 5}, "~", {"'..'", "'('", "something else"}},
        ErrorCase{"UnterminatedString", "x = \"abc\n", 2, {4, 9}, "<error>", {"'..'", "'('", "something else"}},
        ErrorCase{"DeeplyNestedArrays", "x = " + repeated("[", 100000) + "\n", 2 + kMaxNestingDepth,
                  {4 + kMaxNestingDepth, 5 + kMaxNestingDepth}, kNesting},
        ErrorCase{"DeeplyNestedBlocks", repeated("a {\n", 100000), 3 * kMaxNestingDepth + 1,
                  {4 * kMaxNestingDepth + 2, 4 * kMaxNestingDepth + 3}, kNesting}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// With the deep failure cases this pins the limit exactly: kMaxNestingDepth levels parse, and one
// more fails.
TEST(ParseFailure, NestingUpToTheLimitParses) {
  const std::string arrays = "x = " + repeated("[", kMaxNestingDepth) + repeated("]", kMaxNestingDepth) + "\n";
  EXPECT_TRUE(parse(arrays).statements.has_value());
  std::string blocks = repeated("a {\n", kMaxNestingDepth) + repeated("}\n", kMaxNestingDepth);
  EXPECT_TRUE(parse(blocks).statements.has_value());
}

// Expectations are joined with ", ", with "or" before the last even when there are only two. With
// no expectations the text falls back to "something else". A custom message is the whole text.
TEST(ParseErrorText, ListsExpectationsWithOr) {
  const ParseError none{{0, 0}, ParseError::ExpectedFound{{}, std::nullopt}};
  EXPECT_EQ(none.text(), "found end of input expected something else");
  const ParseError one{{0, 1}, ParseError::ExpectedFound{{Expected::end_of_input()}, Token::with_text(Token::Kind::Ident, "x")}};
  EXPECT_EQ(one.text(), "found 'x' expected end of input");
  const ParseError three{{0, 1},
                         ParseError::ExpectedFound{{Expected::of_token(Token::Kind::DotDot),
                                                    Expected::of_token(Token::Kind::Newline), Expected::something_else()},
                                                   Token::with_integer(2)}};
  EXPECT_EQ(three.text(), "found '2' expected '..', '\\n', or something else");
  const ParseError two{{0, 1}, ParseError::ExpectedFound{{Expected::of_token(Token::Kind::Assign), Expected::end_of_input()},
                                                         Token::of(Token::Kind::LBracket)}};
  EXPECT_EQ(two.text(), "found '(' expected '<-', or end of input");
  const ParseError custom{{0, 1}, ParseError::CustomMessage{"Cannot create a range between an integer and a float."}};
  EXPECT_EQ(custom.text(), "Cannot create a range between an integer and a float.");
}

// Here the list keeps the order in which the parser recorded the expectations rather than a sorted
// one, so '..' comes before ','.
TEST(ParseErrorText, KeepsTheOrderInWhichExpectationsWereMet) {
  const ParseResult result = parse("x = 1 2\n");
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors.front().text(), "found '2' expected '..', ',', '\\n', or end of input");
}

}  // namespace
}  // namespace vimble
