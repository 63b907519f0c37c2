/*
 * gql_grammar.y: the GraphQL executable-document grammar (see gql_lexer.h),
 * a bison push parser that calls the GraphQL parser's callbacks as it
 * reduces.  Accepted beyond the executable grammar: descriptions before
 * operations, fragment definitions and variable definitions; variable
 * definitions on fragment definitions; arguments on fragment spreads; "on"
 * as an operation name.  Nothing recovers from an error: a token that fits
 * no rule aborts the document.
 *
 * Values are {len, text} views of token texts; the operation-type rule
 * alone carries the executable's point type in len (text null).
 */
%require "3.8"
%define api.pure full
%define api.push-pull push
%define api.prefix {quiven_gql_}
%define api.value.type {quiven_gql_str}
%parse-param {quiven_gql_core_ctx *ctx}

%code requires {
#include "main/parsers/gql_lexer.h"
}

%code {
#include <cstring>
#include <string>

#include "jlog.h"

#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

namespace {

void quiven_gql_error(quiven_gql_core_ctx *ctx, const char *message)
{
    quiven_gql_core_parser_error(ctx, message);
}

constexpr quiven_gql_str kEmpty = {0, ""};

constexpr quiven_gql_str word(const char *text)
{
    return {std::char_traits<char>::length(text), text};
}

// Appends one character to a variable's type text, moving it into the
// type buffer on the first call: as many [ as lists were opened, then the
// named type.  false when the buffer cannot be made.
bool type_append(quiven_gql_core_ctx *ctx, quiven_gql_str *type, char c)
{
    if (ctx->type_buf == nullptr) {
        uint64_t size = type->len + 3 * static_cast<uint64_t>(ctx->nesting) + 1;
        ctx->type_buf = static_cast<char *>(quiven_mem_malloc(ctx->env, size));
        if (ctx->type_buf == nullptr) {
            JLOG(ctx->env->log, JLOG_ERR, "parser.gql", "memory allocation error");
            return false;
        }
        std::memset(ctx->type_buf, '[', ctx->nesting);
        std::memcpy(ctx->type_buf + ctx->nesting, type->text, type->len);
        *type = {type->len + ctx->nesting, ctx->type_buf};
    }
    ctx->type_buf[type->len++] = c;
    return true;
}

void type_reset(quiven_gql_core_ctx *ctx)
{
    quiven_mem_free(ctx->env->mem, ctx->type_buf);
    ctx->type_buf = nullptr;
    ctx->nesting = 0;
}

}  // namespace

// A callback's nonzero answer aborts the document.
#define GQL_CB(call)                                                   \
    do {                                                               \
        if (ctx->cb->call != 0) {                                      \
            quiven_gql_core_parser_error(ctx, "callback error");       \
            YYABORT;                                                   \
        }                                                              \
    } while (0)
#define GQL_TYPE_APPEND(v, c)                                          \
    do {                                                               \
        if (!type_append(ctx, &(v), c)) {                              \
            quiven_gql_core_parser_error(ctx, "callback error");       \
            YYABORT;                                                   \
        }                                                              \
    } while (0)
}

%token GQL_LBRACE GQL_RBRACE GQL_LPAREN GQL_RPAREN GQL_LBRACKET GQL_RBRACKET
%token GQL_COLON GQL_EQUALS GQL_BANG
%token GQL_QUERY GQL_MUTATION GQL_SUBSCRIPTION GQL_FRAGMENT GQL_ON GQL_TRUE GQL_FALSE GQL_NULL
%token GQL_DOLLAR GQL_AT GQL_SPREAD
%token GQL_NUMBER GQL_NAME GQL_STRING GQL_BLOCK_STRING

%%

document
    : { type_reset(ctx); } definitions
    ;

definitions
    : definition
    | definitions definition
    ;

definition
    : operation
    | fragment_definition
    ;

operation
    : description operation_type operation_name_opt
          { GQL_CB(executable_name(ctx->user, static_cast<uint32_t>($2.len), $3)); }
      variable_definitions_opt directives_opt selection_set
    | GQL_LBRACE
          { GQL_CB(executable_name(ctx->user, QUIVEN_GQL_EXEC_QUERY, kEmpty));
            GQL_CB(start_selection_set(ctx->user)); }
      selections GQL_RBRACE
          { GQL_CB(end_selection_set(ctx->user)); }
    ;

operation_type
    : GQL_QUERY        { $$ = {QUIVEN_GQL_EXEC_QUERY, nullptr}; }
    | GQL_MUTATION     { $$ = {QUIVEN_GQL_EXEC_MUTATION, nullptr}; }
    | GQL_SUBSCRIPTION { $$ = {QUIVEN_GQL_EXEC_SUBSCRIPTION, nullptr}; }
    ;

operation_name_opt
    : %empty { $$ = kEmpty; }
    | name
    ;

description
    : %empty
    | GQL_STRING
    | GQL_BLOCK_STRING
    ;

fragment_definition
    : description GQL_FRAGMENT fragment_name
          { GQL_CB(executable_name(ctx->user, QUIVEN_GQL_EXEC_FRAGMENT, $3)); }
      variable_definitions_opt GQL_ON name
          { GQL_CB(fragment_type(ctx->user, $7)); }
      directives_opt selection_set
    ;

variable_definitions_opt
    : %empty
    | GQL_LPAREN { GQL_CB(start_vars(ctx->user)); }
      variable_definitions GQL_RPAREN { GQL_CB(end_vars(ctx->user)); }
    ;

variable_definitions
    : variable_definition
    | variable_definitions variable_definition
    ;

variable_definition
    : description GQL_DOLLAR name GQL_COLON type
          { int r = ctx->cb->var(ctx->user, $3, $5);
            type_reset(ctx);
            if (r != 0) {
                quiven_gql_core_parser_error(ctx, "callback error");
                YYABORT;
            } }
      default_opt directives_opt
    ;

default_opt
    : %empty
    | GQL_EQUALS value
    ;

type
    : name
    | name GQL_BANG       { $$ = $1; GQL_TYPE_APPEND($$, '!'); }
    | list_type
    | list_type GQL_BANG  { $$ = $1; GQL_TYPE_APPEND($$, '!'); }
    ;

list_type
    : GQL_LBRACKET { ctx->nesting++; } type GQL_RBRACKET
          { $$ = $3; GQL_TYPE_APPEND($$, ']'); }
    ;

selection_set
    : GQL_LBRACE { GQL_CB(start_selection_set(ctx->user)); }
      selections GQL_RBRACE { GQL_CB(end_selection_set(ctx->user)); }
    ;

selection_set_opt
    : %empty
    | selection_set
    ;

selections
    : selection
    | selections selection
    ;

selection
    : field
    | fragment_spread
    | inline_fragment
    ;

field
    : name GQL_COLON name { GQL_CB(field(ctx->user, $1, $3)); }
      arguments_opt directives_opt selection_set_opt
    | name { GQL_CB(field(ctx->user, kEmpty, $1)); }
      arguments_opt directives_opt selection_set_opt
    ;

fragment_spread
    : GQL_SPREAD fragment_name { GQL_CB(fragment_spread(ctx->user, $2)); }
      arguments_opt directives_opt
    ;

inline_fragment
    : GQL_SPREAD type_condition_opt { GQL_CB(inline_fragment(ctx->user, $2)); }
      directives_opt selection_set
    ;

type_condition_opt
    : %empty { $$ = kEmpty; }
    | GQL_ON name { $$ = $2; }
    ;

directives_opt
    : %empty
    | { GQL_CB(start_directives(ctx->user)); }
      directives { GQL_CB(end_directives(ctx->user)); }
    ;

directives
    : directive
    | directives directive
    ;

directive
    : GQL_AT name { GQL_CB(directive(ctx->user, $2)); } arguments_opt
    ;

arguments_opt
    : %empty
    | GQL_LPAREN { GQL_CB(start_args(ctx->user)); }
      arguments GQL_RPAREN { GQL_CB(end_args(ctx->user)); }
    ;

arguments
    : argument
    | arguments argument
    ;

argument
    : name { GQL_CB(arg(ctx->user, $1)); } GQL_COLON value
    ;

value
    : GQL_STRING       { GQL_CB(value(ctx->user, $1, QUIVEN_GQL_VALUE_STRING)); }
    | GQL_BLOCK_STRING { GQL_CB(value(ctx->user, $1, QUIVEN_GQL_VALUE_RAW)); }
    | GQL_NUMBER       { GQL_CB(value(ctx->user, $1, QUIVEN_GQL_VALUE_LITERAL)); }
    | name             { GQL_CB(value(ctx->user, $1, QUIVEN_GQL_VALUE_LITERAL)); }
    | GQL_DOLLAR name  { GQL_CB(value(ctx->user, $2, QUIVEN_GQL_VALUE_VARIABLE)); }
    | list
    | object
    ;

list
    : GQL_LBRACKET { GQL_CB(start_list(ctx->user)); }
      values_opt GQL_RBRACKET { GQL_CB(end_list(ctx->user)); }
    ;

values_opt
    : %empty
    | values_opt value
    ;

object
    : GQL_LBRACE { GQL_CB(start_obj(ctx->user)); }
      object_fields_opt GQL_RBRACE { GQL_CB(end_obj(ctx->user)); }
    ;

object_fields_opt
    : %empty
    | object_fields_opt object_field
    ;

object_field
    : name { GQL_CB(obj_field(ctx->user, $1)); } GQL_COLON value
    ;

fragment_name
    : GQL_NAME
    | GQL_QUERY        { $$ = word("query"); }
    | GQL_MUTATION     { $$ = word("mutation"); }
    | GQL_SUBSCRIPTION { $$ = word("subscription"); }
    | GQL_FRAGMENT     { $$ = word("fragment"); }
    | GQL_TRUE         { $$ = word("true"); }
    | GQL_FALSE        { $$ = word("false"); }
    | GQL_NULL         { $$ = word("null"); }
    ;

name
    : fragment_name
    | GQL_ON { $$ = word("on"); }
    ;

%%

void quiven_gql_core_parser_error(quiven_gql_core_ctx *ctx, const char *message)
{
    JLOG(ctx->env->log, JLOG_TRACE, "parser.gql", "gql core parser: %s", message);
    type_reset(ctx);
}
