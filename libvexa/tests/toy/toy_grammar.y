/*
 * toy_grammar.y: the toy detector's grammar, an LALR(1) push parser.
 *
 * Only the tokens NAME, FUNC, NUM and STR own a text.  Every rule frees or
 * records the texts of its right-hand side; nonterminals carry no text and
 * have no destructor (bison copies $1 into $$ before an action runs, so a
 * destructor on them would free a text twice).  Tokens discarded by an
 * error or the end of a parse are freed by the destructor.
 */
%define api.pure full
%define api.push-pull push
%define api.prefix {toy_}
%define api.token.prefix {TOY_}
%define api.value.type {toy_value}
%parse-param {toy_ctx *st}

%code requires {
#include "toy.h"
}

%code {
#include <string.h>

static void toy_error(toy_ctx *st, const char *msg)
{
    st->results.flags |= DETECT_TYPE_REJECTED;
}

static toy_value toy_none(void)
{
    toy_value v;
    memset(&v, 0, sizeof(v));
    return v;
}

/* Records a keyword under its keys, then frees its text. */
static void toy_store(toy_ctx *st, toy_value *v)
{
    if (v->flags & TOY_VALUE_READ)
        detect_result_add(&st->results, "READ", 4, v->text, v->len);
    if (v->flags & TOY_VALUE_INSTR)
        detect_result_add(&st->results, "INSTR", 5, v->text, v->len);
    toy_value_free(v);
}

/* Appends an owned text to the list under `name`. */
static void toy_list(toy_ctx *st, const char *name, toy_value *v)
{
    char *text = (v->flags & TOY_VALUE_NEEDFREE) ? v->text : NULL;
    detect_result_list_add(&st->results, name, strlen(name), text, text ? v->len : 0);
    *v = toy_none();
}
}

%token START_EXPR 258 START_STR 259 START_STMT 260
%token NAME FUNC NUM STR SELECT UNION OR WAITFOR_DELAY REJECT

%left '='

%destructor { toy_value_free(&$$); } NAME FUNC NUM STR

%%

input:
    START_EXPR expr tail
  | START_STR str_mark STR tail        { toy_value_free(&$3); }
  | START_STMT stmts
  ;

str_mark:
    %empty                            { st->lex.in_string = 1; }
  ;

tail:
    %empty
  | OR expr tail                      { toy_store(st, &$1); }
  | UNION SELECT expr_list tail       { toy_store(st, &$1); toy_store(st, &$2); }
  | ';' stmts
  ;

stmts:
    stmt
  | stmts ';'
  | stmts ';' stmt
  ;

stmt:
    SELECT expr_list                  { toy_store(st, &$1); }
  | WAITFOR_DELAY STR                 { toy_store(st, &$1); toy_list(st, "DATA", &$2); }
  | NAME '=' expr                     { toy_value_free(&$1); }
  ;

expr_list:
    expr
  | expr_list ',' expr
  ;

expr:
    NAME                              { toy_value_free(&$1); }
  | NUM                               { toy_value_free(&$1); }
  | STR                               { toy_list(st, "DATA", &$1); }
  | FUNC '(' expr_list ')'            { toy_value_free(&$1); }
  | '(' expr ')'
  | expr '=' expr
  ;
