/*
 * pt_grammar.y: the path-traversal detector's grammar, an LALR(1) push
 * parser without conflicts.
 *
 *   leading components (names and root names, each followed by separators)
 *   -> at least one climb followed by separators, with plain names between
 *      climbs -> a root name: accepted at once, whatever follows.
 *
 * The reductions of sep, trav, root_name and plain_name record their token
 * (pt_store_data), which also frees or takes over its text; only PT_NAME
 * owns a text, and the destructor frees it when a name is discarded.
 */
%define api.pure full
%define api.push-pull push
%define api.prefix {pt_}
%define api.token.prefix {PT_}
%define api.value.type {pt_value}
%parse-param {pt_ctx *st}
%expect 0

%code requires {
#include "pt.h"
}

%code {
static void pt_error(pt_ctx *st, const char *msg)
{
    st->results.flags |= DETECT_TYPE_REJECTED;
}
}

%token START 258 SEP 259 TRAV 260 ROOT 261 NAME 262

%destructor { pt_value_free(&$$); } NAME

%%

pt_input:
    START target
  | START seps target
  ;

seps:
    sep
  | seps sep
  ;

lead:
    %empty
  | lead root_name seps
  | lead plain_name seps
  ;

climb:
    lead trav seps
  | climb_names trav seps
  | climb trav seps
  ;

climb_names:
    climb plain_name seps
  | climb_names plain_name seps
  ;

target:
    climb root_name                   { YYACCEPT; }
  | climb_names root_name             { YYACCEPT; }
  ;

sep:        SEP                       { pt_store_data(st, &$1); $$ = $1; };
trav:       TRAV                      { pt_store_data(st, &$1); $$ = $1; };
root_name:  ROOT                      { pt_store_data(st, &$1); $$ = $1; };
plain_name: NAME                      { pt_store_data(st, &$1); $$ = $1; };
