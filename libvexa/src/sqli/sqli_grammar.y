/*
 * sqli_grammar.y: the SQL detector's grammar, an LALR(1) push parser.
 *
 * Not the grammar of one SQL dialect: it describes what may follow the
 * input's position once the input is pasted into a query.  The start token
 * picks the position: TOK_START_DATA where a value is expected,
 * TOK_START_STR inside a quoted string (the empty rule string_start tells
 * the lexer to read the first token as the rest of a string), TOK_START_RCE
 * as statements of their own.
 *
 * Evidence.  An action R(x) records the value of x (sqli_store_data):
 * keywords, operators and punctuation under their result keys, strings,
 * numbers and names in the result list.  Recording happens when a rule is
 * reduced, and the parser takes default reductions without looking at the
 * next token, so a rule fires as soon as its last symbol is in, even when
 * the input then ends or goes wrong.  The input is an attack when it is
 * taken up to its end and something was recorded (sqli.cpp).
 *
 * Conflicts.  The grammar is ambiguous on purpose and relies on the usual
 * resolution: shift wins over reduce, and between two reductions the rule
 * that comes first in this file wins.  Rule order is therefore part of the
 * behaviour.  The conflict and state counts are pinned where the grammar is
 * built (libvexa/CMakeLists.txt: 585 shift/reduce, 604 reduce/reduce, 611
 * states), so that an edit that changes the automaton is noticed.
 *
 * Values.  Only the token-valued symbols (those with a destructor) carry a
 * text.  An action either records a text, frees it (F), or passes it on as
 * the rule's value; a nonterminal that is not token-valued ends with
 * $$ = NONE, because bison has copied $1 into $$ before the action ran.
 * Empty rules set $$ = NONE, since bison's copy of $1 is then a stale stack
 * slot.  The error token's value is a copy of the lookahead's and is never
 * read or freed.
 */
%define api.pure full
%define api.push-pull push
%define api.prefix {sqli_}
%define api.value.type {sqli_value}
%parse-param {sqli_ctx *st}

%code requires {
#include "sqli.h"
}

%code {
static void sqli_error(sqli_ctx *st, const char *msg)
{
    (void)msg;
    st->results.flags |= DETECT_TYPE_REJECTED;
}

#define R(v) sqli_store_data(st, &(v))
#define F(v) sqli_value_free(&(v))
#define NONE sqli_none()

/* A keyword value under a text of its own (static). */
static sqli_value sqli_retext(sqli_value v, const char *text, uint64_t len)
{
    v.text = const_cast<char *>(text);
    v.len = len;
    v.flags &= ~SQLI_VALUE_NEEDFREE;
    return v;
}
}

%token TOK_START_DATA 258 TOK_START_STR 259 TOK_START_RCE 260
%token TOK_DISTINCT 261 TOK_VARIADIC 262
%token TOK_DATA 263 TOK_NAME 264 TOK_OPERATOR 265 TOK_NUM 266
%token TOK_OR 267 TOK_OR2 268 TOK_AND 269 TOK_IS 270 TOK_NOT 271 TOK_DIV 272
%token TOK_MOD 273 TOK_XOR 274 TOK_REGEXP 275 TOK_BINARY 276 TOK_SOUNDS 277
%token TOK_OUTFILE 278 TOK_MATCH 279 TOK_AGAINST 280 TOK_EXIST 281
%token TOK_COLLATE 282 TOK_UESCAPE 283 TOK_FOR 284 TOK_FROM 285 TOK_INTO 286
%token TOK_WHERE 287 TOK_AS 288 TOK_ON 289 TOK_USING 290 TOK_UNION 291
%token TOK_INTERSECT 292 TOK_EXCEPT 293 TOK_ALL 294 TOK_ORDER 295
%token TOK_GROUP 296 TOK_BY 297 TOK_HAVING 298 TOK_TOP 299 TOK_PERCENT 300
%token TOK_FIRST 301 TOK_DESC 302 TOK_ASC 303 TOK_CROSS 304 TOK_FULL 305
%token TOK_INNER 306 TOK_LEFT 307 TOK_RIGHT 308 TOK_LIMIT 309 TOK_OFFSET 310
%token TOK_NATURAL 311 TOK_JOIN 312 TOK_SELECT 313 TOK_UPDATE 314
%token TOK_INSERT 315 TOK_EXECUTE 316 TOK_DELETE 317 TOK_DROP 318
%token TOK_SET 320 TOK_BETWEEN 321 TOK_LIKE 322 TOK_RLIKE 323 TOK_IN 324
%token TOK_BOOLEAN 325 TOK_MODE 326 TOK_CASE 327 TOK_WHEN 328 TOK_THEN 329
%token TOK_ELSE 330 TOK_BEGIN 331 TOK_END 332 TOK_WAITFOR 333 TOK_DELAY 334
%token TOK_TIME 335 TOK_CREATE 336 TOK_REPLACE 337 TOK_FUNCTION 338
%token TOK_RETURNS 339 TOK_LANGUAGE 340 TOK_STRICT 341 TOK_SHUTDOWN 342
%token TOK_DECLARE 343 TOK_TABLE 344 TOK_DATABASE 345 TOK_USE 346
%token TOK_WHILE 347 TOK_IGNORE 348 TOK_LOW_PRIORITY 349 TOK_QUICK 350
%token TOK_PRINT 351 TOK_LOAD 352 TOK_DATA2 353 TOK_XML 354
%token TOK_CONCURRENT 355 TOK_LOCAL 356 TOK_INFILE 357 TOK_PROCEDURE 358
%token TOK_GOTO 359 TOK_CALL 360 TOK_CURSOR 361 TOK_PATH 362 TOK_VALUES 363
%token TOK_OPEN 364 TOK_OVER 365 TOK_WITHIN 366 TOK_ALTER 367
%token TOK_RECOVERY 368 TOK_SIMPLE 369 TOK_LOCK 370 TOK_SHARE 371 TOK_IF 372
%token TOK_REJECT 374

%destructor { sqli_value_free(&$$); }
    TOK_DATA TOK_NAME TOK_OPERATOR TOK_NUM
    strings name expr_rest search_mode quantifier_word arith_op cond_op
    word_op join_kind row_clause_word set_op_word delete_option
    load_priority load_kind

%start input

%%

input:
    data_input
  | string_input
  | rce_input
  ;

data_input:
    TOK_START_DATA data_tail
  | TOK_START_DATA expr ',' data_tail
  ;

string_start:
    %empty                              { st->in_string = 1; $$ = NONE; }
  ;

string_input:
    TOK_START_STR string_start data_tail
  ;

strings:
    TOK_DATA
  | strings TOK_DATA                    { sqli_value_join(st, &$1, &$2); $$ = $1; }
  ;

name:
    strings
  | TOK_NAME
  | TOK_DATA2
  | TOK_TABLE
  | TOK_BINARY
  | TOK_OPEN
  | TOK_LANGUAGE
  | TOK_PERCENT
  | '{' TOK_NAME expr '}'               { $$ = $2; }
  ;

data_tail:
    %empty                              { $$ = NONE; }
  | expr select_suffix injection_tail
  | expr opt_where select_suffix injection_tail
  ;

update_stmt:
    TOK_UPDATE column TOK_SET expr_list { R($1); R($3); $$ = NONE; }
  ;

statement:
    select_stmt
  | update_stmt
  | block_stmt
  | waitfor_stmt
  | func_call
  | create_function_stmt
  | shutdown_stmt
  | declare_stmt
  | execute_stmt
  | drop_stmt
  | use_stmt
  | delete_stmt
  | print_stmt
  | load_stmt
  | set_stmt
  | goto_stmt
  | call_stmt
  | insert_stmt
  | open_stmt
  | alter_stmt
  | if_stmt
  | while_stmt
  | label_stmt
  ;

statement_p:
    statement
  | '(' statement_p ')'                 { $$ = NONE; }
  ;

qualified_name:
    name                                { F($1); $$ = NONE; }
  | name '.' name                       { F($1); F($3); $$ = NONE; }
  | name '.' name '.' name              { F($1); F($3); F($5); $$ = NONE; }
  | name '.' '.' name                   { F($1); F($4); $$ = NONE; }
  | '{' column '}'                      { $$ = NONE; }
  ;

column:
    qualified_name
  | name ':' qualified_name             { F($1); $$ = NONE; }
  ;

star_name:
    name '.' '*'                        { R($1); $$ = NONE; }
  | name '.' name '.' '*'               { R($1); R($3); $$ = NONE; }
  ;

star_column:
    star_name
  | name ':' star_name                  { F($1); $$ = NONE; }
  ;

column_list:
    column
  | column_list ',' column
  ;

opt_over:
    %empty                              { $$ = NONE; }
  | TOK_OVER '(' opt_order_by ')'       { R($1); $$ = NONE; }
  ;

opt_within_group:
    %empty                              { $$ = NONE; }
  | TOK_WITHIN TOK_GROUP '(' opt_order_by ')' { R($1); R($2); $$ = NONE; }
  ;

condition:
    expr cond_op expr                   { R($2); }
  | expr TOK_OR2 expr
  | expr TOK_IS TOK_NAME                { R($2); F($3); }
  | expr TOK_IS TOK_NOT TOK_NAME        { R($2); R($3); F($4); }
  | expr '=' expr
  | TOK_NOT condition                   { R($1); $$ = NONE; }
  | TOK_EXIST expr                      { R($1); $$ = NONE; }
  | expr TOK_IN '(' expr_list ')'       { R($2); }
  | expr TOK_IN '(' select_stmt ')'     { R($2); }
  | '(' condition ')'                   { $$ = NONE; }
  ;

operand:
    func_call opt_over opt_within_group
  | expr word_op expr                   { R($2); }
  | expr arith_op expr                  { F($2); }
  | '-' expr                            { $$ = NONE; }
  | '+' expr                            { $$ = NONE; }
  | '~' expr                            { $$ = NONE; }
  | expr ':' '=' expr
  | TOK_BINARY expr                     { R($1); $$ = NONE; }
  | TOK_OUTFILE expr                    { R($1); $$ = NONE; }
  | TOK_MATCH expr TOK_AGAINST expr     { R($1); R($3); $$ = NONE; }
  | waitfor_stmt
  | '(' select_stmt ')' opt_alias       { R($1); $$ = NONE; }
  | '(' expr_list ')'                   { $$ = NONE; }
  | '(' expr_list                       { $$ = NONE; }
  | '(' error                           { $$ = NONE; }
  | '(' error ')'                       { $$ = NONE; }
  | TOK_CASE TOK_WHEN expr TOK_THEN expr TOK_END
        { R($1); R($2); R($4); R($6); $$ = NONE; }
  | TOK_CASE expr TOK_WHEN expr TOK_THEN expr TOK_END
        { R($1); R($3); R($5); R($7); $$ = NONE; }
  | TOK_CASE TOK_WHEN expr TOK_THEN expr TOK_ELSE expr TOK_END
        { R($1); R($2); R($4); R($6); R($8); $$ = NONE; }
  | TOK_CASE expr TOK_WHEN expr TOK_THEN expr TOK_ELSE expr TOK_END
        { R($1); R($3); R($5); R($7); R($9); $$ = NONE; }
  ;

expr_rest:
    word_op expr
  | arith_op expr
  | cond_op expr
  | '=' expr
  | TOK_IS TOK_NAME                     { F($2); $$ = $1; }
  | TOK_IS TOK_NOT TOK_NAME             { F($3); $$ = $1; }
  | expr_rest modifiers
  ;

search_mode:
    TOK_IN TOK_BOOLEAN TOK_MODE         { $$ = sqli_retext($1, "IN_BOOLEAN_MODE", 15); }
  | TOK_END
  ;

modifier:
    search_mode                         { R($1); $$ = NONE; }
  ;

modifiers:
    modifier
  | modifiers modifier
  ;

func_name:
    column
  | TOK_LEFT
  | TOK_DATABASE
  | TOK_IF
  | TOK_REPLACE
  | TOK_LIKE
  ;

expr_list:
    expr
  | expr_list ',' expr
  ;

opt_expr_list:
    %empty                              { $$ = NONE; }
  | expr_list
  ;

arg_list:
    expr
  | expr TOK_AS name                    { F($3); }
  | expr TOK_AS name '(' expr ')'       { F($3); }
  | arg_list ',' expr
  ;

quantifier_word:
    TOK_DISTINCT
  | TOK_ALL
  | TOK_VARIADIC
  ;

quantifier:
    quantifier_word                     { R($1); $$ = NONE; }
  ;

opt_quantifier:
    %empty                              { $$ = NONE; }
  | quantifier
  ;

opt_distinct:
    %empty                              { $$ = NONE; }
  | TOK_DISTINCT
  ;

func_args:
    '(' opt_distinct ')'
  | '(' opt_distinct '*' ')'
  | '(' opt_distinct opt_quantifier arg_list ')'
  ;

func_call:
    func_name func_args
  ;

expr:
    operand
  | condition
  | column
  | star_column
  | TOK_NUM                             { F($1); $$ = NONE; }
  | expr modifiers
  ;

arith_op:
    TOK_OPERATOR
  | '~'
  | '+'
  | '-'
  | '*'
  | '.'
  | ':' ':'                             { $$ = $2; }
  ;

cond_op:
    TOK_OR
  | TOK_AND
  | TOK_NOT TOK_IN                      { $$ = $2; }
  | TOK_REGEXP
  | TOK_NOT TOK_REGEXP                  { $$ = $2; }
  | TOK_BETWEEN
  | TOK_NOT TOK_BETWEEN                 { $$ = $2; }
  | TOK_LIKE
  | TOK_NOT TOK_LIKE                    { $$ = $2; }
  | TOK_SOUNDS TOK_LIKE                 { $$ = $2; }
  | TOK_RLIKE
  | TOK_NOT TOK_RLIKE                   { $$ = $2; }
  | TOK_SOUNDS
  | TOK_INTO
  ;

word_op:
    TOK_DIV
  | TOK_MOD
  | TOK_XOR
  | TOK_BINARY
  | TOK_COLLATE
  | TOK_UESCAPE
  | TOK_USING
  ;

opt_all_distinct:
    %empty                              { $$ = NONE; }
  | TOK_DISTINCT
  | TOK_ALL
  ;

select_item:
    expr opt_alias
  ;

select_list:
    select_item
  | select_list ',' select_item
  ;

opt_top:
    %empty                              { $$ = NONE; }
  | TOK_TOP TOK_NUM opt_percent         { R($1); R($2); $$ = NONE; }
  | TOK_TOP '(' expr ')' opt_percent    { R($1); $$ = NONE; }
  | TOK_FIRST TOK_NUM                   { R($1); R($2); $$ = NONE; }
  | TOK_FIRST '(' expr ')'              { R($1); $$ = NONE; }
  ;

select_head:
    opt_all_distinct opt_top '*'        { R($3); }
  | opt_all_distinct opt_top select_list
  | opt_top opt_all_distinct '*'        { R($3); }
  | opt_top opt_all_distinct select_list
  ;

opt_as:
    %empty                              { $$ = NONE; }
  | TOK_AS
  ;

alias:
    opt_as name                         { F($2); $$ = NONE; }
  ;

opt_alias:
    %empty                              { $$ = NONE; }
  | alias
  ;

table_primary:
    func_call
  | column
  | '(' select_stmt ')'
  | joined_table
  | '(' joined_table ')'
  ;

join_kind:
    TOK_CROSS
  | TOK_FULL
  | TOK_LEFT
  | TOK_RIGHT
  | TOK_INNER
  ;

opt_join_kind:
    %empty                              { $$ = NONE; }
  | join_kind                           { R($1); $$ = NONE; }
  ;

opt_natural:
    %empty                              { $$ = NONE; }
  | TOK_NATURAL                         { R($1); $$ = NONE; }
  ;

join_cond:
    %empty                              { $$ = NONE; }
  | TOK_USING '(' column_list ')'       { R($1); $$ = NONE; }
  | TOK_ON expr                         { R($1); $$ = NONE; }
  ;

joined_table:
    table_ref opt_natural opt_join_kind TOK_JOIN table_ref join_cond { R($4); }
  ;

table_ref:
    table_primary opt_alias
  ;

table_list:
    table_ref
  | table_list ',' table_ref
  ;

opt_from:
    %empty                              { $$ = NONE; }
  | TOK_FROM table_list                 { R($1); $$ = NONE; }
  | TOK_FROM '(' table_list ')'         { R($1); $$ = NONE; }
  ;

opt_where:
    %empty                              { $$ = NONE; }
  | TOK_WHERE expr                      { R($1); $$ = NONE; }
  ;

opt_group_by:
    %empty                              { $$ = NONE; }
  | TOK_GROUP TOK_BY arg_list           { R($1); R($2); $$ = NONE; }
  ;

opt_having:
    %empty                              { $$ = NONE; }
  | TOK_HAVING expr                     { R($1); $$ = NONE; }
  ;

opt_direction:
    %empty                              { $$ = NONE; }
  | TOK_DESC                            { R($1); $$ = NONE; }
  | TOK_ASC                             { R($1); $$ = NONE; }
  ;

order_list:
    expr opt_direction
  | order_list ',' expr opt_direction
  | error                               { $$ = NONE; }
  ;

opt_order_by:
    %empty                              { $$ = NONE; }
  | TOK_ORDER TOK_BY order_list         { R($1); R($2); $$ = NONE; }
  ;

row_clause_word:
    TOK_LIMIT
  | TOK_OFFSET
  | TOK_FOR TOK_UPDATE                  { $$ = sqli_retext($1, "FOR_UPDATE", 10); }
  | TOK_FOR TOK_XML TOK_PATH '(' name ')'
        { R($5); $$ = sqli_retext($1, "TOK_FOR TOK_XML TOK_PATH", 24); }
  ;

row_clause:
    row_clause_word opt_expr_list
  ;

row_clauses:
    row_clause
  | row_clauses row_clause
  ;

opt_row_clauses:
    %empty                              { $$ = NONE; }
  | row_clauses
  ;

procedure_clause:
    TOK_PROCEDURE func_call             { R($1); $$ = NONE; }
  ;

opt_procedure:
    %empty                              { $$ = NONE; }
  | procedure_clause
  ;

opt_lock:
    %empty                              { $$ = NONE; }
  | TOK_LOCK TOK_IN TOK_SHARE TOK_MODE  { R($1); R($2); R($3); R($4); $$ = NONE; }
  ;

select_tail:
    opt_group_by opt_having opt_order_by opt_row_clauses opt_procedure opt_lock
  ;

opt_outfile:
    %empty                              { $$ = NONE; }
  | TOK_OUTFILE                         { R($1); $$ = NONE; }
  ;

opt_into:
    %empty                              { $$ = NONE; }
  | TOK_INTO opt_outfile column         { R($1); $$ = NONE; }
  ;

set_op_word:
    TOK_UNION
  | TOK_INTERSECT
  | TOK_EXCEPT
  ;

set_op:
    set_op_word
  ;

opt_set_quantifier:
    %empty                              { $$ = NONE; }
  | TOK_ALL                             { R($1); $$ = NONE; }
  | TOK_DISTINCT                        { R($1); $$ = NONE; }
  ;

select_p:
    select_stmt
  | '(' select_p ')'                    { $$ = NONE; }
  ;

opt_percent:
    %empty                              { $$ = NONE; }
  | TOK_PERCENT                         { R($1); $$ = NONE; }
  ;

select_stmt:
    TOK_SELECT select_head opt_into opt_from opt_where select_tail { R($1); $$ = NONE; }
  | TOK_SELECT select_head opt_from opt_into opt_where select_tail { R($1); $$ = NONE; }
  | select_stmt set_op opt_set_quantifier select_p
  | select_stmt set_op opt_set_quantifier execute_stmt
  ;

block_stmt:
    TOK_BEGIN statements TOK_END        { R($1); R($3); $$ = NONE; }
  ;

waitfor_stmt:
    TOK_WAITFOR TOK_DELAY name          { R($1); R($2); R($3); $$ = NONE; }
  | TOK_WAITFOR TOK_TIME name           { R($1); R($2); R($3); $$ = NONE; }
  ;

opt_or_replace:
    %empty                              { $$ = NONE; }
  | TOK_OR TOK_REPLACE                  { R($1); R($2); $$ = NONE; }
  ;

function_option:
    TOK_AS name ',' name                { R($1); R($2); R($4); $$ = NONE; }
  | TOK_LANGUAGE name                   { R($1); R($2); $$ = NONE; }
  | TOK_STRICT                          { R($1); $$ = NONE; }
  ;

function_options:
    function_option
  | function_options function_option
  ;

create_function_stmt:
    TOK_CREATE opt_or_replace TOK_FUNCTION func_call TOK_RETURNS name function_options
        { R($1); R($3); R($5); R($6); $$ = NONE; }
  ;

shutdown_stmt:
    TOK_SHUTDOWN                        { R($1); $$ = NONE; }
  ;

name_list:
    name                                { R($1); $$ = NONE; }
  | name ',' name_list                  { R($1); $$ = NONE; }
  ;

declare_stmt:
    TOK_DECLARE name_list opt_as name   { R($1); R($4); $$ = NONE; }
  | TOK_DECLARE name_list opt_as name '=' expr { R($1); R($4); $$ = NONE; }
  | TOK_DECLARE name_list opt_as name '(' TOK_NUM ')'
        { R($1); R($4); R($6); $$ = NONE; }
  | TOK_DECLARE name TOK_CURSOR TOK_FOR select_p
        { R($1); R($2); R($3); R($4); $$ = NONE; }
  | TOK_DECLARE name_list opt_as name '(' TOK_NUM ')' '=' expr
        { R($1); R($4); R($6); $$ = NONE; }
  ;

exec_arg:
    name                                { R($1); $$ = NONE; }
  | name '=' name                       { R($1); R($3); $$ = NONE; }
  ;

exec_args:
    exec_arg
  | exec_arg ',' exec_args
  ;

execute_stmt:
    TOK_EXECUTE func_name exec_args     { R($1); $$ = NONE; }
  | TOK_EXECUTE '(' name ')'            { R($1); R($3); $$ = NONE; }
  ;

drop_stmt:
    TOK_DROP TOK_FUNCTION func_name     { R($1); R($2); $$ = NONE; }
  | TOK_DROP TOK_TABLE func_name        { R($1); R($2); $$ = NONE; }
  | TOK_DROP TOK_DATABASE func_name     { R($1); R($2); $$ = NONE; }
  ;

use_stmt:
    TOK_USE name                        { R($1); R($2); $$ = NONE; }
  ;

delete_option:
    TOK_IGNORE
  | TOK_LOW_PRIORITY
  | TOK_QUICK
  ;

opt_delete_option:
    %empty                              { $$ = NONE; }
  | delete_option                       { R($1); $$ = NONE; }
  ;

delete_limit:
    TOK_LIMIT TOK_NUM                   { R($1); R($2); $$ = NONE; }
  ;

delete_stmt:
    TOK_DELETE opt_delete_option TOK_FROM table_list opt_where opt_order_by delete_limit
        { R($1); R($3); $$ = NONE; }
  | TOK_DELETE opt_delete_option table_list TOK_FROM table_list opt_where
        { R($1); R($4); $$ = NONE; }
  | TOK_DELETE opt_delete_option TOK_FROM table_list TOK_USING table_list opt_where
        { R($1); R($3); R($5); $$ = NONE; }
  | TOK_DELETE opt_top TOK_FROM table_list opt_where
        { R($1); R($3); $$ = NONE; }
  ;

print_stmt:
    TOK_PRINT expr                      { R($1); $$ = NONE; }
  ;

load_priority:
    TOK_LOW_PRIORITY
  | TOK_CONCURRENT
  ;

opt_load_priority:
    %empty                              { $$ = NONE; }
  | load_priority                       { R($1); $$ = NONE; }
  ;

opt_local:
    %empty                              { $$ = NONE; }
  | TOK_LOCAL                           { R($1); $$ = NONE; }
  ;

load_kind:
    TOK_DATA2
  | TOK_XML
  ;

load_stmt:
    TOK_LOAD load_kind opt_load_priority opt_local TOK_INFILE name
        { R($1); R($2); R($5); R($6); $$ = NONE; }
  ;

set_stmt:
    TOK_SET expr                        { $$ = NONE; }
  ;

goto_stmt:
    TOK_GOTO name                       { R($1); R($2); $$ = NONE; }
  ;

call_stmt:
    TOK_CALL func_call                  { R($1); $$ = NONE; }
  ;

insert_stmt:
    TOK_INSERT TOK_INTO column execute_stmt { R($1); R($2); $$ = NONE; }
  | TOK_INSERT TOK_INTO column '(' column_list ')' TOK_VALUES '(' arg_list ')'
        { R($1); R($2); R($7); $$ = NONE; }
  ;

open_stmt:
    TOK_OPEN name                       { R($1); R($2); $$ = NONE; }
  ;

alter_stmt:
    TOK_ALTER TOK_DATABASE name TOK_SET TOK_RECOVERY TOK_SIMPLE
        { R($1); R($2); R($3); R($4); R($5); R($6); $$ = NONE; }
  ;

if_stmt:
    TOK_IF expr statement_p             { R($1); $$ = NONE; }
  | TOK_IF expr statement_p TOK_ELSE statement_p { R($1); R($4); $$ = NONE; }
  | TOK_IF expr TOK_THEN statement_p opt_semicolons TOK_END TOK_IF
        { R($1); R($3); R($6); R($7); $$ = NONE; }
  | TOK_IF expr TOK_THEN statement_p opt_semicolons TOK_ELSE statement_p opt_semicolons TOK_END TOK_IF
        { R($1); R($3); R($6); R($9); R($10); $$ = NONE; }
  ;

while_stmt:
    TOK_WHILE expr statement_p          { R($1); $$ = NONE; }
  ;

label_stmt:
    TOK_NAME ':'                        { F($1); $$ = NONE; }
  ;

closers:
    ')'
  | closers ')'
  ;

opt_closers:
    %empty                              { $$ = NONE; }
  | closers
  ;

rce_input:
    TOK_START_RCE rce_body
  ;

semicolons:
    ';'
  | semicolons ';'
  ;

opt_semicolons:
    %empty                              { $$ = NONE; }
  | semicolons
  ;

statements:
    statement_p opt_semicolons
  | statement_p opt_semicolons statements
  ;

select_rest:
    select_tail
  | select_tail set_op opt_set_quantifier select_p
  | select_tail set_op opt_set_quantifier execute_stmt
  ;

select_suffix:
    select_rest
  ;

after_value:
    expr_rest select_suffix             { R($1); $$ = NONE; }
  | opt_alias opt_from opt_where select_suffix
  ;

injection_tail:
    opt_closers opt_semicolons statements
  | closers after_value injection_tail
  | closers opt_alias ',' select_list opt_from opt_where injection_tail
  | closers opt_alias ',' table_list opt_where injection_tail
  | select_suffix closers injection_tail
  ;

rce_body:
    opt_closers opt_semicolons statements
  | select_suffix closers injection_tail
  ;

%%
