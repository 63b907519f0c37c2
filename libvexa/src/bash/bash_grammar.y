/*
 * bash_grammar.y: the shell detector's grammar, an LALR(1) push parser fed
 * one token at a time by bash_get_token.
 *
 * The grammar is ambiguous; bison resolves its conflicts as follows.  The
 * counts are pinned by the build (vexa_expect_conflicts in
 * libvexa/CMakeLists.txt: bison accepts %expect-rr for GLR parsers only):
 *
 *   - shift/reduce (105): shift wins, bison's default.  A word, redirection
 *     or operator after a simple command extends it, and &&, ||, &, ; and
 *     newline group to the right in list_b and and_or_chain.
 *
 *   - reduce/reduce (9): three states, each after an operator that may end
 *     a line, `and_or_chain '&&'`, `and_or_chain '||'` and `pipe_chain '|'`,
 *     on the lookaheads newline, CR and backquote.  The two candidates are
 *     the empty blank_lines (the list goes on: `&& blank_lines and_or_chain`)
 *     and the rule that ends with the operator.  bison picks the rule that
 *     comes first in the file, for every conflicting lookahead of the state
 *     alike, so blank_lines is defined first of all: after "ls &&" a
 *     newline starts blank lines and the command list goes on on the next
 *     line.  Had the operator rule come first, the newline would end the
 *     line, and as cmd_seq never joins two lines, "ls &&\nid" would be a
 *     syntax error.  The same order makes a backquote after the operator
 *     open a new `...` piece rather than close the one it stands in.
 *
 * Values: every symbol carries a bash_value; no token the lexer makes owns
 * its text, but every recorded or discarded token is still freed through
 * bash_value_store / bash_symbol_free.  Only terminals have a destructor
 * (bison copies $1 into $$ before an action, so a destructor on a
 * nonterminal could free a text twice).
 *
 * Recording: the actions pass the values that make evidence to
 * bash_value_store, which adds (INSTR, text) for a value carrying
 * BASH_VALUE_INSTR: command words and case patterns, time prefixes, and the
 * keywords of compound commands and function and coprocess definitions.
 */
%define api.pure full
%define api.push-pull push
%define api.prefix {bash_}
%define api.token.prefix {BASH_}
%define api.value.type {bash_value}
%parse-param {bash_ctx *st}

%code requires {
#include "bash.h"
}

%code {
static void bash_error(bash_ctx *st, const char *msg)
{
    st->results.flags |= DETECT_TYPE_REJECTED;
}

#define STORE(v) bash_value_store(st, &(v))
}

%token RCE_START 258 WORD_START 259 WORD 260
%token IF 262 THEN 263 ELSE 264 ELIF 265 FI 266 CASE 267 ESAC 268 FOR 269
%token SELECT 270 WHILE 271 UNTIL 272 DO 273 DONE 274 IN 275 FUNCTION 276
%token TIME 277 TIMEOPT 278 TIMEIGN 279 BEGIN 280 END 281 BANG 282
%token COND_START 283 COND_END 284 COPROC 285 ASSIGNMENT_WORD 286
%token REDIR_WORD 287 ARITH_FOR_EXPRS 289 SUBST_START 291
%token LESS_LESS_LESS 292 LESS_LESS_MINUS 293 AND_GREATER_GREATER 294
%token SEMI_SEMI_AND 295 LESS_LESS 296 LESS_GREATER 297 LESS_AND 298
%token GREATER_GREATER 299 GREATER_AND 300 GREATER_BAR 301 AND_GREATER 302
%token AND_AND 303 OR_OR 304 SEMI_SEMI 305 SEMI_AND 306 BAR_AND 307
%token LEX_ERROR 308

%destructor { bash_symbol_free(&$$); }
    WORD IF THEN ELSE ELIF FI CASE ESAC FOR SELECT WHILE UNTIL DO DONE IN
    FUNCTION TIME TIMEOPT TIMEIGN BEGIN END BANG COND_START COND_END COPROC
    ASSIGNMENT_WORD REDIR_WORD ARITH_FOR_EXPRS SUBST_START
    LESS_LESS_LESS LESS_LESS_MINUS AND_GREATER_GREATER SEMI_SEMI_AND LESS_LESS
    LESS_GREATER LESS_AND GREATER_GREATER GREATER_AND GREATER_BAR AND_GREATER
    AND_AND OR_OR SEMI_SEMI SEMI_AND BAR_AND
    '\n' '\r' '&' '(' ')' ';' '<' '>' '`' '|'

%start shell_input

%%

/* First on purpose: it wins the reduce/reduce conflicts (see above). */
blank_lines:
    %empty
  | blank_lines '\n'
  | blank_lines '\r' '\n'
  ;

shell_input:
    rce_form
  | word_form
  ;

rce_form:
    RCE_START cmd_seq
  ;

word_form:
    WORD_START word_mark cmd_seq
  ;

/* Reduced right after WORD_START, before the first token is read. */
word_mark:
    %empty                            { st->inside_word |= 1; }
  ;

cmd_seq:
    and_or_line
  | cmd_seq line_end
  | line_end cmd_seq
  | ';' cmd_seq
  | '|' cmd_seq
  | OR_OR cmd_seq
  | '&' cmd_seq
  | AND_AND cmd_seq
  ;

and_or_line:
    and_or_chain
  | and_or_chain '&'
  | and_or_chain ';'
  ;

and_or_chain:
    and_or_chain AND_AND blank_lines and_or_chain
  | and_or_chain OR_OR blank_lines and_or_chain
  | and_or_chain AND_AND
  | and_or_chain OR_OR
  | and_or_chain '&' and_or_line
  | and_or_chain ';' and_or_line
  | pipe_cmd
  ;

pipe_cmd:
    pipe_chain
  | BANG pipe_cmd
  | time_prefix pipe_cmd
  | time_prefix terminator
  | BANG terminator
  ;

pipe_chain:
    pipe_chain '|' blank_lines pipe_chain
  | pipe_chain '|'
  | pipe_chain BAR_AND blank_lines pipe_chain
  | command
  ;

time_prefix:
    TIME                              { STORE($1); }
  | TIME TIMEOPT                      { STORE($1); STORE($2); }
  | TIME TIMEOPT TIMEIGN              { STORE($1); STORE($2); STORE($3); }
  ;

command:
    piece_seq
  | compound_cmd
  | compound_cmd redirect_seq
  | func_def
  | coproc_cmd
  ;

piece_seq:
    cmd_piece
  | piece_seq cmd_piece
  ;

cmd_piece:
    simple_cmd
  | '`' simple_cmd '`'
  | SUBST_START simple_cmd ')'
  | '`' and_or_chain '`'
  | SUBST_START and_or_chain ')'
  ;

simple_cmd:
    cmd_element
  | simple_cmd cmd_element
  ;

cmd_element:
    WORD                              { STORE($1); }
  | ASSIGNMENT_WORD
  | redirect
  ;

redirect_seq:
    redirect
  | redirect_seq redirect
  ;

redirect:
    '>' WORD
  | REDIR_WORD '>' WORD
  | '<' WORD
  | REDIR_WORD '<' WORD
  | GREATER_GREATER WORD
  | REDIR_WORD GREATER_GREATER WORD
  | GREATER_BAR WORD
  | REDIR_WORD GREATER_BAR WORD
  | LESS_GREATER WORD
  | REDIR_WORD LESS_GREATER WORD
  | LESS_LESS WORD
  | REDIR_WORD LESS_LESS WORD
  | LESS_LESS_MINUS WORD
  | REDIR_WORD LESS_LESS_MINUS WORD
  | LESS_LESS_LESS WORD
  | REDIR_WORD LESS_LESS_LESS WORD
  | LESS_AND WORD
  | REDIR_WORD LESS_AND WORD
  | GREATER_AND WORD
  | REDIR_WORD GREATER_AND WORD
  | AND_GREATER WORD
  | AND_GREATER_GREATER WORD
  ;

compound_cmd:
    for_cmd
  | arith_for_cmd
  | select_cmd
  | case_cmd
  | if_cmd
  | subshell_cmd
  | group_cmd
  | WHILE body_list DO body_list DONE { STORE($1); STORE($3); STORE($5); }
  | UNTIL body_list DO body_list DONE { STORE($1); STORE($3); STORE($5); }
  ;

for_cmd:
    FOR WORD blank_lines DO body_list DONE
        { STORE($1); STORE($2); STORE($4); STORE($6); }
  | FOR WORD blank_lines BEGIN body_list END
        { STORE($1); STORE($2); STORE($4); STORE($6); }
  | FOR WORD ';' blank_lines DO body_list DONE
        { STORE($1); STORE($2); STORE($5); STORE($7); }
  | FOR WORD ';' blank_lines BEGIN body_list END
        { STORE($1); STORE($2); STORE($5); STORE($7); }
  | FOR WORD blank_lines IN word_seq terminator blank_lines DO body_list DONE
        { STORE($1); STORE($2); STORE($4); STORE($8); STORE($10); }
  | FOR WORD blank_lines IN word_seq terminator blank_lines BEGIN body_list END
        { STORE($1); STORE($2); STORE($4); STORE($8); STORE($10); }
  | FOR WORD blank_lines IN terminator blank_lines DO body_list DONE
        { STORE($1); STORE($2); STORE($4); STORE($7); STORE($9); }
  | FOR WORD blank_lines IN terminator blank_lines BEGIN body_list END
        { STORE($1); STORE($2); STORE($4); STORE($7); STORE($9); }
  ;

arith_for_cmd:
    FOR ARITH_FOR_EXPRS terminator blank_lines DO body_list DONE
        { STORE($1); STORE($2); STORE($5); STORE($7); }
  | FOR ARITH_FOR_EXPRS terminator blank_lines BEGIN body_list END
        { STORE($1); STORE($2); STORE($5); STORE($7); }
  | FOR ARITH_FOR_EXPRS DO body_list DONE
        { STORE($1); STORE($2); STORE($3); STORE($5); }
  | FOR ARITH_FOR_EXPRS BEGIN body_list END
        { STORE($1); STORE($2); STORE($3); STORE($5); }
  ;

select_cmd:
    SELECT WORD blank_lines DO term_list DONE
        { STORE($1); STORE($2); STORE($4); STORE($6); }
  | SELECT WORD blank_lines BEGIN term_list END
        { STORE($1); STORE($2); STORE($4); STORE($6); }
  | SELECT WORD ';' blank_lines DO term_list DONE
        { STORE($1); STORE($2); STORE($5); STORE($7); }
  | SELECT WORD ';' blank_lines BEGIN term_list END
        { STORE($1); STORE($2); STORE($5); STORE($7); }
  | SELECT WORD blank_lines IN word_seq terminator blank_lines DO term_list DONE
        { STORE($1); STORE($2); STORE($4); STORE($8); STORE($10); }
  | SELECT WORD blank_lines IN word_seq terminator blank_lines BEGIN term_list END
        { STORE($1); STORE($2); STORE($4); STORE($8); STORE($10); }
  | SELECT WORD blank_lines IN terminator blank_lines DO body_list DONE
        { STORE($1); STORE($2); STORE($4); STORE($7); STORE($9); }
  | SELECT WORD blank_lines IN terminator blank_lines BEGIN body_list END
        { STORE($1); STORE($2); STORE($4); STORE($7); STORE($9); }
  ;

case_cmd:
    CASE WORD blank_lines IN blank_lines ESAC
        { STORE($1); STORE($2); STORE($4); STORE($6); }
  | CASE WORD blank_lines IN case_item_seq blank_lines ESAC
        { STORE($1); STORE($2); STORE($4); STORE($7); }
  | CASE WORD blank_lines IN case_items ESAC
        { STORE($1); STORE($2); STORE($4); STORE($6); }
  ;

case_items:
    case_item
  | case_item_seq case_item
  ;

case_item_seq:
    case_item SEMI_SEMI
  | case_item SEMI_AND
  | case_item SEMI_SEMI_AND
  | case_item_seq case_item SEMI_SEMI
  | case_item_seq case_item SEMI_AND
  | case_item_seq case_item SEMI_SEMI_AND
  ;

case_item:
    blank_lines patterns ')' body_list
  | blank_lines patterns ')' blank_lines
  | blank_lines '(' patterns ')' body_list
  | blank_lines '(' patterns ')' blank_lines
  ;

patterns:
    WORD                              { STORE($1); }
  | patterns '|' WORD                 { STORE($3); }
  ;

if_cmd:
    IF body_list THEN body_list FI    { STORE($1); STORE($3); STORE($5); }
  | IF body_list THEN body_list ELSE body_list FI
        { STORE($1); STORE($3); STORE($5); STORE($7); }
  | IF body_list THEN body_list elif_part FI
        { STORE($1); STORE($3); STORE($6); }
  ;

elif_part:
    ELIF body_list THEN body_list     { STORE($1); STORE($3); }
  | ELIF body_list THEN body_list ELSE body_list
        { STORE($1); STORE($3); STORE($5); }
  | ELIF body_list THEN body_list elif_part
        { STORE($1); STORE($3); }
  ;

subshell_cmd:
    '(' body_list ')'
  ;

group_cmd:
    BEGIN body_list END               { STORE($1); STORE($3); }
  ;

func_def:
    WORD '(' ')' blank_lines func_body
        { STORE($1); }
  | FUNCTION WORD '(' ')' blank_lines func_body
        { STORE($1); STORE($2); }
  | FUNCTION WORD blank_lines func_body
        { STORE($1); STORE($2); }
  ;

func_body:
    compound_cmd
  | compound_cmd redirect_seq
  ;

coproc_cmd:
    COPROC compound_cmd               { STORE($1); }
  | COPROC compound_cmd redirect_seq  { STORE($1); }
  | COPROC WORD compound_cmd          { STORE($1); STORE($2); }
  | COPROC WORD compound_cmd redirect_seq
        { STORE($1); STORE($2); }
  | COPROC piece_seq                  { STORE($1); }
  ;

body_list:
    term_list
  | blank_lines list_b
  ;

term_list:
    blank_lines list_a
  ;

list_a:
    list_b '\n' blank_lines
  | list_b '&' blank_lines
  | list_b ';' blank_lines
  ;

list_b:
    list_b AND_AND blank_lines list_b
  | list_b OR_OR blank_lines list_b
  | list_b '&' blank_lines list_b
  | list_b ';' blank_lines list_b
  | list_b '\n' blank_lines list_b
  | pipe_cmd
  ;

word_seq:
    WORD
  | word_seq WORD
  ;

line_end:
    '\n'
  | '\r' '\n'
  ;

terminator:
    '\n'
  | '\r' '\n'
  | ';'
  ;
