/*
 * Checks the vimble lexer: Token::lex reads one token from a byte offset and returns a LexResult
 * with an outcome, a token and a byte span. lex_all calls it repeatedly, each time from the
 * previous span's end, until EndOfInput. describe renders each result as kind, payload and span,
 * and the table suites compare whole rendered sequences for names, numbers, units, strings and
 * paths, line breaks and comments, and skipped or unmatched bytes. Further tests cover the
 * unit-splitting helpers, every unit word's factor, display_text for each token kind, and
 * TokenStream's on-demand indexing. A randomized run checks that lexing ends, with ordered spans
 * and only skippable gaps between tokens.
 */
#include "vimble/lexer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ostrel_core/numeric.hpp"
#include "vimble/token.hpp"
#include "vimble/token_stream.hpp"

namespace vimble {
namespace {

// "Kind(payload)@start..end"; numbers in their shortest positional form, which tells every
// double apart (including -0) except NaN, which the lexer never produces.
std::string describe(const LexResult& r) {
  // kind_name gives a name with a seven-character prefix ahead of the kind, and dropping it leaves
  // the bare kind, such as Ident.
  std::string out(kind_name(r.token.kind).substr(7));
  switch (r.token.kind) {
    case Token::Kind::Path:
    case Token::Kind::String:
    case Token::Kind::Ident:
      // Text payloads are printed raw, so a newline inside a string appears as a real newline in
      // the expected rendering.
      out += "(" + std::string(r.token.text) + ")";
      break;
    case Token::Kind::Length:
    case Token::Kind::Time:
    case Token::Kind::Float:
      // Lengths and times hold the value already scaled by the unit, so 50cm shows as 0.5, and a
      // literal too large for a double shows as inf.
      out += "(" + ostrel_core::shortest_decimal(r.token.number) + ")";
      break;
    case Token::Kind::Int:
      out += "(" + std::to_string(r.token.integer) + ")";
      break;
    default:
      break;
  }
  // Spans are half-open byte offsets: a one-byte token at the start reads @0..1, and a two-byte
  // character covers two.
  return out + "@" + std::to_string(r.span.start) + ".." + std::to_string(r.span.end);
}

std::vector<LexResult> lex_all(std::string_view text) {
  std::vector<LexResult> results;
  std::size_t offset = 0;
  while (true) {
    // Each call starts at the end of the previous token, so blanks and other skipped text between
    // tokens are passed over inside Token::lex. Only the EndOfInput outcome stops the loop.
    const LexResult r = Token::lex(text, offset);
    if (r.outcome == LexResult::Outcome::EndOfInput) break;
    results.push_back(r);
    offset = r.span.end;
  }
  return results;
}

std::string describe_all(std::string_view text) {
  std::string out;
  for (const LexResult& r : lex_all(text)) {
    // One space goes between descriptions and none before the first, so empty input gives an empty
    // string.
    if (!out.empty()) out += ' ';
    out += describe(r);
  }
  return out;
}

struct LexCase {
  std::string input;
  std::string tokens;
};

class LexTable : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexTable, GivesTokensWithSpans) {
  EXPECT_EQ(describe_all(GetParam().input), GetParam().tokens) << "input: " << GetParam().input;
}

// Four hundred nines exceed the double range, so the number and length cases below expect inf.
const std::string kNines(400, '9');

// Keywords match only whole words, and a colon is a name character. A sign after a name ends the
// name and starts a signed number. A digit other than 0-9 continues a name, while a non-ASCII
// letter is an error of its own.
INSTANTIATE_TEST_SUITE_P(
    Names, LexTable,
    ::testing::Values(
        LexCase{"a.b = 1.5m", "Ident(a)@0..1 Dot@1..2 Ident(b)@2..3 Assign@4..5 Length(1.5)@6..10"},
        LexCase{"iff true1 false: True", "Ident(iff)@0..3 Ident(true1)@4..9 Ident(false:)@10..16 Ident(True)@17..21"},
        LexCase{"if true false", "If@0..2 True@3..7 False@8..13"},
        LexCase{"a:b:c :", "Ident(a:b:c)@0..5 Ident(:)@6..7"},
        LexCase{"a\u0660 b", "Ident(a\u0660)@0..3 Ident(b)@4..5"},      // Arabic-Indic digit zero continues a name
        LexCase{"a\u00e9", "Ident(a)@0..1 Error@1..3"},                  // letters outside ASCII are no name characters
        LexCase{"a-1 a+1", "Ident(a)@0..1 Int(-1)@1..3 Ident(a)@4..5 Int(1)@5..7"},
        LexCase{"1_000", "Int(1)@0..1 Ident(_000)@1..5"},
        LexCase{"a\tb\fc\rd", "Ident(a)@0..1 Ident(b)@2..3 Ident(c)@4..5 Ident(d)@6..7"}));

// A dot next to a digit is no part of an integer, exponents are not read, and two dots win over a
// decimal point. The sign belongs to the literal, and the int64 limits are exact on both sides. A
// leading plus and leading zeros are accepted. Out-of-range floats become inf or 0, and an Nd
// digit outside 0-9 makes the whole number an error.
INSTANTIATE_TEST_SUITE_P(
    Numbers, LexTable,
    ::testing::Values(
        LexCase{"1.", "Int(1)@0..1 Dot@1..2"},
        LexCase{".5", "Dot@0..1 Int(5)@1..2"},
        LexCase{"1e5", "Int(1)@0..1 Ident(e5)@1..3"},
        LexCase{"1..2", "Int(1)@0..1 DotDot@1..3 Int(2)@3..4"},
        LexCase{"-1..-2", "Int(-1)@0..2 DotDot@2..4 Int(-2)@4..6"},
        LexCase{"1...2", "Int(1)@0..1 DotDot@1..3 Dot@3..4 Int(2)@4..5"},
        LexCase{"1.5.5", "Float(1.5)@0..3 Dot@3..4 Int(5)@4..5"},
        LexCase{"+.5", "Plus@0..1 Dot@1..2 Int(5)@2..3"},
        LexCase{"+-1 --1", "Plus@0..1 Int(-1)@1..3 Minus@4..5 Int(-1)@5..7"},
        LexCase{"-0.0 00.00", "Float(-0)@0..4 Float(0)@5..10"},
        LexCase{"9223372036854775807", "Int(9223372036854775807)@0..19"},
        LexCase{"9223372036854775808", "Error@0..19"},
        LexCase{"-9223372036854775808", "Int(-9223372036854775808)@0..20"},
        LexCase{"-9223372036854775809", "Error@0..20"},
        LexCase{"+0042", "Int(42)@0..5"},
        LexCase{kNines + ".0", "Float(inf)@0..402"},
        LexCase{"-" + kNines + ".5", "Float(-inf)@0..403"},
        LexCase{kNines + "m", "Length(inf)@0..401"},
        LexCase{"0." + std::string(400, '0') + "1", "Float(0)@0..403"},
        LexCase{"\u0660", "Error@0..2"},             // an Nd digit other than 0-9 starts a number that cannot convert
        LexCase{"-\u0660", "Error@0..3"},
        LexCase{"1\U0001D7CE", "Error@0..5"},        // 1 followed by a mathematical bold digit zero
        LexCase{"1\U0001D7CEm", "Error@0..6"},
        LexCase{"1s1", "Time(1)@0..2 Int(1)@2..3"}));

// The unit factor is applied while lexing, so 50cm holds 0.5 and 2.54cm holds 0.025400000000000002
// rather than 0.0254. Unit words are case-sensitive. A unit may be followed by letters that lex as
// a separate name, as in 1inch, 1mile and 1second, yet 1angstroms is an error and 1yard has no
// unit at all.
INSTANTIATE_TEST_SUITE_P(
    Units, LexTable,
    ::testing::Values(
        LexCase{"x = 50cm", "Ident(x)@0..1 Assign@2..3 Length(0.5)@4..8"},
        LexCase{"500ms", "Time(0.5)@0..5"},
        LexCase{"-3km +2.5ms", "Length(-3000)@0..4 Time(0.0025)@5..11"},
        LexCase{"0.000001Ym", "Length(1000000000000000000)@0..10"},
        LexCase{"2.54cm 1.1mm 3cm", "Length(0.025400000000000002)@0..6 Length(0.0011)@7..12 Length(0.03)@13..16"},
        LexCase{"1a 1d 1as", "Time(31536000)@0..2 Time(86400)@3..5 Time(0.000000000000000001)@6..9"},
        LexCase{"1\u03bcm 1\u00b5m 1\u00b5", "Length(0.000001)@0..4 Length(0.000001)@5..9 Length(0.000001)@10..13"},
        LexCase{"1\u03bcs", "Int(1)@0..1 Error@1..3 Ident(s)@3..4"},
        LexCase{"1\u00b5s", "Time(0.000001)@0..4"},
        LexCase{"1inch", "Length(0.0254)@0..3 Ident(ch)@3..5"},
        LexCase{"1inches", "Length(0.0254)@0..7"},
        LexCase{"1yard 1yards", "Int(1)@0..1 Ident(yard)@1..5 Length(0.9144)@6..12"},
        LexCase{"1parsec 1pc", "Int(1)@0..1 Ident(parsec)@1..7 Length(30856780000000000)@8..11"},
        LexCase{"1mile", "Length(0.0000254)@0..4 Ident(e)@4..5"},
        LexCase{"1second", "Time(1)@0..2 Ident(econd)@2..7"},
        LexCase{"1da", "Time(86400)@0..2 Ident(a)@2..3"},
        LexCase{"1microinche", "Length(0.0000000254)@0..10 Ident(e)@10..11"},
        LexCase{"1years_", "Time(31536000)@0..6 Ident(_)@6..7"},
        LexCase{"1bohr_radiuse", "Length(0.0000000000529177210903)@0..12 Ident(e)@12..13"},
        LexCase{"1angstrom 1\u00c5", "Length(0.0000000001)@0..9 Length(0.0000000001)@10..13"},
        LexCase{"1angstroms", "Error@0..10"},
        LexCase{"1\u00e5ngstr\u00f6ms", "Error@0..12"},
        LexCase{"1KM 1Km 1S", "Int(1)@0..1 Ident(KM)@1..3 Int(1)@4..5 Ident(Km)@5..7 Int(1)@8..9 Ident(S)@9..10"},
        LexCase{"1mm 1min 1mi", "Length(0.001)@0..3 Time(60)@4..8 Length(1609.344)@9..12"},
        LexCase{"1ms 1Ms", "Time(0.001)@0..3 Time(1000000)@4..7"},
        LexCase{"1das 1dam", "Time(10)@0..4 Length(10)@5..9"},
        LexCase{"1l.y.", "Length(9460730000000000)@0..5"},
        LexCase{"1l.y", "Int(1)@0..1 Ident(l)@1..2 Dot@2..3 Ident(y)@3..4"},
        LexCase{"1m2", "Length(1)@0..2 Int(2)@2..3"}));

// Strings have no escapes: a backslash is kept, the next quote ends the string, and a quote left
// open is an error to the end. A path runs to the next space or line feed, taking commas,
// brackets, quotes, hashes, tabs and a carriage return with it. "../" lexes as DotDot followed by
// a path.
INSTANTIATE_TEST_SUITE_P(
    TextsAndPaths, LexTable,
    ::testing::Values(
        LexCase{"\"ab\ncd\"", "String(ab\ncd)@0..7"},
        LexCase{"\"\"", "String()@0..2"},
        LexCase{"\"a\\\"b\"", "String(a\\)@0..4 Ident(b)@4..5 Error@5..6"},
        LexCase{"\"abc", "Error@0..4"},
        LexCase{"\"# \u0142 x\"", "String(# \u0142 x)@0..8"},
        LexCase{"/a/b c", "Path(/a/b)@0..4 Ident(c)@5..6"},
        LexCase{"x = [/a, /b]", "Ident(x)@0..1 Assign@2..3 LBracket@4..5 Path(/a,)@5..8 Path(/b])@9..12"},
        LexCase{"./x", "Path(./x)@0..3"},
        LexCase{"../x", "DotDot@0..2 Path(/x)@2..4"},
        LexCase{"/", "Path(/)@0..1"},
        LexCase{"/a\r\n", "Path(/a\r)@0..3 Newline@3..4"},
        LexCase{"/a#\"\tb\n", "Path(/a#\"\tb)@0..6 Newline@6..7"}));

// A run of line feeds, with comments reaching to the line end, becomes one Newline token. A space
// or carriage return between them splits the run. A comment with no line feed after it is an
// error.
INSTANTIATE_TEST_SUITE_P(
    LinesAndComments, LexTable,
    ::testing::Values(
        LexCase{"\n\n\n", "Newline@0..3"},
        LexCase{"\n\r\n", "Newline@0..1 Newline@2..3"},
        LexCase{"\n \n", "Newline@0..1 Newline@2..3"},
        LexCase{"# c\n\n\n", "Newline@0..6"},
        LexCase{"x = 1 # c\n", "Ident(x)@0..1 Assign@2..3 Int(1)@4..5 Newline@6..10"},
        LexCase{"a#b\n", "Ident(a)@0..1 Newline@1..4"},
        LexCase{"# c", "Error@0..3"},
        LexCase{"# \u0142\n", "Newline@0..5"}));

// Blanks, ł, and ł followed by @ and ASCII letters are skipped without a token. The skip stops at
// a digit or colon, which start their own token, and an @ with no letter after it is a one-byte
// error. Every other unmatched byte or character, multibyte ones included, gives one Error
// spanning the whole character.
INSTANTIATE_TEST_SUITE_P(
    SkippedAndUnmatched, LexTable,
    ::testing::Values(
        LexCase{"", ""},
        LexCase{"   \t", ""},
        LexCase{"\u0142", ""},
        LexCase{"\u0142@ab", ""},
        LexCase{"\u0142@ab1", "Int(1)@5..6"},
        LexCase{"\u0142@ab:", "Ident(:)@5..6"},
        LexCase{"\u0142@ ", "Error@2..3"},
        LexCase{"\u0142@", "Error@2..3"},
        LexCase{"\u0142@@a", "Error@2..3 Error@3..4 Ident(a)@4..5"},
        LexCase{"@ $ ' \u00e9", "Error@0..1 Error@2..3 Error@4..5 Error@6..8"},
        LexCase{"\U0001F600", "Error@0..4"},
        LexCase{"\v", "Error@0..1"},
        LexCase{"\u00a0", "Error@0..2"},
        LexCase{"\ufeffa", "Error@0..3 Ident(a)@3..4"},
        LexCase{std::string("a\0b", 3), "Ident(a)@0..1 Error@1..2 Ident(b)@2..3"},
        LexCase{"; ! ? * & | ^ % < > \\ `", "Error@0..1 Error@2..3 Error@4..5 Error@6..7 Error@8..9 Error@10..11 "
                                          "Error@12..13 Error@14..15 Error@16..17 Error@18..19 Error@20..21 Error@22..23"},
        LexCase{", ( ) { } [ ] = ~", "Comma@0..1 LParen@2..3 RParen@4..5 LBrace@6..7 RBrace@8..9 LBracket@10..11 "
                                     "RBracket@12..13 Assign@14..15 Tilde@16..17"},
        LexCase{"+ -", "Plus@0..1 Minus@2..3"},
        LexCase{"\xff" "a", "Error@0..1 Ident(a)@1..2"}));

TEST(LexEndOfInput, IsTheEmptySpanAtTheEnd) {
  // Trailing blanks are consumed, so the end-of-input span is empty and sits at the text's length.
  const LexResult r = Token::lex("  ", 0);
  EXPECT_EQ(r.outcome, LexResult::Outcome::EndOfInput);
  EXPECT_EQ(r.span, (Span{2, 2}));
}

TEST(SplitNumberUnit, CutsAtTheFirstAlphabeticCharacter) {
  // split_number_unit cuts at the first alphabetic character, counting the micro sign as one. It
  // fails for a non-ASCII digit in the number or for no number at all. The factor helpers take the
  // whole literal and return value times factor, or nothing for a unit of the other kind or a word
  // their table lacks.
  const auto split = split_number_unit("-2.5\u00b5m");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, -2.5);
  EXPECT_EQ(split->second, "\u00b5m");
  EXPECT_FALSE(split_number_unit("1\u0660m").has_value());
  EXPECT_FALSE(split_number_unit("m").has_value());
  EXPECT_EQ(length_unit_factor("2.54cm"), 0.025400000000000002);
  EXPECT_EQ(time_unit_factor("3min"), 180.0);
  EXPECT_FALSE(length_unit_factor("3min").has_value());
  EXPECT_FALSE(length_unit_factor("1angstroms").has_value());
  EXPECT_FALSE(time_unit_factor("1second").has_value());
}

// A unit word, the token kind it yields, and its factor relative to m or s, both of which have
// factor 1.
struct UnitCase {
  const char* word;
  Token::Kind kind;
  double factor;
};

// Every unit word with its factor as the unit tables write it; "1" followed by the word must
// lex as one token whose value is the factor itself (1 × factor is exact).
TEST(UnitWords, EveryWordLexesToItsFactor) {
  using enum Token::Kind;
  const UnitCase cases[] = {
      {"m", Length, 1},
      {"ym", Length, 1e-24},
      {"zm", Length, 1e-21},
      {"am", Length, 1e-18},
      {"fm", Length, 1e-15},
      {"fermi", Length, 1e-15},
      {"fermis", Length, 1e-15},
      {"pm", Length, 1e-12},
      {"\u00c5", Length, 1e-10},
      {"angstrom", Length, 1e-10},
      {"\u00e5ngstr\u00f6m", Length, 1e-10},
      {"nm", Length, 1e-9},
      {"um", Length, 1e-6},
      {"\u00b5m", Length, 1e-6},
      {"\u03bcm", Length, 1e-6},
      {"\u00b5", Length, 1e-6},
      {"micron", Length, 1e-6},
      {"microns", Length, 1e-6},
      {"mm", Length, 0.001},
      {"cm", Length, 0.01},
      {"dm", Length, 0.1},
      {"dam", Length, 10},
      {"hm", Length, 100},
      {"km", Length, 1000},
      {"Mm", Length, 1e6},
      {"Gm", Length, 1e9},
      {"Tm", Length, 1e12},
      {"Pm", Length, 1e15},
      {"Em", Length, 1e18},
      {"Zm", Length, 1e21},
      {"Ym", Length, 1e24},
      {"microinch", Length, 2.54e-8},
      {"microinches", Length, 2.54e-8},
      {"mil", Length, 2.54e-5},
      {"mils", Length, 2.54e-5},
      {"in", Length, 0.0254},
      {"inches", Length, 0.0254},
      {"ft", Length, 0.3048},
      {"feet", Length, 0.3048},
      {"yd", Length, 0.9144},
      {"yards", Length, 0.9144},
      {"fathom", Length, 1.828804},
      {"fathoms", Length, 1.828804},
      {"rd", Length, 5.02921},
      {"rods", Length, 5.02921},
      {"ch", Length, 20.11684},
      {"chains", Length, 20.11684},
      {"mi", Length, 1609.344},
      {"miles", Length, 1609.344},
      {"nautical_mile", Length, 1852},
      {"nautical_miles", Length, 1852},
      {"ua", Length, 1.495979e11},
      {"au", Length, 1.495979e11},
      {"astronomical_unit", Length, 1.495979e11},
      {"astronomical_units", Length, 1.495979e11},
      {"l.y.", Length, 9.46073e15},
      {"light_year", Length, 9.46073e15},
      {"light_years", Length, 9.46073e15},
      {"pc", Length, 3.085678e16},
      {"bohr_radius", Length, 5.29177210903e-11},
      {"bohr_radiuses", Length, 5.29177210903e-11},

      {"s", Time, 1},
      {"ys", Time, 1e-24},
      {"zs", Time, 1e-21},
      {"as", Time, 1e-18},
      {"fs", Time, 1e-15},
      {"ps", Time, 1e-12},
      {"ns", Time, 1e-9},
      {"shake", Time, 1e-8},
      {"shakes", Time, 1e-8},
      {"us", Time, 1e-6},
      {"\u00b5s", Time, 1e-6},
      {"ms", Time, 0.001},
      {"cs", Time, 0.01},
      {"ds", Time, 0.1},
      {"das", Time, 10},
      {"hs", Time, 100},
      {"ks", Time, 1000},
      {"Ms", Time, 1e6},
      {"Gs", Time, 1e9},
      {"Ts", Time, 1e12},
      {"Ps", Time, 1e15},
      {"Es", Time, 1e18},
      {"Zs", Time, 1e21},
      {"Ys", Time, 1e24},
      {"min", Time, 60},
      {"minute", Time, 60},
      {"minutes", Time, 60},
      {"h", Time, 3600},
      {"hour", Time, 3600},
      {"hours", Time, 3600},
      {"d", Time, 86400},
      {"day", Time, 86400},
      {"days", Time, 86400},
      {"a", Time, 31536000},
      {"year", Time, 31536000},
      {"years", Time, 31536000},
      {"second_sidereal", Time, 0.9972696},
      {"seconds_sidereal", Time, 0.9972696},
      {"hour_sidereal", Time, 3590.17},
      {"hours_sidereal", Time, 3590.17},
      {"day_sidereal", Time, 86164.09},
      {"days_sidereal", Time, 86164.09},
      {"year_sidereal", Time, 31558150},
      {"years_sidereal", Time, 31558150},
      {"year_tropical", Time, 31556930},
      {"years_tropical", Time, 31556930},
  };
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(c.word);
    // Each word is lexed after a 1 and must give exactly one token of the right kind covering the
    // whole literal, so no unit may fall apart into a shorter unit and a name.
    const std::string literal = std::string("1") + c.word;
    const std::vector<LexResult> tokens = lex_all(literal);
    ASSERT_EQ(tokens.size(), 1u) << describe_all(literal);
    EXPECT_EQ(tokens[0].outcome, LexResult::Outcome::Token);
    EXPECT_EQ(tokens[0].token.kind, c.kind);
    EXPECT_EQ(tokens[0].token.number, c.factor) << "lexed " << ostrel_core::shortest_decimal(tokens[0].token.number);
    EXPECT_EQ(tokens[0].span, (Span{0, literal.size()}));
  }
}

struct DisplayCase {
  Token token;
  std::string text;
};

class DisplayTable : public ::testing::TestWithParam<DisplayCase> {};

// display_text gives the fixed spelling of each punctuation kind and keyword. It quotes strings
// and paths, escaping quotes, backslashes, control characters and other invisible or combining
// characters. It writes numbers in shortest positional form, with m after lengths and s after
// times.
TEST_P(DisplayTable, ShowsTheFixedText) { EXPECT_EQ(display_text(GetParam().token), GetParam().text); }

using K = Token::Kind;
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    EveryKind, DisplayTable,
    ::testing::Values(
        DisplayCase{Token::of(K::Error), "<error>"}, DisplayCase{Token::of(K::Plus), "+"},
        DisplayCase{Token::of(K::Minus), "-"}, DisplayCase{Token::of(K::Comma), ","},
        DisplayCase{Token::of(K::Newline), "\\n"}, DisplayCase{Token::of(K::LParen), "["},
        DisplayCase{Token::of(K::RParen), "]"}, DisplayCase{Token::of(K::LBrace), "{"},
        DisplayCase{Token::of(K::RBrace), "}"}, DisplayCase{Token::of(K::LBracket), "("},
        DisplayCase{Token::of(K::RBracket), ")"}, DisplayCase{Token::of(K::Assign), "<-"},
        DisplayCase{Token::of(K::DotDot), ".."}, DisplayCase{Token::of(K::Dot), "."},
        DisplayCase{Token::of(K::If), "if"}, DisplayCase{Token::of(K::Tilde), "~"},
        DisplayCase{Token::of(K::True), "true"}, DisplayCase{Token::of(K::False), "false"},
        DisplayCase{Token::with_text(K::Ident, "a_b:1"), "a_b:1"},
        DisplayCase{Token::with_text(K::Path, "./a b"), "Path(\"./a b\")"},
        DisplayCase{Token::with_text(K::String, "it's"), "String(\"it's\")"},
        DisplayCase{Token::with_text(K::String, "a\"b\\c"), "String(\"a\\\"b\\\\c\")"},
        DisplayCase{Token::with_text(K::String, std::string_view("\t\r\n\0", 4)), "String(\"\\t\\r\\n\\0\")"},
        DisplayCase{Token::with_text(K::String, "\x07\x7f"), "String(\"\\u{7}\\u{7f}\")"},
        DisplayCase{Token::with_text(K::String, "e\u0301"), "String(\"e\\u{301}\")"},       // combining mark
        DisplayCase{Token::with_text(K::String, "a\u200bb\u00a0"), "String(\"a\\u{200b}b\\u{a0}\")"},
        DisplayCase{Token::with_text(K::String, "\u2028\U000F0000"), "String(\"\\u{2028}\\u{f0000}\")"},
        DisplayCase{Token::with_text(K::String, "\u00e9 \u4e2d\U0001F600"), "String(\"\u00e9 \u4e2d\U0001F600\")"},
        DisplayCase{Token::with_number(K::Length, 1.0), "1m"},
        DisplayCase{Token::with_number(K::Length, 0.5), "0.5m"},
        DisplayCase{Token::with_number(K::Length, kInf), "infm"},
        DisplayCase{Token::with_number(K::Time, 0.0025), "0.0025s"},
        DisplayCase{Token::with_number(K::Float, 1e-7), "0.0000001"},
        DisplayCase{Token::with_number(K::Float, 1e21), "1000000000000000000000"},
        // Beyond 2^53 the shortest digits differ from the exact binary value's digits.
        DisplayCase{Token::with_number(K::Float, 1e23), "100000000000000000000000"},
        DisplayCase{Token::with_number(K::Float, -18446744073709551616.0), "-18446744073709552000"},
        DisplayCase{Token::with_number(K::Length, 1e300), "1" + std::string(300, '0') + "m"},
        DisplayCase{Token::with_number(K::Time, std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0') + "s"},
        DisplayCase{Token::with_number(K::Float, 123.456), "123.456"},
        DisplayCase{Token::with_number(K::Float, 5e-324), "0." + std::string(323, '0') + "5"},
        DisplayCase{Token::with_number(K::Float, -0.0), "-0"},
        DisplayCase{Token::with_number(K::Float, 0.1), "0.1"},
        DisplayCase{Token::with_number(K::Float, kInf), "inf"},
        DisplayCase{Token::with_number(K::Float, -kInf), "-inf"},
        DisplayCase{Token::with_integer(-42), "-42"},
        DisplayCase{Token::with_integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"}));

TEST(TokenStreamTest, LexesOnDemandAndAnswersEndOfInputBeyond) {
  std::string text;
  // 1200 copies of "a " put the tokens at even offsets, the last at 2398..2399. at() lexes up to
  // the requested index on demand and returns nullptr for any index past the last token.
  for (int i = 0; i < 1200; ++i) text += "a ";
  TokenStream stream(text);
  const TokenStream::Entry* last = stream.at(1199);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->span, (Span{2398, 2399}));
  EXPECT_EQ(stream.at(1200), nullptr);
  EXPECT_EQ(stream.at(5000), nullptr);
  // Earlier positions read the same entries again.
  ASSERT_NE(stream.at(3), nullptr);
  EXPECT_EQ(stream.at(3)->span, (Span{6, 7}));
  EXPECT_EQ(stream.end_of_input(), (Span{2400, 2400}));
}

TEST(TokenStreamTest, KeepsLexerErrorsAsEntries) {
  // An unmatched byte still takes an index, as an Error entry, so later tokens keep their
  // positions.
  TokenStream stream("a $ b");
  ASSERT_NE(stream.at(1), nullptr);
  EXPECT_EQ(stream.at(1)->token.kind, Token::Kind::Error);
  EXPECT_EQ(stream.at(1)->span, (Span{2, 3}));
  EXPECT_EQ(stream.at(2)->token.text, "b");
}

// Independent of the lexer: blanks, ł, and ł@word runs.
bool is_skippable(std::string_view gap) {
  // A model of what the lexer may pass over, written without it: spaces, tabs, form feeds,
  // carriage returns, ł, and ł followed by @ and at least one ASCII letter or underscore.
  std::size_t i = 0;
  const auto letter = [&](std::size_t j) {
    return j < gap.size() && ((gap[j] >= 'a' && gap[j] <= 'z') || (gap[j] >= 'A' && gap[j] <= 'Z') || gap[j] == '_');
  };
  while (i < gap.size()) {
    const char c = gap[i];
    if (c == ' ' || c == '\t' || c == '\f' || c == '\r') {
      ++i;
    } else if (gap.substr(i).starts_with("\u0142")) {
      // ł is two bytes in UTF-8.
      i += 2;
      // The @ is taken only with a letter after it. Otherwise it stays, and the next round returns
      // false, which matches the lexer's Error for ł@ followed by a blank.
      if (i < gap.size() && gap[i] == '@' && letter(i + 1)) {
        ++i;
        while (letter(i)) ++i;
      }
    } else {
      return false;
    }
  }
  return true;
}

TEST(LexRandom, EndsWithOrderedSpansAndOnlySkippableGaps) {
  // The pieces mix ordinary tokens with unit words, non-ASCII digits and letters, lone bytes,
  // combining marks and out-of-range numbers, so random concatenations hit the boundaries between
  // them.
  const std::vector<std::string> pieces = {
      "a", "Z", "_", ":", "0", "7", "\u0660", "\U0001D7CE", ".", "..", "/", "./", "+", "-", "=", ",", "[", "]", "{",
      "}", "(", ")", "~", "#", "\n", " ", "\t", "\r", "\f", "\v", "\"", "m", "s", "cm", "\u00b5", "\u03bc", "\u00c5",
      "\u00e5ngstr\u00f6m", "l.y.", "in", "mil", "e", "\u0142", "\u0142@", "@", "$", "\u00e9", "\U0001F600", "\u00a0",
      "\ufeff", "if", "true", "1e5", "9223372036854775808", "\u0301"};
  // A fixed seed keeps the 3000 texts, each of up to 60 pieces, the same on every run, so a
  // failure printed with its text can be repeated.
  std::mt19937 random(20260501);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 60);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[pick(random)];

    std::size_t offset = 0;
    std::size_t previous_end = 0;
    std::size_t steps = 0;
    while (true) {
      // Each token is at least one byte long, so a lexer that ends needs at most one call per byte
      // plus the EndOfInput call. More steps mean it is stuck.
      ASSERT_LE(++steps, text.size() + 1) << "the lexer does not end on: " << text;
      const LexResult r = Token::lex(text, offset);
      if (r.outcome == LexResult::Outcome::EndOfInput) {
        EXPECT_EQ(r.span, (Span{text.size(), text.size()}));
        // Whatever lies after the last token must be skippable, and end of input is the empty span
        // at the text's length.
        EXPECT_TRUE(is_skippable(std::string_view(text).substr(previous_end))) << text;
        break;
      }
      // Spans must follow one another, be non-empty and stay inside the text, with only skippable
      // bytes in the gap before each.
      ASSERT_GE(r.span.start, previous_end) << text;
      ASSERT_LT(r.span.start, r.span.end) << text;
      ASSERT_LE(r.span.end, text.size()) << text;
      EXPECT_TRUE(is_skippable(std::string_view(text).substr(previous_end, r.span.start - previous_end))) << text;
      // An Error outcome must always come with an Error token kind, and the reverse.
      EXPECT_EQ(r.outcome == LexResult::Outcome::Error, r.token.kind == Token::Kind::Error);
      previous_end = offset = r.span.end;
    }
  }
}

}  // namespace
}  // namespace vimble
