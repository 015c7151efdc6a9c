/*
 * Parses a token stream into first-pass statements by recursive descent. Each rule works on a copy
 * of the position and writes it back only on success. Every failed token test offers a candidate
 * error to an ErrorSink, and when tokens remain unread the error taken from the sink is the
 * result. The checks for mixed range bounds, multi-path blocks and value counts roll the sink back
 * to a snapshot and leave one custom message spanning the construct. Nesting that is too deep adds
 * its message at the opening token.
 */
#include "vimble/parser.hpp"

#include <string>
#include <utility>

#include "error_sink.hpp"

namespace vimble {
namespace {

using Kind = Token::Kind;
using Entry = TokenStream::Entry;
using Statement = StatementKindPass1;

constexpr const char* kMixedRange = "Cannot create a range between an integer and a float.";
constexpr const char* kMultiPathBlock = "Namespace blocks cannot be defined for multiple paths at once.";
constexpr const char* kMismatchedCounts = "Mismatched number of variables and values in assignment.";

std::string nesting_message() {
  return "Arrays and blocks cannot be nested more than " + std::to_string(kMaxNestingDepth) + " levels deep.";
}

bool is_number(Kind kind) { return kind == Kind::Time || kind == Kind::Length || kind == Kind::Float || kind == Kind::Int; }

bool mixes_int_and_float(const Val& a, const Val& b) {
  const NumVal* x = a.get_if<NumVal>();
  const NumVal* y = b.get_if<NumVal>();
  return x != nullptr && y != nullptr && x->is<NumVal::Int>() != y->is<NumVal::Int>();
}

// A recursive-descent parser over the token stream. Every rule takes the position by
// reference and moves it only when it succeeds; every failed test leaves a candidate error.
class Parser {
 public:
  explicit Parser(TokenStream& tokens) : tokens_(tokens) {}

  // Reading stops at the first position where no statement matches. If tokens remain, at_end adds
  // an end-of-input candidate, and the single error taken from the sink is the whole result, with
  // no statements.
  ParseResult run() {
    std::size_t p = 0;
    skip_newlines(p);
    std::vector<Statement> statements;
    while (auto s = statement(p)) statements.push_back(std::move(*s));
    if (!at_end(p)) {
      ParseResult failed;
      failed.errors.push_back(*sink_.take());
      return failed;
    }
    return ParseResult{std::move(statements), {}};
  }

 private:
  // Entries are copied: reading further may move the stream's storage.
  std::optional<Entry> entry(std::size_t pos) {
    const Entry* e = tokens_.at(pos);
    return e ? std::optional<Entry>(*e) : std::nullopt;
  }

  Span span_at(std::size_t pos) {
    const Entry* e = tokens_.at(pos);
    return e ? e->span : tokens_.end_of_input();
  }

  // keeps is asked first, so an error the sink would not keep is never built. The error carries
  // the token at pos, or no token and the end-of-input span once the stream is exhausted.
  void record_expected(std::size_t pos, Expected expected) {
    if (!sink_.keeps(pos)) return;
    const std::optional<Entry> e = entry(pos);
    ParseError error{e ? e->span : tokens_.end_of_input(),
                     ParseError::ExpectedFound{{std::move(expected)}, e ? std::optional<Token>(e->token) : std::nullopt}};
    sink_.record(pos, std::move(error));
  }

  void record_custom(std::size_t pos, Span span, std::string message) {
    sink_.record(pos, ParseError{span, ParseError::CustomMessage{std::move(message)}});
  }

  // A test for one token kind.
  bool accept(std::size_t& pos, Kind kind) {
    const Entry* e = tokens_.at(pos);
    if (e != nullptr && e->token.kind == kind) {
      ++pos;
      return true;
    }
    record_expected(pos, Expected::of_token(kind));
    return false;
  }

  // A test for a class of tokens; returns the token taken.
  template <typename Predicate>
  std::optional<Token> accept_class(std::size_t& pos, Predicate matches) {
    const Entry* e = tokens_.at(pos);
    if (e != nullptr && matches(e->token.kind)) {
      const Token token = e->token;
      ++pos;
      return token;
    }
    record_expected(pos, Expected::something_else());
    return std::nullopt;
  }

  bool at_end(std::size_t pos) {
    // A null entry means there is no token at pos. Otherwise end of input becomes one more
    // expectation at this position.
    if (tokens_.at(pos) == nullptr) return true;
    record_expected(pos, Expected::end_of_input());
    return false;
  }

  void skip_newlines(std::size_t& pos) {
    while (accept(pos, Kind::Newline)) {
    }
  }

  // Counts one level of array or block nesting while it lives.
  class NestingLevel {
   public:
    // depth_ is raised on construction and lowered on destruction, so it drops back however the
    // enclosing rule returns, including its early failure returns.
    explicit NestingLevel(std::size_t& depth) : depth_(depth) { ++depth_; }
    ~NestingLevel() { --depth_; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

   private:
    std::size_t& depth_;
  };

  // Records the nesting error at the opening token when one more level would be too deep.
  bool nesting_exhausted(std::size_t open_pos) {
    // With kMaxNestingDepth levels open, one more is refused. Callers check this before making a
    // NestingLevel, so depth_ never exceeds the limit.
    if (depth_ < kMaxNestingDepth) return false;
    record_custom(open_pos, span_at(open_pos), nesting_message());
    return true;
  }

  // ---- values ----

  std::optional<Val> literal(std::size_t& pos) {
    const std::optional<Token> t = accept_class(pos, is_number);
    if (!t) return std::nullopt;
    // Time, Length and Float are built from the token's number field, and only Int reads integer.
    // default stands for Int because is_number admits only these four kinds.
    switch (t->kind) {
      case Kind::Time: return Val{UnitVal{UnitVal::Time{t->number}}};
      case Kind::Length: return Val{UnitVal{UnitVal::Length{t->number}}};
      case Kind::Float: return Val{NumVal{NumVal::Float{t->number}}};
      default: return Val{NumVal{NumVal::Int{t->integer}}};
    }
  }

  std::optional<std::vector<std::string>> dotted_path(std::size_t& pos) {
    // A dot is taken only together with the identifier after it: in "a.b." the path is [a, b], and
    // the last dot is left for the next rule.
    std::size_t p = pos;
    const std::optional<Token> first = accept_class(p, [](Kind k) { return k == Kind::Ident; });
    if (!first) return std::nullopt;
    std::vector<std::string> components{std::string(first->text)};
    while (true) {
      std::size_t q = p;
      if (!accept(q, Kind::Dot)) break;
      const std::optional<Token> next = accept_class(q, [](Kind k) { return k == Kind::Ident; });
      if (!next) break;
      components.emplace_back(next->text);
      p = q;
    }
    pos = p;
    return components;
  }

  std::optional<Rhs> closed_range(std::size_t& pos) {
    const std::optional<Entry> first = entry(pos);
    // When the first token is not a number, literal still runs on a scratch position, so the same
    // candidate is left as a plain literal test would leave.
    if (!first || !is_number(first->token.kind)) {
      std::size_t p = pos;
      literal(p);  // leaves its candidate
      return std::nullopt;
    }
    // The check drops what reading its three tokens left behind.
    ErrorSink::Snapshot before = sink_.snapshot();
    std::size_t p = pos;
    std::optional<Val> start = literal(p);
    if (!start || !accept(p, Kind::DotDot)) return std::nullopt;
    std::optional<Val> end = literal(p);
    if (!end) return std::nullopt;
    // A mixed pair such as 1..2.5 is rejected. The candidates from its three tokens are dropped,
    // and one message spans from the first bound to the last token read (p - 1).
    if (mixes_int_and_float(*start, *end)) {
      sink_.restore(std::move(before));
      record_custom(pos, Span{span_at(pos).start, span_at(p - 1).end}, kMixedRange);
      return std::nullopt;
    }
    pos = p;
    return Rhs{Rhs::Range{std::move(start), std::move(end)}};
  }

  std::optional<Rhs> array(std::size_t& pos) {
    std::size_t p = pos;
    if (!accept(p, Kind::LBracket)) return std::nullopt;
    // The depth check uses the bracket's own position, so the nesting error points at the '['.
    if (nesting_exhausted(pos)) return std::nullopt;
    const NestingLevel level(depth_);
    std::vector<Rhs> items = array_items(p);
    if (!accept(p, Kind::RBracket)) return std::nullopt;
    pos = p;
    return Rhs{Rhs::Array{std::move(items)}};
  }

  std::vector<Rhs> array_items(std::size_t& pos) {
    std::vector<Rhs> items;
    std::optional<Rhs> first = value(pos);
    if (!first) return items;
    items.push_back(std::move(*first));
    while (true) {
      std::size_t q = pos;
      if (!accept(q, Kind::Comma)) break;
      // Line breaks are skipped only after a comma. Items may span lines, but a break directly
      // after '[' makes the array fail.
      skip_newlines(q);
      std::optional<Rhs> next = value(q);
      pos = q;  // a trailing comma and its line breaks stay consumed
      if (!next) break;
      items.push_back(std::move(*next));
    }
    return items;
  }

  // Alternatives are tried in a fixed order and the first match wins. The closed range comes first
  // so that 1..2 is not read as 1.. followed by 2, all ranges come before the plain literal so
  // that 1.. is not read as 1, and ..5 is tried before the bare ... The array is tried last.
  std::optional<Rhs> value(std::size_t& pos) {
    if (auto range = closed_range(pos)) return range;
    {  // range open at the top
      std::size_t p = pos;
      if (std::optional<Val> start = literal(p); start && accept(p, Kind::DotDot)) {
        pos = p;
        return Rhs{Rhs::Range{std::move(start), std::nullopt}};
      }
    }
    {  // range open at the bottom
      std::size_t p = pos;
      if (accept(p, Kind::DotDot)) {
        if (std::optional<Val> end = literal(p)) {
          pos = p;
          return Rhs{Rhs::Range{std::nullopt, std::move(end)}};
        }
      }
    }
    {  // unbounded range
      std::size_t p = pos;
      if (accept(p, Kind::DotDot)) {
        pos = p;
        return Rhs{Rhs::FullRange{}};
      }
    }
    {
      std::size_t p = pos;
      if (std::optional<Val> v = literal(p)) {
        pos = p;
        return Rhs{std::move(*v)};
      }
    }
    {
      std::size_t p = pos;
      const auto is_word = [](Kind k) { return k == Kind::String || k == Kind::True || k == Kind::False; };
      if (const std::optional<Token> t = accept_class(p, is_word)) {
        pos = p;
        if (t->kind == Kind::String) return Rhs{Val{StringVal{std::string(t->text)}}};
        return Rhs{Val{BoolVal{t->kind == Kind::True}}};
      }
    }
    {
      std::size_t p = pos;
      if (const std::optional<Token> t = accept_class(p, [](Kind k) { return k == Kind::Path; })) {
        pos = p;
        return Rhs{Rhs::Path{std::string(t->text)}};
      }
    }
    {
      std::size_t p = pos;
      if (std::optional<std::vector<std::string>> path = dotted_path(p)) {
        pos = p;
        return Rhs{path_to_var(std::move(*path))};
      }
    }
    return array(pos);
  }

  // Unlike array_items, this skips no line breaks after a comma, so the values of one assignment
  // stay on one line.
  std::optional<std::vector<Rhs>> value_list(std::size_t& pos) {
    std::size_t p = pos;
    std::optional<Rhs> first = value(p);
    if (!first) return std::nullopt;
    std::vector<Rhs> values;
    values.push_back(std::move(*first));
    while (true) {
      std::size_t q = p;
      if (!accept(q, Kind::Comma)) break;
      std::optional<Rhs> next = value(q);
      if (!next) break;  // the comma is left to the enclosing rule
      values.push_back(std::move(*next));
      p = q;
    }
    pos = p;
    return values;
  }

  // ---- statements ----

  bool line_end(std::size_t& pos) {
    // A line ends at one or more newlines, which are all consumed, or at the end of input, where
    // nothing is consumed.
    std::size_t p = pos;
    if (accept(p, Kind::Newline)) {
      skip_newlines(p);
      pos = p;
      return true;
    }
    return at_end(pos);
  }

  std::optional<Statement> statement(std::size_t& pos) {
    std::size_t p = pos;
    std::optional<Statement> s = include_line(p);
    if (!s) s = compound_statement(p);
    if (!s) return std::nullopt;
    skip_newlines(p);
    pos = p;
    return s;
  }

  std::optional<Statement> include_line(std::size_t& pos) {
    std::size_t p = pos;
    // An include is an Assign token, a Path token and the line's end. Its namespace starts empty.
    if (!accept(p, Kind::Assign)) return std::nullopt;
    const std::optional<Token> path = accept_class(p, [](Kind k) { return k == Kind::Path; });
    if (!path || !line_end(p)) return std::nullopt;
    pos = p;
    return Statement{Statement::Include{{}, std::string(path->text)}};
  }

  std::optional<std::vector<std::vector<std::string>>> dotted_paths(std::size_t& pos) {
    std::size_t p = pos;
    std::optional<std::vector<std::string>> first = dotted_path(p);
    if (!first) return std::nullopt;
    std::vector<std::vector<std::string>> paths;
    paths.push_back(std::move(*first));
    while (true) {
      std::size_t q = p;
      if (!accept(q, Kind::Comma)) break;
      std::optional<std::vector<std::string>> next = dotted_path(q);
      if (!next) break;
      paths.push_back(std::move(*next));
      p = q;
    }
    pos = p;
    return paths;
  }

  std::optional<std::vector<Rhs>> assign_tail(std::size_t& pos) {
    std::size_t p = pos;
    if (!accept_class(p, [](Kind k) { return k == Kind::Assign; })) return std::nullopt;
    std::optional<std::vector<Rhs>> values = value_list(p);
    if (!values || !line_end(p)) return std::nullopt;
    pos = p;
    return values;
  }

  std::optional<std::vector<Statement>> block_tail(std::size_t& pos) {
    std::size_t p = pos;
    if (!accept(p, Kind::LBrace)) return std::nullopt;
    if (nesting_exhausted(pos)) return std::nullopt;
    const NestingLevel level(depth_);
    skip_newlines(p);
    std::vector<Statement> statements;
    while (auto s = statement(p)) statements.push_back(std::move(*s));
    if (!accept(p, Kind::RBrace)) return std::nullopt;
    pos = p;
    return statements;
  }

  std::optional<Statement> compound_statement(std::size_t& pos) {
    // A failed statement check drops what the statement's parts left behind.
    ErrorSink::Snapshot before = sink_.snapshot();
    // The start offset is taken before parsing and stored in the Origin. Its file and line stay
    // empty here (nullptr, 0).
    const std::size_t offset = span_at(pos).start;
    std::size_t p = pos;
    std::optional<std::vector<std::vector<std::string>>> paths = dotted_paths(p);
    if (!paths) return std::nullopt;

    std::size_t end = p;
    // An assignment tail is tried first. A block is tried only if that fails, and both start from
    // the end of the paths, so the paths are not reread.
    std::optional<std::vector<Rhs>> values = assign_tail(end);
    std::optional<std::vector<Statement>> inner;
    if (!values) {
      inner = block_tail(end);
      if (!inner) return std::nullopt;
    }

    // Restoring the snapshot drops every candidate the paths, values or block left, so this
    // message is the only one from the statement. Its span runs from the first path to the last
    // token consumed.
    const auto fail_check = [&](const char* message) {
      sink_.restore(std::move(before));
      record_custom(pos, Span{span_at(pos).start, span_at(end - 1).end}, message);
      return std::nullopt;
    };

    if (inner) {
      if (paths->size() > 1) return fail_check(kMultiPathBlock);
      pos = end;
      return Statement{Statement::Block{std::move(paths->front()), std::move(*inner)}};
    }
    // One value may go with any number of paths, but two or more values must match the path count:
    // a, b = 1 passes, while a, b = 1, 2, 3 fails.
    if (values->size() >= 2 && values->size() != paths->size()) return fail_check(kMismatchedCounts);
    std::vector<Var> vars;
    vars.reserve(paths->size());
    for (std::vector<std::string>& path : *paths) vars.push_back(path_to_var(std::move(path)));
    pos = end;
    return Statement{Statement::Assign{std::move(vars), std::move(*values), Origin{nullptr, 0, offset}}};
  }

  TokenStream& tokens_;
  ErrorSink sink_;
  std::size_t depth_ = 0;
};

}  // namespace

ParseResult parse_program(TokenStream& tokens) { return Parser(tokens).run(); }

}  // namespace vimble
