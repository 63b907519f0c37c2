// The template module (metrics/quiven_template.h): loading byte and
// expression templates, the per-piece matcher and the entry handlers.

#include "metrics/quiven_template.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "main/quiven_handle.h"
#include "main/quiven_mem_owned.h"
#include "misc/quiven_base64.h"
#include "misc/quiven_utils.h"
#include "qvdb/quiven_db.h"

namespace {

// At load, template values from the database are compiled into per-position byte tables and units
// of glued scanners, both held in one quiven_templates stored as module data of the handle. Each
// call of the flow handler then walks an entry's new bytes piece by piece and sets bits in the
// entry's template mask. What must survive between pieces (carried bytes, scanner states, the
// pending end-anchored result) sits in a per-entry state made on first use. The finalize handler
// closes data whose end was not yet seen and releases that state, while the mask stays in the
// entry.
constexpr char kFacility[] = "metric.tmpl";
constexpr uint32_t kBitMask = 31;

// Blank test for the anchors, on entry bytes. It is wider than is_space: the control bytes 0x01 to
// 0x08 count as blank too, while NUL does not.
bool is_ws(uint8_t b)
{
    return (b >= 0x01 && b <= 0x0d) || b == 0x20;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "%d" at *p (leading whitespace skipped); false without a number.
bool read_int(const char **p, long *out)
{
    // strtol stops at the first character that is no digit and end == *p means it read nothing, so
    // on failure *p stays where it was for the caller.
    char *end = nullptr;
    *out = std::strtol(*p, &end, 10);
    if (end == *p)
        return false;
    *p = end;
    return true;
}

// "%s" at *p: the next run of non-whitespace.
bool read_word(const char **p, const char **word, size_t *len)
{
    const char *s = *p;
    while (*s != '\0' && is_space(*s))
        s++;
    const char *e = s;
    while (*e != '\0' && !is_space(*e))
        e++;
    if (e == s)
        return false;
    *word = s;
    *len = static_cast<size_t>(e - s);
    *p = e;
    return true;
}

// Only the low five bits of the number count: 35 gives bit 3, mask 0x8, the same as number 3. The
// masking also keeps the shift below 32, as a 32-bit shift requires.
uint32_t template_bit(long number)
{
    return UINT32_C(1) << (static_cast<uint32_t>(number) & kBitMask);
}

// One symbol item: 0xHH or 'c'.  Advances *i; false when none reads.
bool read_item(const char *text, size_t len, size_t *i, uint8_t *out)
{
    const size_t k = *i;
    // The bound is tested before the characters are read, so an item cut off by len is refused.
    // Whitespace must be written in hex (0x20 for a space), because read_word has already ended
    // the text at the first whitespace.
    if (k + 4 <= len && text[k] == '0' && text[k + 1] == 'x') {
        const auto hi = static_cast<uint8_t>(text[k + 2]), lo = static_cast<uint8_t>(text[k + 3]);
        if (!quiven_utils_is_hex(hi) || !quiven_utils_is_hex(lo))
            return false;
        *out = quiven_utils_hex_byte(hi, lo);
        *i = k + 4;
        return true;
    }
    if (k + 3 <= len && text[k] == '\'' && text[k + 2] == '\'') {
        *out = static_cast<uint8_t>(text[k + 1]);
        *i = k + 3;
        return true;
    }
    return false;
}

// Progress of one byte template: the bit it sets, the table chosen by an anchor, the next free
// position, and the byte of its last symbol, which the loader needs to place the end mark.
struct template_parse {
    quiven_templates *t;
    uint32_t bit;
    uint32_t table = QUIVEN_TMPL_UNANCHORED;
    uint32_t pos = 0;
    uint8_t last = 0;
};

// PARSE_TOO_LONG is kept apart from PARSE_ERROR so that the loader can name the symbol limit in
// its log message.
enum parse_result { PARSE_OK, PARSE_ERROR, PARSE_TOO_LONG };

// Does no bounds check: pos must be below QUIVEN_TEMPLATE_POSITIONS, which the callers test before
// they write or guarantee by using pos - 1 after a good parse.
quiven_template_cell &cell(template_parse &p, uint32_t pos, uint8_t b)
{
    return p.t->tables[p.table].cells[pos][b];
}

// A set "[item,item-item...]" at text[*i] == '['.
parse_result read_set(template_parse &p, const char *text, size_t len, size_t *i)
{
    // The first ']' closes the set even inside quotes, so that byte has to be written as 0x5d
    // within a set.
    const char *close = static_cast<const char *>(std::memchr(text + *i, ']', len - *i));
    if (close == nullptr)
        return PARSE_ERROR;
    const size_t end = static_cast<size_t>(close - text);
    size_t k = *i + 1;
    if (k == end)
        return PARSE_ERROR;  // empty set
    if (p.pos >= QUIVEN_TEMPLATE_POSITIONS)
        return PARSE_TOO_LONG;
    while (k < end) {
        uint8_t a = 0;
        // Passing end instead of len keeps an item from reading across the closing bracket.
        if (!read_item(text, end, &k, &a))
            return PARSE_ERROR;
        uint8_t b = a;
        if (k < end && text[k] == '-') {
            k++;
            if (!read_item(text, end, &k, &b))
                return PARSE_ERROR;
        }
        // The counter is 32 bits wide because a uint8_t would wrap after 0xff and the loop would
        // not end for a range up to 0xff. A reversed range such as 'c'-'a' marks just its first
        // byte, since the upper bound is max(a, b).
        for (uint32_t v = a; v <= std::max(a, b); v++) {
            cell(p, p.pos, static_cast<uint8_t>(v)).match |= p.bit;
            cell(p, p.pos, static_cast<uint8_t>(v)).end |= p.bit;
        }
        p.last = a;
        if (k < end) {
            // A '-' straight after one item was consumed above, so one found here follows a
            // complete range, as in 'a'-'c'-'e', and is an error.
            if (text[k] == '-')
                return PARSE_ERROR;
            k++;  // the one separator
            // A separator promises another item; a set that ends on one is refused.
            if (k == end)
                return PARSE_ERROR;
        }
    }
    // The whole set takes one position, however many bytes it lists.
    p.pos++;
    *i = end + 1;
    return PARSE_OK;
}

parse_result parse_text(template_parse &p, const char *text, size_t len)
{
    size_t i = 0;
    while (i < len) {
        const char c = text[i];
        // An anchor switches the table for the symbols after it and takes no position. A literal
        // '^' or '$' is written in quotes and so starts with the quote character here.
        if (c == '^' || c == '$') {
            p.table = c == '^' ? QUIVEN_TMPL_START : QUIVEN_TMPL_END;
            i++;
            continue;
        }
        if (c == '[') {
            parse_result r = read_set(p, text, len, &i);
            if (r != PARSE_OK)
                return r;
            continue;
        }
        uint8_t b = 0;
        if (!read_item(text, len, &i, &b))
            return PARSE_ERROR;
        if (p.pos >= QUIVEN_TEMPLATE_POSITIONS)
            return PARSE_TOO_LONG;
        // Only the match mark is set for a plain byte. Its end mark must wait until the loader
        // knows which symbol is the last.
        cell(p, p.pos, b).match |= p.bit;
        p.last = b;
        p.pos++;
    }
    return p.pos == 0 ? PARSE_ERROR : PARSE_OK;  // only anchors: no symbol
}

int template_invalid(const quiven_env *env, const char *fmt, const char *value)
{
    JLOG(env->log, JLOG_ERR, kFacility, fmt, value);
    quiven_set_last_error(QUIVEN_ERR_TEMPLATE_INVALID);
    return QUIVEN_RC_FAIL;
}

// ---- expression units -----------------------------------------------------------

struct scanner_owner {
    orvex_scanner *s = nullptr;
    ~scanner_owner() { orvex_scanner_destroy(s); }
};

// A surrounded non-relocatable scanner of the expression; null (logged).
orvex_scanner *expression_compile(const quiven_env *env, const char *expr, size_t len, bool ci)
{
    orvex_lexer *lx = orvex_lexer_create();
    if (lx == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "could not allocate memory");
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return nullptr;
    }
    orvex_fsm *fsm = nullptr;
    // Case folding is set before the text is assigned and parsed. Any failing step leaves fsm
    // null, which leads to the single error report below.
    if ((!ci || orvex_lexer_set_ci(lx) == 0) &&
        orvex_lexer_assign(lx, expr, static_cast<ptrdiff_t>(len)) == 0)
        fsm = orvex_lexer_parse(lx);
    orvex_lexer_destroy(lx);
    orvex_scanner *sc = nullptr;
    // Surrounding has to happen on the automaton before it is compiled; it lets the expression
    // match anywhere in the data instead of only the whole of it.
    if (fsm != nullptr && orvex_fsm_surround(fsm) == 0)
        sc = orvex_fsm_compile(fsm);
    orvex_fsm_destroy(fsm);
    if (sc == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "regexp init error");
        quiven_set_last_error(QUIVEN_ERR_REGEXP_INIT);
    }
    return sc;
}

// The base64 decoding of an expression into *out; false when malformed.
bool expression_b64(const quiven_env *env, const char *src, size_t len,
                    quiven_mem_owned<char> *out, size_t *out_len, bool *nomem)
{
    quiven_b64_decoder d;
    quiven_b64_decoder_init(&d, 0);
    const size_t cap = quiven_b64_decoded_len(&d, len);
    *out = quiven_mem_owned<char>(env->mem, static_cast<char *>(quiven_mem_malloc(env, cap + 1)));
    if (!*out) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for base64 decoding[%zu]", cap);
        *nomem = true;
        return false;
    }
    size_t in = len, written = cap, tail = 0;
    // Input that the decoder did not consume to its end (in != len) counts as malformed, as does a
    // failing final step.
    if (quiven_b64_decode(&d, src, &in, out->get(), &written) != 0 || in != len ||
        quiven_b64_decode_final(&d, nullptr, &tail) != 0 ||
        (quiven_b64_decoder_flags(&d) & QUIVEN_B64_NUL) != 0)
        return false;
    *out_len = written;
    return true;
}

// The unit pushed last is the one that "lazy" and "glue" values extend; null when no "new" value
// has been loaded yet.
quiven_template_unit *current_unit(const quiven_templates *t)
{
    return t->units.len == 0 ? nullptr : static_cast<quiven_template_unit *>(t->units.items[t->units.len - 1]);
}

// Frees the units and their scanners but not the vector's own array, which the caller releases
// afterwards with quiven_vector_deinit.
void units_release(quiven_mem_handle *mem, quiven_vector *units)
{
    for (uint32_t i = 0; i < units->len; i++) {
        auto *u = static_cast<quiven_template_unit *>(units->items[i]);
        orvex_scanner_destroy(u->scanner);
        quiven_mem_free(mem, u);
    }
}

// One HEUR_TEMPLATE_REGEXP value.
int regexp_value_load(const quiven_env *env, quiven_templates *t, const char *value)
{
    const char *p = value;
    long number = 0, ci = 0;
    const char *modes = nullptr, *expr = nullptr;
    size_t modes_len = 0;
    if (!read_int(&p, &number) || !read_word(&p, &modes, &modes_len) || !read_int(&p, &ci))
        return template_invalid(env, "invalid template format %s", value);
    // Line ends are not skipped, so a value with nothing after the case flag is refused as empty
    // instead of taking its expression from the next line.
    while (*p != '\0' && is_space(*p) && *p != '\n' && *p != '\r')
        p++;
    expr = p;
    // The expression runs to the line end, so blanks inside it and after it belong to it.
    size_t expr_len = std::strcspn(expr, "\n\r");
    if (expr_len == 0)
        return template_invalid(env, "invalid template format %s", value);
    const std::string_view m(modes, modes_len);
    // The modes are found as substrings, so they can be joined in one word. When several are
    // given, "new" wins over "lazy" and "lazy" over "glue".
    const bool is_new = m.find("new") != std::string_view::npos;
    const bool lazy = !is_new && m.find("lazy") != std::string_view::npos;
    const bool glue = !is_new && !lazy && m.find("glue") != std::string_view::npos;
    if (!is_new && !lazy && !glue)
        return template_invalid(env, "invalid template. unknown re mode %s", value);
    quiven_template_unit *unit = current_unit(t);
    if (!is_new && unit == nullptr)
        return template_invalid(env, "list of regexps must start from new %s", value);
    // Checked before compiling, so that the write to ids at the end stays inside its
    // QUIVEN_TEMPLATE_UNIT_MAX slots.
    if (!is_new && unit->count >= QUIVEN_TEMPLATE_UNIT_MAX) {
        JLOG(env->log, JLOG_ERR, kFacility, "exceed  glue limit %d %s", QUIVEN_TEMPLATE_UNIT_MAX, value);
        quiven_set_last_error(QUIVEN_ERR_TEMPLATE_INVALID);
        return QUIVEN_RC_FAIL;
    }
    // Declared outside the if block because expr points into this buffer until expression_compile
    // has run.
    quiven_mem_owned<char> decoded(env->mem, nullptr);
    if (m.find("base64") != std::string_view::npos) {
        bool nomem = false;
        size_t n = 0;
        if (!expression_b64(env, expr, expr_len, &decoded, &n, &nomem))
        {
            if (nomem)
                return QUIVEN_RC_FAIL;
            JLOG(env->log, JLOG_ERR, kFacility, "regexp format is invalid(base64)");
            quiven_set_last_error(QUIVEN_ERR_TEMPLATE_INVALID);
            return QUIVEN_RC_FAIL;
        }
        expr = decoded.get();
        expr_len = n;
    }
    scanner_owner sc{expression_compile(env, expr, expr_len, ci != 0)};
    if (sc.s == nullptr)
        return QUIVEN_RC_FAIL;
    if (is_new) {
        // The unit is created only after its expression has compiled, and nothing can fail after
        // the push, so a unit in the vector has a scanner.
        auto *u = static_cast<quiven_template_unit *>(quiven_mem_calloc(env, 1, sizeof(quiven_template_unit)));
        if (u == nullptr || quiven_vector_push(env, &t->units, u) != 0) {
            quiven_mem_free(env->mem, u);
            JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for orvex unit");
            return QUIVEN_RC_FAIL;
        }
        unit = u;
    }
    if (unit->scanner == nullptr) {
        unit->scanner = sc.s;
        sc.s = nullptr;
    } else {
        // Gluing yields a new scanner, so both inputs are released: the unit's old one below, the
        // new expression's by its owner on return. If gluing fails, the unit keeps its old scanner
        // and count.
        orvex_scanner *g = lazy ? orvex_scanner_glue_lazy(unit->scanner, sc.s, 0)
                                : orvex_scanner_glue(unit->scanner, sc.s, 0);
        if (g == nullptr)
            return QUIVEN_RC_FAIL;
        orvex_scanner_destroy(unit->scanner);
        unit->scanner = g;
    }
    // The slot equals the expression's index in the glued scanner, which is how units_run finds
    // the number again. Keeping eight bits loses nothing the mask needs: 300 is stored as 44, and
    // both give bit 12.
    unit->ids[unit->count++] = static_cast<uint8_t>(number);
    return QUIVEN_RC_OK;
}

// ---- the module -----------------------------------------------------------------

quiven_templates *module_setup(quiven_handle *handle, jlog *log)
{
    auto *t = static_cast<quiven_templates *>(quiven_handle_module_data_get(handle, quiven_module_template.index));
    if (t != nullptr)
        return t;
    const quiven_env env{log, handle->mem};
    t = quiven_template_alloc(&env);
    if (t == nullptr)
        return nullptr;
    if (quiven_entry_proc_handler_set(handle, 0, quiven_template_flow_handler, log) != 0 ||
        quiven_entry_finalize_handler_set(handle, quiven_template_entry_finalize_handler, log) != 0) {
        quiven_template_free(handle->mem, t);
        return nullptr;
    }
    // From here on the handle holds the templates and template_module_free releases them; before
    // this point each failure has to free t itself.
    if (quiven_handle_module_data_set(handle, log, &quiven_module_template, t) != 0) {
        quiven_template_free(handle->mem, t);
        return nullptr;
    }
    return t;
}

int template_module_init(quiven_handle *handle, quiven_shm_loader *loader, jlog *log)
{
    const quiven_db_ctx *db = nullptr;
    if (quiven_db_get(handle, loader, log, &db) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // A missing database is no error: the module then loads nothing and registers no handlers.
    if (db == nullptr)
        return QUIVEN_RC_OK;
    const quiven_env env{log, handle->mem};
    const char *names[] = {"HEUR_TEMPLATE", "HEUR_TEMPLATE_REGEXP"};
    for (size_t k = 0; k < 2; k++) {
        quiven_db_values texts;
        if (quiven_db_values_get(&env, db, names[k], &texts) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        // Setup is skipped for an empty list, so a handle without any templates carries neither
        // tables nor handlers.
        if (texts.count == 0)
            continue;
        quiven_templates *t = module_setup(handle, log);
        if (t == nullptr)
            return QUIVEN_RC_FAIL;
        const int r = k == 0 ? quiven_template_init(t, texts.items.get(), texts.count, &env)
                             : quiven_template_regexp_init(&env, t, texts.items.get(), texts.count);
        if (r != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

void template_module_free(const quiven_module_env *env, void *ctx)
{
    quiven_template_free(env->env.mem, static_cast<quiven_templates *>(ctx));
}

// The walk of one handler call: the byte templates and the units over
// every piece of the range.
struct template_walk {
    const quiven_templates *t;
    quiven_template_state *st;
    uint32_t *mask;
    uint64_t total;  // the data's length when it is final, else UINT64_MAX
    bool failed;
};

// Feeds only the new bytes, since each scanner keeps its own progress in st->scans at the index of
// its unit. The carried bytes must not be fed again.
int units_run(template_walk *w, const uint8_t *bytes, size_t len, bool final)
{
    for (uint32_t u = 0; u < w->t->units.len; u++) {
        const auto *unit = static_cast<const quiven_template_unit *>(w->t->units.items[u]);
        orvex_scanner_state &s = w->st->scans[u];
        // An empty piece is not run, but a final one still ends the scan, because some expressions
        // can only match at the end of data.
        if ((len != 0 && orvex_scanner_run(unit->scanner, &s, bytes, len) != 0) ||
            (final && orvex_scanner_end(unit->scanner, &s) != 0))
            return QUIVEN_RC_FAIL;
        const size_t *acc = nullptr;
        size_t n = 0;
        orvex_scanner_accepted_regexps(unit->scanner, &s, &acc, &n);
        for (size_t i = 0; i < n; i++)
            if (acc[i] < unit->count)
                *w->mask |= UINT32_C(1) << (unit->ids[acc[i]] & kBitMask);
    }
    return QUIVEN_RC_OK;
}

int template_chunk(const quiven_buf_ptr *pos, const quiven_buf_piece *piece, void *user)
{
    auto *w = static_cast<template_walk *>(user);
    const auto *bytes = reinterpret_cast<const uint8_t *>(piece->str->data);
    const size_t len = piece->str->len;
    // With total 10, a piece of 4 bytes at position 6 reaches the end and is final. While the data
    // is open, total is UINT64_MAX and no piece qualifies.
    const bool final = pos->pos + len >= w->total;
    quiven_template_match(w->t, w->st, w->mask, bytes, len, final);
    if (w->st->scans != nullptr && units_run(w, bytes, len, final) != QUIVEN_RC_OK) {
        // The handler does not look at the walk's return value, so the failure travels in this
        // flag.
        w->failed = true;
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// The state of an entry, made on first use with its units begun.
quiven_template_state *entry_state(quiven_entry *entry, quiven_flow *flow, const quiven_templates *t)
{
    auto *st = static_cast<quiven_template_state *>(entry->metrics.template_state);
    if (st != nullptr)
        return st;
    st = static_cast<quiven_template_state *>(quiven_mem_calloc(&flow->env, 1, sizeof(quiven_template_state)));
    if (st == nullptr) {
        JLOG(flow->env.log, JLOG_ERR, kFacility, "Cannot allocate state");
        return nullptr;
    }
    // Stored before the scanner states are allocated, so a failure below leaves the state
    // reachable for state_free.
    entry->metrics.template_state = st;
    // Without units scans stays null, which the callers test before running any scanner.
    if (t->units.len == 0)
        return st;
    st->scans = static_cast<orvex_scanner_state *>(
        quiven_mem_calloc(&flow->env, t->units.len, sizeof(orvex_scanner_state)));
    if (st->scans == nullptr) {
        JLOG(flow->env.log, JLOG_ERR, kFacility, "Cannot allocate state");
        return nullptr;
    }
    for (uint32_t u = 0; u < t->units.len; u++) {
        const auto *unit = static_cast<const quiven_template_unit *>(t->units.items[u]);
        if (orvex_scanner_init(unit->scanner, &st->scans[u]) != 0 ||
            orvex_scanner_begin(unit->scanner, &st->scans[u]) != 0)
            return nullptr;
    }
    return st;
}

void state_free(quiven_mem_handle *mem, quiven_metrics_entry *m)
{
    auto *st = static_cast<quiven_template_state *>(m->template_state);
    if (st != nullptr)
        quiven_mem_free(mem, st->scans);
    quiven_mem_free(mem, st);
    // Cleared so that entry free after finalize does not release the same state twice.
    m->template_state = nullptr;
}

bool data_final(const quiven_entry *entry)
{
    return entry->data.first != nullptr && quiven_buf_chain_tail_is_final(&entry->data) != 0;
}

}  // namespace

// There is no entry_free hook here; the per-entry state is released by the finalize handler or by
// quiven_template_entry_free.
quiven_module quiven_module_template = {
    .index = 0, .name_len = 8, .name = "template", .flags = 1,
    .init = template_module_init, .free = template_module_free, .flow_free = nullptr,
    .entry_free = nullptr, .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr,
    .after_load = nullptr,
};

// The zeroed allocation is the valid empty state: no cell has a bit set, and a count of 0 tells
// the matcher to skip that table.
quiven_templates *quiven_template_alloc(const quiven_env *env)
{
    auto *t = static_cast<quiven_templates *>(quiven_mem_calloc(env, 1, sizeof(quiven_templates)));
    if (t == nullptr || quiven_vector_init(env, &t->units, 0) != 0) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for templates");
        quiven_mem_free(env->mem, t);
        return nullptr;
    }
    return t;
}

// The units go first because they are reached through the vector's array, and that array before
// the object holding the vector.
void quiven_template_free(quiven_mem_handle *mem, quiven_templates *t)
{
    if (t == nullptr)
        return;
    units_release(mem, &t->units);
    quiven_vector_deinit(mem, &t->units);
    quiven_mem_free(mem, t);
}

int quiven_template_init(quiven_templates *t, const char *const *values, size_t count,
                         const quiven_env *env)
{
    for (size_t i = 0; i < count; i++) {
        const char *p = values[i];
        long number = 0;
        const char *text = nullptr;
        size_t len = 0;
        if (!read_int(&p, &number) || !read_word(&p, &text, &len))
            return template_invalid(env, "invalid template %s", values[i]);
        // For "35 'G'0x45" the bit is 0x8: it is set in the match masks of position 0 for 'G' and
        // position 1 for 0x45, then in the end mask of the latter, and the table's count becomes
        // at least 2.
        template_parse tp{t, template_bit(number)};
        const parse_result r = parse_text(tp, text, len);
        if (r == PARSE_TOO_LONG) {
            JLOG(env->log, JLOG_ERR, kFacility, "count of template %s symbols exceeds %d", values[i],
                 QUIVEN_TEMPLATE_POSITIONS);
            quiven_set_last_error(QUIVEN_ERR_TEMPLATE_INVALID);
            return QUIVEN_RC_FAIL;
        }
        if (r != PARSE_OK)
            return template_invalid(env, "parsing template %s error", values[i]);
        // A good parse has at least one symbol, so pos - 1 is valid. After a set this changes
        // nothing, as its members already carry the end mark.
        cell(tp, tp.pos - 1, tp.last).end |= tp.bit;
        int32_t &c = t->counts[tp.table];
        c = std::max(c, static_cast<int32_t>(tp.pos));
        if (tp.table != QUIVEN_TMPL_UNANCHORED && tp.pos > 1)
            JLOG(env->log, JLOG_WARN, kFacility,
                 "anchored template %s has more than one symbol and is never found", values[i]);
    }
    return QUIVEN_RC_OK;
}

// The order of the values matters: "lazy" and "glue" attach to the unit opened by the nearest
// "new" before them.
int quiven_template_regexp_init(const quiven_env *env, quiven_templates *t, const char *const *values,
                                size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (regexp_value_load(env, t, values[i]) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

void quiven_template_match(const quiven_templates *t, quiven_template_state *st, uint32_t *mask,
                           const uint8_t *bytes, size_t len, bool final)
{
    const size_t carried = st->carried;
    const size_t n = carried + len;
    // Presents the carried bytes and the piece as one sequence of n bytes, with the carried ones
    // first.
    auto at = [&](size_t i) { return i < carried ? st->carry[i] : bytes[i - carried]; };
    // Start positions below e are judged now. With 3 carried and 5 new bytes, n is 8 and e is 5:
    // starts 0 to 4 each have the three following bytes at hand, and 5 to 7 wait for the next
    // piece. Final data has nothing to wait for, so all n are judged.
    const size_t e = final ? n : (n > QUIVEN_TEMPLATE_CARRY ? n - QUIVEN_TEMPLATE_CARRY : 0);
    const quiven_template_table &un = t->tables[QUIVEN_TMPL_UNANCHORED];
    const size_t k = static_cast<size_t>(t->counts[QUIVEN_TMPL_UNANCHORED]);
    uint32_t found = 0;
    // The first non-blank start position of the entry and the last one of
    // this piece.
    bool have_first = false, have_last = false;
    size_t first = 0, last = 0;
    for (size_t i = 0; i < e && !st->first_seen; i++)
        if (!is_ws(at(i))) {
            st->first_seen = 1;
            first = i;
            have_first = true;
        }
    // Finds the last non-blank byte among the judged positions only; the bytes held back get their
    // turn when they are judged.
    for (size_t i = e; i-- > 0;)
        if (!is_ws(at(i))) {
            last = i;
            have_last = true;
            break;
        }
    // The unanchored templates from each start position; a byte that
    // begins none costs one lookup.  The carried bytes come first, then the
    // piece's bytes straight from the piece.
    auto from = [&](size_t i, uint8_t b) {
        // m holds the templates still alive at this start. For 'G''E' with bit 0x8, 'G' leaves m =
        // 8 without an end mark, then 'E' keeps m = 8 and its end mark puts 8 into found.
        uint32_t m = un.cells[0][b].match;
        if (m == 0)
            return;
        found |= m & un.cells[0][b].end;
        // Stops when no template is alive, when the data ends, or at k, the greatest symbol count
        // loaded.
        for (size_t j = i + 1; m != 0 && j < n && j - i < k; j++) {
            const quiven_template_cell &c = un.cells[j - i][at(j)];
            m &= c.match;
            found |= m & c.end;
        }
    };
    if (k != 0) {
        // In short data e can lie inside the carried bytes: 3 carried and 1 new byte give e = 1,
        // so only the first carried byte is a start.
        const size_t c = carried < e ? carried : e;
        for (size_t i = 0; i < c; i++)
            from(i, st->carry[i]);
        for (size_t i = c; i < e; i++)
            from(i, bytes[i - carried]);
    }
    *mask |= found;
    // have_first is set in just one call per entry, so the start-anchored templates are tested
    // once.
    if (have_first && t->counts[QUIVEN_TMPL_START] != 0) {
        const quiven_template_cell &c = t->tables[QUIVEN_TMPL_START].cells[0][at(first)];
        *mask |= c.match & c.end;
    }
    if (have_last) {
        const quiven_template_cell &c = t->tables[QUIVEN_TMPL_END].cells[0][at(last)];
        // Assigned, not OR-ed: a later non-blank byte replaces the earlier candidate. A piece of
        // blanks leaves the old result, so trailing whitespace does not disturb it.
        st->end_result = t->counts[QUIVEN_TMPL_END] != 0 ? c.match & c.end : 0;
    }
    if (final) {
        *mask |= st->end_result;
        st->carried = 0;
        st->final_seen = 1;
        return;
    }
    // Collected in a separate buffer because at() may still read st->carry, which the copy then
    // overwrites. At most QUIVEN_TEMPLATE_CARRY bytes remain by the choice of e.
    uint8_t keep[QUIVEN_TEMPLATE_CARRY];
    for (size_t i = e; i < n; i++)
        keep[i - e] = at(i);
    std::memcpy(st->carry, keep, n - e);
    st->carried = static_cast<uint32_t>(n - e);
}

int quiven_template_flow_handler(quiven_entry *entry, quiven_flow *flow, const quiven_buf_ptr *end)
{
    if (!(entry->type & QUIVEN_ET_TEMPLATES))
        return QUIVEN_RC_OK;
    const auto *t = static_cast<const quiven_templates *>(
        quiven_handle_module_data_get(flow->handle, quiven_module_template.index));
    if (t == nullptr)
        return QUIVEN_RC_OK;
    quiven_template_state *st = entry_state(entry, flow, t);
    if (st == nullptr)
        return QUIVEN_RC_FAIL;
    // Once the final piece was matched and the scanners were ended, further calls must not feed
    // them again.
    if (st->final_seen)
        return QUIVEN_RC_OK;
    JLOG(flow->env.log, JLOG_TRACE, kFacility, "entry");
    template_walk w{t, st, &entry->metrics.template_mask, data_final(entry) ? entry->data.total : UINT64_MAX,
                    false};
    quiven_buf_ptr_foreach(&entry->data, &entry->scan_pos, end, template_chunk, &w);
    return w.failed ? QUIVEN_RC_FAIL : QUIVEN_RC_OK;
}

int quiven_template_entry_finalize_handler(quiven_entry *entry, quiven_flow *flow)
{
    auto *st = static_cast<quiven_template_state *>(entry->metrics.template_state);
    const auto *t = static_cast<const quiven_templates *>(
        quiven_handle_module_data_get(flow->handle, quiven_module_template.index));
    // Data that was never marked final still ends here: the carried bytes
    // are start positions too, and the end-anchored result counts.
    if (st != nullptr && t != nullptr && !st->final_seen) {
        template_walk w{t, st, &entry->metrics.template_mask, 0, false};
        // With no new bytes and final set, the carried bytes are judged as the last starts and the
        // pending end-anchored result enters the mask.
        quiven_template_match(t, st, w.mask, nullptr, 0, true);
        if (st->scans != nullptr)
            units_run(&w, nullptr, 0, true);
    }
    state_free(flow->env.mem, &entry->metrics);
    return QUIVEN_RC_OK;
}

// Has to run before the first handler call, since entry_state takes a non-null template_state for
// an existing state.
void quiven_template_entry_init(const quiven_env *, quiven_metrics_entry *m)
{
    m->template_mask = 0;
    m->template_state = nullptr;
}

void quiven_template_entry_free(quiven_mem_handle *mem, quiven_metrics_entry *m)
{
    state_free(mem, m);
}
