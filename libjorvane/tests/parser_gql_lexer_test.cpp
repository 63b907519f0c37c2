// The GraphQL lexer and grammar: tokens and callback traces of whole
// inputs and of the same inputs cut at every byte, in pieces that follow
// each other in memory and in pieces that do not (the carry buffer).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.h"
#include "main/parsers/gql_lexer.h"

namespace {

using namespace std::string_literals;

// ---- tokens ----------------------------------------------------------------------

const char *const kTokenNames[] = {
    "{", "}", "(", ")", "[", "]", ":", "=", "!", "query", "mutation", "subscription", "fragment",
    "on", "true", "false", "null", "$", "@", "...", "num", "name", "str", "block",
};

// A push function that records tokens instead of parsing them.
int record_token(quiven_gql_pstate *, int token, const quiven_gql_str *value,
                 quiven_gql_core_ctx *ctx)
{
    // The context's user pointer is the link back to the caller: it has to hold the std::string
    // being filled, or this cast reads foreign memory.
    auto *out = static_cast<std::string *>(ctx->user);
    if (!out->empty())
        *out += ' ';
    if (token == QUIVEN_GQL_TOKEN_END) {
        *out += "end";
        // ACCEPT at the end token is what makes the lexer answer 0, the "|0" that closes the good
        // cases below.
        return QUIVEN_GQL_PUSH_ACCEPT;
    }
    // Both tokens stop the lexer with -1. They get different words because undef stands for input
    // that forms no token, while error is what a failed buffer allocation gives.
    if (token == QUIVEN_GQL_TOKEN_UNDEF || token == QUIVEN_GQL_TOKEN_ERROR) {
        *out += token == QUIVEN_GQL_TOKEN_UNDEF ? "undef" : "error";
        return QUIVEN_GQL_PUSH_ABORT;
    }
    *out += kTokenNames[token - 258];
    // Token numbers start at 258 in the order of kTokenNames, so num, name, str and block, at
    // indexes 20 to 23, are 278 to 281. Their text varies and is recorded; for the rest the name
    // says it all. A token added to the grammar shifts both numbers.
    if (token >= 278)
        *out += ":" + std::string(value->text, value->len);
    return QUIVEN_GQL_PUSH_MORE;
}

// Lexes input in the pieces given (lengths), each piece in a buffer of its
// own unless `contiguous`; the last piece is final.  The tokens and, after
// "|", the last result.
std::string lex_pieces(const quiven_env *env, const std::string &input,
                       const std::vector<size_t> &pieces, bool contiguous)
{
    std::string out;
    // The callback slot stays null, since record_token writes to the user string and calls no
    // callbacks.
    quiven_gql_core_ctx ctx{env, &out, nullptr, 0, nullptr};
    quiven_gql_lexer *lx = quiven_gql_lexer_create(env, record_token, &ctx);
    EXPECT_NE(lx, nullptr);
    if (lx == nullptr)
        return "";
    // Sets the user pointer in the context the lexer itself holds, which is the one handed to
    // record_token.
    lx->ctx.user = &out;
    std::vector<std::string> own;
    // Without the reserve, a growing vector would move its strings, and a short string keeps its
    // bytes inside the object. The address of an earlier piece would then change while a token
    // that began there is still open.
    own.reserve(pieces.size());
    size_t off = 0;
    int r = 0;
    // Stops at the first nonzero result, so nothing is fed after an error and the last result
    // stays in r.
    for (size_t i = 0; i < pieces.size() && r == 0; i++) {
        own.push_back(input.substr(off, pieces[i]));
        // In the contiguous case the piece starts at the address where the one before it ended.
        // Otherwise it lies in a string of its own, and a token cut in two has to be joined by the
        // lexer.
        const char *p = contiguous ? input.data() + off : own.back().data();
        r = quiven_gql_lex(lx, p, pieces[i], i + 1 == pieces.size());
        off += pieces[i];
    }
    quiven_gql_lexer_destroy(env, lx);
    return out + " |" + std::to_string(r);
}

struct TokenCase {
    const char *what;
    std::string input;
    const char *tokens;
};

const TokenCase kTokenCases[] = {
    {"a number with fraction and exponent", "1.5e3", "num:1.5e3 end |0"},
    {"a dot without a digit is an error", "1.e3", "num:1 undef |-1"},
    {"an exponent without a digit ends the number", "1e", "num:1 name:e end |0"},
    {"minus zero", "-0", "num:-0 end |0"},
    {"a leading zero ends a number", "007", "num:0 num:0 num:7 end |0"},
    {"a lone minus", "- 1", "undef |-1"},
    {"keywords against names", "query queryX on _on null1",
     "query name:queryX on name:_on name:null1 end |0"},
    {"every punctuator", "{}()[]:=!$@...", "{ } ( ) [ ] : = ! $ @ ... end |0"},
    {"one or two dots", "..", "undef |-1"},
    {"string escapes stay as written", R"("a\"b\\\/\b\f\n\r\t\u0041\u{10FFFF}")",
     R"(str:a\"b\\\/\b\f\n\r\t\u0041\u{10FFFF} end |0)"},
    {"seven hex digits", R"("\u{1234567}")", "undef |-1"},
    {"an unknown escape", R"("\x")", "undef |-1"},
    {"a line break in a string", "\"ab\ncd\"", "undef |-1"},
    {"bytes above 127 inside a string only", "\"\xc3\xa9\" \xc3\xa9", "str:\xc3\xa9 undef |-1"},
    {"the empty string", R"("" "")", "str: str: end |0"},
    {"a block string over lines", "\"\"\"a\n\"b\"\"\n\"\"\"", "block:a\n\"b\"\"\n end |0"},
    {"five closing quotes keep two", R"("""ab""""")", R"(block:ab"" end |0)"},
    {"an escaped triple quote", R"("""a\"""b""")", R"(block:a\"""b end |0)"},
    {"an unclosed block string falls back to the empty string", R"("""abc)",
     "str: undef |-1"},
    {"an unclosed block string takes an escaped triple quote", R"("""a\"""b)",
     R"(block:a\ name:b end |0)"},
    {"white space, commas, comments and byte-order marks", "\xef\xbb\xbf{ ,\t# c } \r\n}\xef\xbb\xbf",
     "{ } end |0"},
    {"a byte-order mark cut short", "\xef\xbb{", "undef |-1"},
    {"an unterminated string at the end", R"("abc)", "undef |-1"},
    {"nothing", "", "end |0"},
};

class GqlLexer : public ::testing::Test {
protected:
    TestEnv env;
};

// The expected string is the same however the input is cut, so a failure at one cut only points at
// the code that resumes a token, not at the token rules.
TEST_F(GqlLexer, TokensWholeAndCutAtEveryByte)
{
    for (const TokenCase &c : kTokenCases) {
        SCOPED_TRACE(c.what);
        size_t n = c.input.size();
        EXPECT_EQ(lex_pieces(env.e(), c.input, {n}, false), c.tokens);
        // Both ends are included: k = 0 gives an empty first piece, and k = n an empty last piece
        // that has nothing but the final flag to deliver.
        for (size_t k = 0; k <= n; k++) {
            for (bool contiguous : {false, true}) {
                EXPECT_EQ(lex_pieces(env.e(), c.input, {k, n - k}, contiguous), c.tokens)
                    << "cut at " << k << (contiguous ? " (contiguous)" : "");
            }
        }
        // Gives n pieces of length 1. For the empty input the count is raised to 1 and the length
        // becomes 0, because without a piece there would be no final call and no end token.
        EXPECT_EQ(lex_pieces(env.e(), c.input, std::vector<size_t>(std::max<size_t>(n, 1), n != 0), false), c.tokens)
            << "one-byte pieces";
    }
}

// A token longer than the carry buffer's first size, in pieces that never
// follow each other: the buffer doubles and the token comes out whole.
TEST_F(GqlLexer, LongTokenAcrossScatteredPieces)
{
    // The input is 15007 bytes: the quoted body, a comment of 5000 bytes that must leave no token,
    // then a brace that shows the lexer has found its place again.
    std::string body(10000, 'x');
    std::string input = "\"" + body + "\" # " + std::string(5000, 'c') + "\n{";
    std::vector<size_t> pieces(input.size() / 7, 7);
    // 15007 bytes make 2143 pieces of 7 and one of 6. Were the length a multiple of 7, this piece
    // would be empty and would still carry the final flag.
    pieces.push_back(input.size() % 7);
    EXPECT_EQ(lex_pieces(env.e(), input, pieces, false), "str:" + body + " { end |0");
}

TEST_F(GqlLexer, CarryBufferAllocationFailure)
{
    std::string out;
    quiven_gql_core_ctx ctx{env.e(), &out, nullptr, 0, nullptr};
    quiven_gql_lexer *lx = quiven_gql_lexer_create(env.e(), record_token, &ctx);
    ASSERT_NE(lx, nullptr);
    // Two strings, so the second piece cannot follow the first in memory. Both must outlive the
    // second call, as the open token begins in a.
    std::string a = "\"abc", b = "def\"";
    EXPECT_EQ(quiven_gql_lex(lx, a.data(), a.size(), false), 0);
    // The limit starts after the first piece has passed, so the allocation that fails is the one
    // needed to join abc and def.
    env.limit();
    EXPECT_EQ(quiven_gql_lex(lx, b.data(), b.size(), true), -1);
    env.unlimit();
    // The word is error and not undef: the bytes form a valid string, and the lexer ran out of
    // memory instead.
    EXPECT_EQ(out, "error");
    quiven_gql_lexer_destroy(env.e(), lx);
}

// ---- grammar ----------------------------------------------------------------------

std::string view(quiven_gql_str s)
{
    // Goes by the length and not by a terminator, since the text may be a slice in the middle of a
    // piece.
    return std::string(s.text, s.len);
}

// Callbacks that write one word per call; a callback named by `fail`
// answers 1.
struct Trace {
    std::string out;
    std::string fail;
    // The word is written before the answer is chosen, so a failing callback still shows up in the
    // trace.
    int add(const std::string &what)
    {
        out += (out.empty() ? "" : " ") + what;
        // A prefix test: "$v" matches the word "$v:[Int]!". The empty string is a prefix of every
        // word, hence the second condition, without which a trace with no failure set would stop
        // at its first callback.
        return what.rfind(fail, 0) == 0 && !fail.empty() ? 1 : 0;
    }
};

Trace *tr(void *u)
{
    return static_cast<Trace *>(u);
}

// The lambdas are matched to the callback members by position, so their order must follow the
// struct. In the traces below op55 is a query, op56 a mutation, op57 a subscription and op62 a
// fragment.
const quiven_gql_callbacks kTraceCallbacks = {
    [](void *u, uint32_t t, quiven_gql_str n) { return tr(u)->add("op" + std::to_string(t) + "(" + view(n) + ")"); },
    [](void *u) { return tr(u)->add("{"); },
    [](void *u) { return tr(u)->add("}"); },
    [](void *u, quiven_gql_str a, quiven_gql_str n) {
        return tr(u)->add("f(" + (a.len ? view(a) + ":" : "") + view(n) + ")");
    },
    [](void *u) { return tr(u)->add("("); },
    [](void *u) { return tr(u)->add(")"); },
    [](void *u, quiven_gql_str n) { return tr(u)->add("arg(" + view(n) + ")"); },
    [](void *u, quiven_gql_str t, uint32_t k) {
        // The digit is the kind of value: 0 for a string, 1 for a block string, 2 for a variable,
        // and 3 for the rest, such as numbers, names, true and null.
        return tr(u)->add("v" + std::to_string(k) + "(" + view(t) + ")");
    },
    [](void *u) { return tr(u)->add("["); },
    [](void *u) { return tr(u)->add("]"); },
    [](void *u) { return tr(u)->add("o{"); },
    [](void *u) { return tr(u)->add("o}"); },
    [](void *u, quiven_gql_str n) { return tr(u)->add("of(" + view(n) + ")"); },
    [](void *u) { return tr(u)->add("@<"); },
    [](void *u) { return tr(u)->add("@>"); },
    [](void *u, quiven_gql_str n) { return tr(u)->add("@" + view(n)); },
    [](void *u, quiven_gql_str n) { return tr(u)->add("..." + view(n)); },
    [](void *u, quiven_gql_str t) { return tr(u)->add("...on(" + view(t) + ")"); },
    [](void *u, quiven_gql_str t) { return tr(u)->add("on(" + view(t) + ")"); },
    [](void *u) { return tr(u)->add("$<"); },
    [](void *u) { return tr(u)->add("$>"); },
    [](void *u, quiven_gql_str n, quiven_gql_str t) {
        return tr(u)->add("$" + view(n) + ":" + view(t));
    },
};

// The trace of a document in the pieces given, with the result and the
// grammar's messages.
std::string parse_pieces(LoggedEnv &env, const std::string &input, const std::vector<size_t> &pieces,
                         const std::string &fail = "")
{
    Trace trace;
    trace.fail = fail;
    quiven_gql_core_ctx ctx{env.e(), &trace, &kTraceCallbacks, 0, nullptr};
    quiven_gql_lexer *lx = quiven_gql_lexer_create(env.e(), quiven_gql_push_parse, &ctx);
    EXPECT_NE(lx, nullptr);
    if (lx == nullptr)
        return "";
    std::vector<std::string> own;
    own.reserve(pieces.size());
    size_t off = 0;
    int r = 0;
    // Drops the lines logged earlier, so that the second take below yields the messages of this
    // parse alone.
    env.take();
    for (size_t i = 0; i < pieces.size() && r == 0; i++) {
        own.push_back(input.substr(off, pieces[i]));
        r = quiven_gql_lex(lx, own.back().data(), pieces[i], i + 1 == pieces.size());
        off += pieces[i];
    }
    quiven_gql_lexer_destroy(env.e(), lx);
    std::string msgs;
    // Keeps the parser's own lines and cuts them down to what follows the last colon and space,
    // for instance "syntax error".
    for (const std::string &l : env.take())
        if (l.find("gql core parser") != std::string::npos)
            msgs += " [" + l.substr(l.rfind(": ") + 2) + "]";
    // An input that fails before its first callback has no words, and its result starts with the
    // bar: "|-1 [syntax error]".
    return (trace.out.empty() ? "" : trace.out + " ") + "|" + std::to_string(r) + msgs;
}

struct GrammarCase {
    const char *what;
    std::string input;
    const char *trace;
};

// The callbacks run while the input is read, so a failing document leaves the words up to the
// failure: in "{ a(x: 1.) }" the number 1 is reported before the lone dot stops the parse. A
// description before a definition is accepted and leaves no word. An inline fragment without a
// type gives "...on()".
const GrammarCase kGrammarCases[] = {
    {"the shorthand query", "{ a }", "op55() { f(a) } |0"},
    {"an operation with everything",
     R"(query Q($v: [[Int]!]! = 5 @k, $w: T) @d { a: b(x: 1, y: "s") @e { c } ...F @g ... on T { d } ... @h { e } })",
     "op55(Q) $< $v:[[Int]!]! v3(5) @< @k @> $w:T $> @< @d @> { f(a:b) ( arg(x) v3(1) arg(y) v0(s) ) "
     "@< @e @> { f(c) } ...F @< @g @> ...on(T) { f(d) } ...on() @< @h @> { f(e) } } |0"},
    {"values of every kind", R"(mutation { m(a: [1 "x" """y""" $z E true] o: {p: null q: {}}) })",
     "op56() { f(m) ( arg(a) [ v3(1) v0(x) v1(y) v2(z) v3(E) v3(true) ] arg(o) o{ of(p) v3(null) "
     "of(q) o{ o} o} ) } |0"},
    {"a fragment with variables, described operations", R"("d" fragment F($a: Int) on T @x { a } """e""" subscription on { b })",
     "op62(F) $< $a:Int $> on(T) @< @x @> { f(a) } op57(on) { f(b) } |0"},
    {"keywords as names and spread arguments", "{ on query: fragment(true: null) ...query(a: 1) }",
     "op55() { f(on) f(query:fragment) ( arg(true) v3(null) ) ...query ( arg(a) v3(1) ) } |0"},
    {"a fragment cannot be named on", "fragment on on T { a }", "|-1 [syntax error]"},
    {"an empty document", " , # only a comment", "|-1 [syntax error]"},
    {"an unclosed selection set", "{ a { b }", "op55() { f(a) { f(b) } |-1 [syntax error]"},
    {"a lexical error is a syntax error", "{ a(x: 1.) }", "op55() { f(a) ( arg(x) v3(1) |-1 [syntax error]"},
    {"a type-system definition", "type T { a: Int }", "|-1 [syntax error]"},
};

class GqlGrammar : public ::testing::Test {
protected:
    LoggedEnv env;
};

TEST_F(GqlGrammar, TracesWholeAndCut)
{
    for (const GrammarCase &c : kGrammarCases) {
        SCOPED_TRACE(c.what);
        size_t n = c.input.size();
        EXPECT_EQ(parse_pieces(env, c.input, {n}), c.trace);
        for (size_t k = 0; k <= n; k++)
            EXPECT_EQ(parse_pieces(env, c.input, {k, n - k}), c.trace) << "cut at " << k;
        // Every token through the carry buffer, which each piece overwrites,
        // while the grammar still holds the names before it.
        EXPECT_EQ(parse_pieces(env, c.input, std::vector<size_t>(std::max<size_t>(n, 1), n != 0)),
                  c.trace)
            << "one-byte pieces";
    }
}

TEST_F(GqlGrammar, CallbackFailureAborts)
{
    // The selection set never closes in the trace: no callback runs after the one that answered 1.
    EXPECT_EQ(parse_pieces(env, "{ a b }", {7}, "f(b)"), "op55() { f(a) f(b) |-1 [callback error]");
    EXPECT_EQ(parse_pieces(env, "query($v: [Int]!) { a }", {23}, "$v"),
              "op55() $< $v:[Int]! |-1 [callback error]");
}

TEST_F(GqlGrammar, DeepNestingExhaustsTheStack)
{
    // 2000 nested lists still fit on the grammar's stack and 10001 do not. That overflow has a
    // message of its own, which sets it apart from a syntax error.
    for (size_t depth : {size_t{2000}, size_t{10001}}) {
        std::string doc = "{ a(x: " + std::string(depth, '[') + std::string(depth, ']') + ") }";
        std::string r = parse_pieces(env, doc, {doc.size()});
        if (depth == 2000)
            EXPECT_NE(r.find("|0"), std::string::npos);
        else
            EXPECT_EQ(r.substr(r.find(" |")), " |-1 [memory exhausted]");
    }
}

// After an abort the next token starts a new document.
TEST_F(GqlGrammar, NewDocumentAfterAbort)
{
    Trace trace;
    quiven_gql_core_ctx ctx{env.e(), &trace, &kTraceCallbacks, 0, nullptr};
    quiven_gql_lexer *lx = quiven_gql_lexer_create(env.e(), quiven_gql_push_parse, &ctx);
    ASSERT_NE(lx, nullptr);
    // The first brace pair is a whole document; the stray brace after it is what the grammar
    // refuses, and it writes no word.
    std::string a = "{ a } }", b = "{ b }";
    EXPECT_EQ(quiven_gql_lex(lx, a.data(), a.size(), false), -1);
    // The same lexer goes on without being created again, and the trace gains a second op55, so
    // nothing of the failed document is left on the stack.
    EXPECT_EQ(quiven_gql_lex(lx, b.data(), b.size(), true), 0);
    EXPECT_EQ(trace.out, "op55() { f(a) } op55() { f(b) }");
    quiven_gql_lexer_destroy(env.e(), lx);
}

}  // namespace
