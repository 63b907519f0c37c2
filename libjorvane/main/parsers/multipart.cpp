// The multipart parser (see multipart.h).
//
// One piece is read by a loop that hands the bytes at the current position
// to the step of the scan state; each step consumes some bytes (or none,
// when it only changes the state) and the loop goes on until the piece is
// used up.  The body step jumps from line feed to line feed, the header
// step from line end to line end; everything between is plain data or
// part of a line.
//
// Two things differ from a reader that only ever saw whole bodies, so that
// pieces never change the tree:
//   - a rejected candidate restarts the search at the byte that broke it,
//     whether that byte came in the same piece or a later one;
//   - a carriage return that ends the body of an unterminated last part
//     stays in its data (it is held back in case a delimiter follows, and
//     none does).

#include "main/parsers/multipart.h"
#include "main/parsers/parser_module.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/quiven_string.h"

namespace {

constexpr char kFacility[] = "parser.multipart";  // an array: JLOG takes its size
constexpr uint32_t kPartsCapacity = 8;
constexpr uint32_t kHeadersCapacity = 4;
constexpr uint32_t kParamsCapacity = 4;
constexpr char kCR[] = "\r";

struct mp_ctx {
    quiven_multipart_state *s;
    quiven_flow *flow;
    bool attack;  // an engine step answered ATTACK: the call answers it
    bool last;    // the data end with the end mark (not the finish operation)
    const quiven_buf_chain *data;  // the body's bytes
    bool final;                    // the current piece ends them
};

// OK and ATTACK go on (ATTACK remembered); anything else is a failure.
bool failed(mp_ctx *c, int r)
{
    if (r == QUIVEN_RC_ATTACK) {
        c->attack = true;
        return false;
    }
    return r != QUIVEN_RC_OK;
}

bool is_blank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

uint64_t boundary_len(const quiven_multipart_state *s)
{
    return s->delim_len - 5;
}

// The dash-boundary "--B" and the delimiter "\n--B" inside the delimiter
// buffer "\n--B--".
void pattern_dash(quiven_multipart_state *s)
{
    s->pattern = s->delim + 1;
    s->pattern_len = boundary_len(s) + 2;
    s->matched = 0;
    s->delim_flags = 0;
}

void pattern_delimiter(quiven_multipart_state *s)
{
    s->pattern = s->delim;
    s->pattern_len = boundary_len(s) + 3;
    s->matched = 0;
    s->delim_flags = 0;
}

// ---- data of the current part ------------------------------------------------

// Appends to the receiving entry (nothing when no part is open) and queues
// it.  flags: 0 refers to the bytes (they lie in the entry's chunks; they
// are copied all the same from a last buffer that later pieces may move),
// QUIVEN_ENTRY_BUF_COPY copies them.  A long run referred to starts a
// chunk of its own: gathered behind a few copied bytes it would be copied
// too, and a body whose pieces all end in a line break would be copied
// whole.
int data_add(mp_ctx *c, const char *p, size_t n, uint32_t flags)
{
    quiven_multipart_state *s = c->s;
    if (s->part == nullptr || n == 0)
        return QUIVEN_RC_OK;
    if (flags == 0)
        flags = quiven_parser_piece_flags(c->data, p, n, c->final);
    if (flags == 0 && n > QUIVEN_BUF_GATHER_TAIL)
        flags = QUIVEN_ENTRY_BUF_NEW;
    if (quiven_entry_buf_add(c->flow, s->part, p, n, flags) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return failed(c, quiven_flow_mark_pending_entry(c->flow, s->part)) ? QUIVEN_RC_FAIL
                                                                      : QUIVEN_RC_OK;
}

// ---- parts -------------------------------------------------------------------------

int queue_entry(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t)
{
    auto *c = static_cast<mp_ctx *>(user);
    return failed(c, quiven_flow_mark_pending_entry(c->flow, e)) ? QUIVEN_RC_FAIL : QUIVEN_RC_OK;
}

const quiven_entry_visitor kQueueVisitor{queue_entry, nullptr, nullptr, nullptr,
                                         nullptr,     0,       QUIVEN_VISIT_ENTER};

// The file content entry of a file part: a `file` subentry on the part
// entry with a stub store holding key 0 and its value.  Null on failure.
quiven_entry *file_entry_make(quiven_flow *flow, quiven_entry *part)
{
    quiven_subentry *file = quiven_subentry_alloc(&flow->env, QUIVEN_PT_FILE);
    if (file == nullptr)
        return nullptr;
    if (quiven_entry_subentry_add(flow, part, file) != QUIVEN_RC_OK) {
        quiven_subentry_free(flow, file);
        return nullptr;
    }
    return quiven_parser_single_child(file, flow, nullptr);
}

// Starts a part: its entry store under the part's name (or the number of
// keys so far), the part entry, the file content entry of a file part, and
// the headers read so far attached to the receiving entry and queued.
int part_begin(mp_ctx *c)
{
    quiven_multipart_state *s = c->s;
    quiven_flow *flow = c->flow;
    char num[16];
    quiven_store_key key;
    if (s->part_name.len > 0) {
        quiven_store_key_set_str(&key, s->part_name.data, s->part_name.len);
    } else {
        int n = std::snprintf(num, sizeof(num), "%u", s->parts->children->count(s->parts->children));
        quiven_store_key_set_str(&key, num, static_cast<uint64_t>(n));
    }
    quiven_entry_store *store = nullptr;
    int split = 0;
    if (quiven_subentry_entry_store_get_nested(s->parts, &key, &split, flow, &store,
                                               QUIVEN_ESG_SPLIT) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    quiven_entry *part = quiven_entry_store_value_add(flow, store);
    if (part == nullptr)
        return QUIVEN_RC_FAIL;
    s->part_store = store;
    quiven_entry *receiving = part;
    if (s->flags & QUIVEN_MP_FILE) {
        receiving = file_entry_make(flow, part);
        if (receiving == nullptr)
            return QUIVEN_RC_FAIL;
    }
    s->part = receiving;
    if (s->headers != nullptr) {
        quiven_subentry *h = s->headers;
        if (quiven_entry_subentry_add(flow, receiving, h) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;  // destroy frees what is still held
        s->headers = nullptr;
        if (quiven_subentry_traverse(h, &kQueueVisitor, c, &flow->env) == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// Ends the data of the open part (with the end mark when the body came
// with it, else by finishing the entries) and combines its store.
int part_close(mp_ctx *c)
{
    quiven_multipart_state *s = c->s;
    quiven_flow *flow = c->flow;
    quiven_entry *receiving = s->part;
    if (receiving == nullptr)
        return QUIVEN_RC_OK;
    s->part = nullptr;
    int r = c->last ? quiven_entry_buf_add_last(flow, receiving)
                    : quiven_entry_try_finalize(flow, receiving);
    if (r != QUIVEN_RC_OK || failed(c, quiven_flow_mark_pending_entry(flow, receiving)))
        return QUIVEN_RC_FAIL;
    if (s->flags & QUIVEN_MP_FILE) {
        quiven_entry *part = quiven_entry_parent_get(receiving);
        if (part == nullptr) {
            JLOG(flow->env.log, JLOG_ERR, kFacility, "Cannot get parent for file part");
            quiven_set_last_error(QUIVEN_ERR_INTERNAL);
            return QUIVEN_RC_FAIL;
        }
        r = c->last ? quiven_entry_buf_add_last(flow, part) : quiven_entry_try_finalize(flow, part);
        if (r != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return failed(c, quiven_entry_store_combine(s->part_store, flow, false, false))
               ? QUIVEN_RC_FAIL
               : QUIVEN_RC_OK;
}

// A new header block: no name, not a file, no Content-Disposition yet.
void header_block_begin(quiven_multipart_state *s, quiven_flow *flow)
{
    s->scan = QUIVEN_MP_HEADERS;
    quiven_xstr_deinit(flow->env.mem, &s->part_name);
    s->flags &= static_cast<uint8_t>(~(QUIVEN_MP_FILE | QUIVEN_MP_CD_COUNT));
    s->line_len = 0;
    s->line_flags = 0;
    s->matched = 0;
    s->delim_flags = 0;
}

// ---- Content-Disposition ---------------------------------------------------------

// The first `stop` byte of v[from, n) outside single or double quotes
// (inside quotes a backslash takes a following backslash or quote along),
// or n.
size_t unquoted_find(const char *v, size_t from, size_t n, char stop)
{
    char quote = 0;
    for (size_t i = from; i < n; i++) {
        char ch = v[i];
        if (quote != 0) {
            if (ch == '\\' && i + 1 < n && (v[i + 1] == '\\' || v[i + 1] == quote))
                i++;
            else if (ch == quote)
                quote = 0;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == stop) {
            return i;
        }
    }
    return n;
}

// A parameter value unescaped into out (room for n bytes): quoted values
// run to the matching quote with \\ and \<quote> unescaped, others to the
// first blank with \\ unescaped.  The output length.
size_t param_value(const char *v, size_t n, char *out)
{
    size_t i = 0;
    size_t o = 0;
    if (n > 0 && (v[0] == '"' || v[0] == '\'')) {
        char quote = v[0];
        for (i = 1; i < n && v[i] != quote; i++) {
            if (v[i] == '\\' && i + 1 < n && (v[i + 1] == '\\' || v[i + 1] == quote))
                i++;
            out[o++] = v[i];
        }
        return o;
    }
    for (; i < n && !is_blank(v[i]); i++) {
        if (v[i] == '\\' && i + 1 < n && v[i + 1] == '\\')
            i++;
        out[o++] = v[i];
    }
    return o;
}

bool equals(const char *p, size_t n, const char *text)
{
    return n == std::strlen(text) && std::memcmp(p, text, n) == 0;
}

// One parameter (or word) of a Content-Disposition value: its entry store
// in `content_disp` and, with "=", a value entry holding the unescaped
// value.  Also takes the part's name and file mark.
int cd_param(mp_ctx *c, quiven_subentry *cd, const char *seg, size_t n, uint32_t index, bool first)
{
    quiven_multipart_state *s = c->s;
    quiven_flow *flow = c->flow;
    quiven_env *env = &flow->env;
    size_t eq = unquoted_find(seg, 0, n, '=');
    bool has_value = eq < n;
    if (!has_value && index == 0 && equals(seg, n, "form-data"))
        return QUIVEN_RC_OK;
    quiven_store_key key;
    quiven_store_key_set_str(&key, seg, has_value ? eq : n);
    quiven_entry_store *store = nullptr;
    if (quiven_subentry_entry_store_get(cd, &key, flow, &store, QUIVEN_ESG_NO_QUEUE) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (!has_value)
        return QUIVEN_RC_OK;
    size_t v = eq + 1;
    while (v < n && is_blank(seg[v]))
        v++;
    quiven_mem_owned<char> out(env->mem, static_cast<char *>(quiven_mem_malloc(env, n - v + 1)));
    if (!out) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error");
        return QUIVEN_RC_FAIL;
    }
    size_t len = param_value(seg + v, n - v, out.get());
    const bool is_name = equals(seg, eq, "name");
    if (is_name && first) {
        quiven_xstr_deinit(env->mem, &s->part_name);
        if (len > 0 && quiven_xstr_init(env, &s->part_name, out.get(), len, QUIVEN_XSTR_COPY) != 0)
            return QUIVEN_RC_FAIL;
    } else if (equals(seg, eq, "filename")) {
        s->flags |= QUIVEN_MP_FILE;
    }
    quiven_entry *e = quiven_entry_store_value_add(flow, store);
    if (e == nullptr)
        return QUIVEN_RC_FAIL;
    if (len == 0)
        return quiven_entry_buf_add_last(flow, e);
    // The buffer is the entry's from here on, also when the call fails.
    return quiven_entry_buf_add(flow, e, out.release(), len,
                                QUIVEN_ENTRY_BUF_ADOPT | QUIVEN_ENTRY_BUF_LAST);
}

int content_disposition(mp_ctx *c, quiven_entry *value, const char *v, size_t n)
{
    quiven_multipart_state *s = c->s;
    quiven_flow *flow = c->flow;
    quiven_subentry *cd = quiven_subentry_alloc(&flow->env, QUIVEN_PT_CONTENT_DISP);
    if (cd == nullptr)
        return QUIVEN_RC_FAIL;
    if (quiven_subentry_store_get(&flow->env, cd, QUIVEN_STORE_HASHMAP, kParamsCapacity) == nullptr ||
        quiven_entry_subentry_add(flow, value, cd) != QUIVEN_RC_OK) {
        quiven_subentry_free(flow, cd);
        return QUIVEN_RC_FAIL;
    }
    uint32_t count = (s->flags & QUIVEN_MP_CD_COUNT) >> QUIVEN_MP_CD_SHIFT;
    if (count < 2)
        count++;
    s->flags = static_cast<uint8_t>((s->flags & ~QUIVEN_MP_CD_COUNT) | (count << QUIVEN_MP_CD_SHIFT));
    const bool first = count == 1;
    uint32_t index = 0;
    for (size_t pos = 0; pos <= n; index++) {
        size_t end = unquoted_find(v, pos, n, ';');
        size_t b = pos;
        while (b < end && is_blank(v[b]))
            b++;
        if (b < end && cd_param(c, cd, v + b, end - b, index, first) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        pos = end + 1;
    }
    return QUIVEN_RC_OK;
}

// ---- headers -------------------------------------------------------------------------

// A header line (not empty, final carriage return removed).  Malformed
// lines are ignored.
int header_line(mp_ctx *c, char *line, size_t n)
{
    quiven_multipart_state *s = c->s;
    quiven_flow *flow = c->flow;
    if (line[0] == ' ' || line[0] == '\t')
        return QUIVEN_RC_OK;  // folded lines are not joined
    auto *colon = static_cast<char *>(std::memchr(line, ':', n));
    if (colon == nullptr || colon == line)
        return QUIVEN_RC_OK;
    size_t name_len = static_cast<size_t>(colon - line);
    for (size_t i = 0; i < name_len; i++) {
        auto ch = static_cast<unsigned char>(line[i]);
        if (ch < '!' || ch > '~')
            return QUIVEN_RC_OK;
        if (ch >= 'a' && ch <= 'z')
            line[i] = static_cast<char>(ch - 'a' + 'A');
    }
    size_t v = name_len + 1;
    while (v < n && (line[v] == ' ' || line[v] == '\t'))
        v++;
    if (s->headers == nullptr) {
        quiven_subentry *h = quiven_subentry_alloc(&flow->env, QUIVEN_PT_HEADER);
        if (h == nullptr)
            return QUIVEN_RC_FAIL;
        if (quiven_subentry_store_get(&flow->env, h, QUIVEN_STORE_HASHMAP, kHeadersCapacity) ==
            nullptr) {
            quiven_subentry_free(flow, h);
            return QUIVEN_RC_FAIL;
        }
        s->headers = h;
    }
    quiven_store_key key;
    quiven_store_key_set_str(&key, line, name_len);
    quiven_entry_store *store = nullptr;
    int split = 0;
    if (quiven_subentry_entry_store_get_nested(s->headers, &key, &split, flow, &store,
                                               QUIVEN_ESG_SPLIT | QUIVEN_ESG_NO_QUEUE) !=
        QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    quiven_entry *e = quiven_entry_store_value_add(flow, store);
    if (e == nullptr)
        return QUIVEN_RC_FAIL;
    if (quiven_entry_buf_add(flow, e, line + v, n - v,
                             QUIVEN_ENTRY_BUF_COPY | (c->last ? QUIVEN_ENTRY_BUF_LAST : 0)) !=
            QUIVEN_RC_OK ||
        (!c->last && quiven_entry_finalize(flow, e) != QUIVEN_RC_OK))
        return QUIVEN_RC_FAIL;
    if (equals(line, name_len, "CONTENT-DISPOSITION"))
        return content_disposition(c, e, line + v, n - v);
    return QUIVEN_RC_OK;
}

enum boundary_line_kind { kNotBoundary, kBoundary, kClosing };

// "--B", then "--" or nothing, then only spaces and tabs.
boundary_line_kind boundary_line(const quiven_multipart_state *s, const char *line, size_t n)
{
    const char *dash = s->delim + 1;
    size_t dl = boundary_len(s) + 2;
    if (n < dl || std::memcmp(line, dash, dl) != 0)
        return kNotBoundary;
    size_t i = dl;
    boundary_line_kind kind = kBoundary;
    if (i + 2 <= n && line[i] == '-' && line[i + 1] == '-') {
        kind = kClosing;
        i += 2;
    }
    for (; i < n; i++)
        if (line[i] != ' ' && line[i] != '\t')
            return kNotBoundary;
    return kind;
}

// A whole header line is in the line buffer (its line feed was taken, or
// the data ended): an empty line ends the header block, a boundary line
// starts and closes a part, anything else is a header.
int header_line_end(mp_ctx *c)
{
    quiven_multipart_state *s = c->s;
    size_t n = s->line_len;
    if (!(s->line_flags & QUIVEN_MP_L_TRUNCATED) && n > 0 && s->line[n - 1] == '\r')
        n--;
    s->line_len = 0;
    s->line_flags = 0;
    if (n == 0) {
        s->flags |= QUIVEN_MP_HEADERS_ENDED;
        s->scan = QUIVEN_MP_DELIMITER;
        pattern_dash(s);
        return part_begin(c);
    }
    boundary_line_kind kind = boundary_line(s, s->line, n);
    if (kind == kNotBoundary)
        return header_line(c, s->line, n);
    if (part_begin(c) != QUIVEN_RC_OK || part_close(c) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (kind == kClosing)
        s->scan = QUIVEN_MP_EPILOGUE;
    else
        header_block_begin(s, c->flow);
    return QUIVEN_RC_OK;
}

// HEADERS: bytes up to the next line feed go into the line buffer; what
// does not fit is dropped and the line marked truncated.
int headers_step(mp_ctx *c, const char *b, size_t len, size_t *i)
{
    quiven_multipart_state *s = c->s;
    auto *lf = static_cast<const char *>(std::memchr(b + *i, '\n', len - *i));
    size_t stop = lf != nullptr ? static_cast<size_t>(lf - b) : len;
    size_t n = stop - *i;
    size_t room = s->line_cap - s->line_len;
    size_t k = n < room ? n : room;
    if (k > 0)
        std::memcpy(s->line + s->line_len, b + *i, k);
    s->line_len += k;
    if (k < n)
        s->line_flags |= QUIVEN_MP_L_TRUNCATED;
    if (lf == nullptr) {
        *i = len;
        return QUIVEN_RC_OK;
    }
    *i = stop + 1;
    return header_line_end(c);
}

// ---- delimiters ------------------------------------------------------------------------

// The candidate was not a delimiter: after the first header block its
// bytes (the carriage return before it, the matched pattern, the padding
// after it) become data of the open part; the search starts again at the
// byte that broke the candidate.
int mismatch(mp_ctx *c)
{
    quiven_multipart_state *s = c->s;
    if (s->flags & QUIVEN_MP_HEADERS_ENDED) {
        if (((s->delim_flags & QUIVEN_MP_D_CR_BEFORE) &&
             data_add(c, kCR, 1, QUIVEN_ENTRY_BUF_COPY) != QUIVEN_RC_OK) ||
            data_add(c, s->pattern, s->matched, QUIVEN_ENTRY_BUF_COPY) != QUIVEN_RC_OK ||
            data_add(c, s->line, s->line_len, QUIVEN_ENTRY_BUF_COPY) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    s->scan = QUIVEN_MP_BODY;
    pattern_delimiter(s);
    s->line_len = 0;
    return QUIVEN_RC_OK;
}

// The delimiter line ended with its line feed.
int delimiter_line_end(mp_ctx *c)
{
    quiven_multipart_state *s = c->s;
    if (part_close(c) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (s->delim_flags & QUIVEN_MP_D_CLOSING) {
        s->scan = QUIVEN_MP_EPILOGUE;
        s->line_len = 0;
    } else {
        header_block_begin(s, c->flow);
    }
    return QUIVEN_RC_OK;
}

// The whole pattern matched: one byte after the boundary decides.
int after_boundary(mp_ctx *c, char ch, size_t *i)
{
    quiven_multipart_state *s = c->s;
    if (s->delim_flags & QUIVEN_MP_D_CR_AFTER) {
        if (ch == '\n') {
            ++*i;
            return delimiter_line_end(c);
        }
        if (!(s->delim_flags & QUIVEN_MP_D_NUL))
            return mismatch(c);
        s->delim_flags &= static_cast<uint8_t>(~QUIVEN_MP_D_CR_AFTER);
    }
    if (!(s->delim_flags & QUIVEN_MP_D_CLOSING) && s->line_len == 0 && ch == '-') {
        s->delim_flags |= QUIVEN_MP_D_CLOSING;
        s->pattern_len += 2;  // the byte is compared as the first closing hyphen
        return QUIVEN_RC_OK;
    }
    if (ch == '\n') {
        ++*i;
        return delimiter_line_end(c);
    }
    bool padding = ch == ' ' || ch == '\t' || ch == '\r' || ch == '\0' ||
                   (s->delim_flags & QUIVEN_MP_D_NUL);
    if (!padding || s->line_len == s->line_cap)
        return mismatch(c);
    if (ch == '\r')
        s->delim_flags |= QUIVEN_MP_D_CR_AFTER;
    else if (ch == '\0')
        s->delim_flags |= QUIVEN_MP_D_NUL;
    s->line[s->line_len++] = ch;
    ++*i;
    return QUIVEN_RC_OK;
}

// Part of the pattern matched (or, in DELIMITER, the pattern must start
// here): compare the next bytes.
int pattern_step(mp_ctx *c, const char *b, size_t len, size_t *i)
{
    quiven_multipart_state *s = c->s;
    while (*i < len && s->matched < s->pattern_len) {
        if (b[*i] != s->pattern[s->matched])
            return mismatch(c);
        s->matched++;
        ++*i;
    }
    return QUIVEN_RC_OK;
}

// BODY with nothing matched: data up to the next line feed that starts a
// candidate; a carriage return right before it belongs to the candidate.
// A line feed whose candidate breaks inside this piece stays in the data
// run, so the part refers to the entry's bytes in one stretch; the search
// goes on at the byte that broke the candidate, as a byte-wise reader's
// would.  A candidate that reaches the end of the piece or the end of the
// pattern is left to the pattern and boundary steps.
int body_step(mp_ctx *c, const char *b, size_t len, size_t *i)
{
    quiven_multipart_state *s = c->s;
    if (s->delim_flags & QUIVEN_MP_D_HELD_CR) {
        s->delim_flags &= static_cast<uint8_t>(~QUIVEN_MP_D_HELD_CR);
        if (b[*i] == '\n') {
            s->delim_flags |= QUIVEN_MP_D_CR_BEFORE;
            s->matched = 1;
            ++*i;
            return QUIVEN_RC_OK;
        }
        if (data_add(c, kCR, 1, QUIVEN_ENTRY_BUF_COPY) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    const size_t run = *i;  // the data run starts here
    size_t from = *i;       // the byte-wise reader looks at bytes from here
    for (;;) {
        auto *lf = static_cast<const char *>(std::memchr(b + from, '\n', len - from));
        if (lf == nullptr) {
            bool cr = len > from && b[len - 1] == '\r';
            if (data_add(c, b + run, len - run - (cr ? 1 : 0), 0) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            if (cr)
                s->delim_flags |= QUIVEN_MP_D_HELD_CR;
            *i = len;
            return QUIVEN_RC_OK;
        }
        size_t q = static_cast<size_t>(lf - b);
        size_t k = std::min<size_t>(len - q, s->pattern_len);
        size_t m = 1;
        while (m < k && b[q + m] == s->pattern[m])
            m++;
        if (m < k) {
            from = q + m;  // broken inside the piece: all of it is data
            continue;
        }
        bool cr = q > from && b[q - 1] == '\r';
        if (data_add(c, b + run, q - run - (cr ? 1 : 0), 0) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        if (cr)
            s->delim_flags |= QUIVEN_MP_D_CR_BEFORE;
        s->matched = m;
        *i = q + m;
        return QUIVEN_RC_OK;
    }
}

// ---- pieces and completion -------------------------------------------------------

// The end of the body: what is still open is decided as if the data had
// gone on with nothing.
int complete(mp_ctx *c)
{
    quiven_multipart_state *s = c->s;
    switch (s->scan) {
    case QUIVEN_MP_HEADERS: {
        uint32_t before = s->scan;
        if (s->line_len > 0 && header_line_end(c) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        // An empty line or a closing boundary line ends the body here; any
        // other line leaves a part to start with the headers read.
        if (s->scan == before && s->part == nullptr && part_begin(c) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        break;
    }
    case QUIVEN_MP_EPILOGUE:
        break;
    default:
        if (s->matched == 0) {
            if ((s->delim_flags & QUIVEN_MP_D_HELD_CR) &&
                data_add(c, kCR, 1, QUIVEN_ENTRY_BUF_COPY) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            s->delim_flags = 0;
        } else if (s->matched == s->pattern_len && !(s->delim_flags & QUIVEN_MP_D_CR_AFTER)) {
            // A delimiter without its line feed: a non-closing one starts
            // one more, empty part.
            if (delimiter_line_end(c) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            if (s->scan == QUIVEN_MP_HEADERS && part_begin(c) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
        } else if (mismatch(c) != QUIVEN_RC_OK) {
            return QUIVEN_RC_FAIL;
        }
        break;
    }
    if (part_close(c) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    s->scan = QUIVEN_MP_EPILOGUE;  // the body is complete
    if (failed(c, quiven_entry_store_combined_close(s->parts->children, c->flow, c->last)))
        return QUIVEN_RC_FAIL;
    if (!c->attack && s->parts->children->count(s->parts->children) == 0)
        return QUIVEN_RC_ABSENT;  // the body held no part
    return QUIVEN_RC_OK;
}

int chunk_step(void *user, const char *b, size_t len, bool final)
{
    auto *c = static_cast<mp_ctx *>(user);
    quiven_multipart_state *s = c->s;
    c->final = final;
    size_t i = 0;
    while (i < len) {
        int r = QUIVEN_RC_OK;
        switch (s->scan) {
        case QUIVEN_MP_EPILOGUE:
            i = len;
            break;
        case QUIVEN_MP_HEADERS:
            r = headers_step(c, b, len, &i);
            break;
        default:
            if (s->matched == s->pattern_len)
                r = after_boundary(c, b[i], &i);
            else if (s->matched > 0 || s->scan == QUIVEN_MP_DELIMITER)
                r = pattern_step(c, b, len, &i);
            else
                r = body_step(c, b, len, &i);
            break;
        }
        if (r != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    if (final) {
        int r = complete(c);
        if (r != QUIVEN_RC_OK)
            return r;
    }
    return c->attack ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
}

// The first parse call: the delimiter buffer and the parts' store.
int entry_init(quiven_multipart_state *s, quiven_subentry *sub, quiven_flow *flow)
{
    quiven_env *env = &flow->env;
    const quiven_xstr &b = s->args.boundary;
    if (b.len > QUIVEN_MULTIPART_BOUNDARY_MAX)
        return QUIVEN_RC_ABSENT;
    s->delim_len = b.len + 5;
    s->delim = static_cast<char *>(quiven_mem_malloc(env, s->delim_len));
    if (s->delim == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for multipart boundary buffer");
        return QUIVEN_RC_FAIL;
    }
    std::memcpy(s->delim, "\n--", 3);
    if (b.len > 0)
        std::memcpy(s->delim + 3, b.data, b.len);
    std::memcpy(s->delim + 3 + b.len, "--", 2);
    s->scan = QUIVEN_MP_DELIMITER;
    pattern_dash(s);
    s->line_len = 0;
    if (quiven_subentry_store_get(env, sub, QUIVEN_STORE_HASHMAP, kPartsCapacity) == nullptr)
        return QUIVEN_RC_FAIL;
    s->parts = sub;
    s->flow = flow;
    return QUIVEN_RC_OK;
}

}  // namespace

// ---- arguments -------------------------------------------------------------------

void *quiven_parser_multipart_args_create(const quiven_env *env)
{
    auto *a = static_cast<quiven_multipart_args *>(
        quiven_parser_args_alloc(env, sizeof(quiven_multipart_args), kFacility));
    if (a == nullptr)
        return nullptr;
    a->boundary = quiven_xstr{};
    a->flags = QUIVEN_MULTIPART_ARGS_OWNED;
    return a;
}

void *quiven_parser_multipart_arg_clone(const quiven_env *env, const void *args, uint32_t)
{
    const auto *src = static_cast<const quiven_multipart_args *>(args);
    auto *a = static_cast<quiven_multipart_args *>(quiven_parser_multipart_args_create(env));
    if (a == nullptr)
        return nullptr;
    a->common = src->common;
    a->common.flags &= ~QUIVEN_PARSER_ARGS_SHARED;
    if (src->boundary.len > 0 && quiven_xstr_init(env, &a->boundary, src->boundary.data,
                                                  src->boundary.len, QUIVEN_XSTR_COPY) != 0) {
        quiven_parser_multipart_arg_destroy(env, a);
        return nullptr;
    }
    return a;
}

void quiven_parser_multipart_arg_destroy(const quiven_env *env, void *args)
{
    auto *a = static_cast<quiven_multipart_args *>(args);
    if (a == nullptr)
        return;
    quiven_parser_common_arg_deinit(env, a);
    quiven_xstr_deinit(env->mem, &a->boundary);
    if (a->flags & QUIVEN_MULTIPART_ARGS_OWNED)
        quiven_mem_free(env->mem, a);
}

int64_t quiven_parser_multipart_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *)
{
    JLOG(quiven_parser_loader_log(loader), JLOG_ERR, kFacility,
         "multipart parser does not yet support arg_shm_alloc()");
    quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
    return -1;
}

int quiven_parser_multipart_arg_apply(const quiven_env *env, void *, void *, void **, void *)
{
    JLOG(env->log, JLOG_ERR, kFacility, "multipart parser does not yet support arg_apply()");
    quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
    return QUIVEN_RC_FAIL;
}

// ---- the instance ------------------------------------------------------------------

void *quiven_parser_multipart_create(const quiven_env *env, void *args, void *)
{
    if (args == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "argument is required");
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return nullptr;
    }
    const auto *a = static_cast<const quiven_multipart_args *>(args);
    quiven_mem_owned<quiven_multipart_state> s(
        env->mem, static_cast<quiven_multipart_state *>(quiven_mem_calloc(env, 1, sizeof(quiven_multipart_state))));
    if (!s) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error");
        return nullptr;
    }
    if (quiven_parser_common_init(env, s.get()) != QUIVEN_RC_OK)
        return nullptr;
    s->line = static_cast<char *>(quiven_mem_malloc(env, QUIVEN_MULTIPART_LINE_CAP));
    if (s->line == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for multipart internal buffer");
        return nullptr;
    }
    s->line_cap = QUIVEN_MULTIPART_LINE_CAP;
    s->args.common = a->common;
    s->args.common.flags &= ~QUIVEN_PARSER_ARGS_SHARED;
    if (a->boundary.len > 0 && quiven_xstr_init(env, &s->args.boundary, a->boundary.data,
                                                a->boundary.len, QUIVEN_XSTR_COPY) != 0) {
        quiven_mem_free(env->mem, s->line);
        return nullptr;
    }
    s->flags = QUIVEN_MP_OWNED;
    return s.release();
}

void quiven_parser_multipart_destroy(const quiven_env *env, void *instance)
{
    auto *s = static_cast<quiven_multipart_state *>(instance);
    if (s == nullptr)
        return;
    quiven_parser_common_deinit(env, s);
    quiven_parser_common_arg_deinit(env, &s->args);
    quiven_xstr_deinit(env->mem, &s->args.boundary);
    quiven_xstr_deinit(env->mem, &s->part_name);
    quiven_mem_free(env->mem, s->line);
    quiven_mem_free(env->mem, s->delim);
    if (s->headers != nullptr && s->flow != nullptr)
        quiven_subentry_free(s->flow, s->headers);
    if (s->flags & QUIVEN_MP_OWNED)
        quiven_mem_free(env->mem, s);
}

int quiven_parser_multipart_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *s = static_cast<quiven_multipart_state *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, kFacility, "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    if (s->parts == nullptr) {
        int r = entry_init(s, sub, flow);
        if (r != QUIVEN_RC_OK)
            return r;
    }
    mp_ctx c{s, flow, false, true, &sub->entry->data, false};
    return quiven_parser_walk(sub, &start, end, chunk_step, &c);
}

int quiven_parser_multipart_finish(quiven_subentry *sub, quiven_flow *flow)
{
    auto *s = static_cast<quiven_multipart_state *>(sub->slot->instance);
    if (s == nullptr || s->parts == nullptr)
        return QUIVEN_RC_OK;
    mp_ctx c{s, flow, false, false, &sub->entry->data, true};
    int r = complete(&c);
    if (r == QUIVEN_RC_ABSENT || r == QUIVEN_RC_FAIL)
        return r;
    return c.attack ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
}

const quiven_parser_ops quiven_parser_multipart_ops = {
    .name_len = 9,
    .name = "multipart",
    .flags = 0,
    .parse = quiven_parser_multipart_parse,
    .alloc = quiven_parser_multipart_create,
    .destroy = quiven_parser_multipart_destroy,
    .ctx_alloc = nullptr,
    .arg_alloc = quiven_parser_multipart_args_create,
    .arg_shm_alloc = quiven_parser_multipart_arg_shm_alloc,
    .arg_apply = quiven_parser_multipart_arg_apply,
    .arg_clone = quiven_parser_multipart_arg_clone,
    .arg_destroy = quiven_parser_multipart_arg_destroy,
    .ctx_free = nullptr,
    .finish = quiven_parser_multipart_finish,
};

// ---- the request body --------------------------------------------------------------

int quiven_http_body_multipart_attach(quiven_http_req *req, quiven_entry *body,
                                      const char *boundary, size_t len)
{
    quiven_flow *flow = req->flow;
    quiven_env *env = &flow->env;
    const quiven_parser_ops *ops = quiven_parser_ops_get(flow->handle, QUIVEN_PT_MULTIPART);
    if (ops == nullptr)
        return QUIVEN_RC_ABSENT;  // the module is not selected
    auto *args = static_cast<quiven_multipart_args *>(ops->arg_alloc(env));
    if (args == nullptr)
        return QUIVEN_RC_FAIL;
    if (len > 0 && quiven_xstr_init(env, &args->boundary, boundary, len, QUIVEN_XSTR_COPY) != 0) {
        ops->arg_destroy(env, args);
        return QUIVEN_RC_FAIL;
    }
    quiven_subentry *sub = quiven_parser_subentry_alloc(flow, QUIVEN_PT_MULTIPART, QUIVEN_SUB_PREPARED);
    if (sub == nullptr) {
        ops->arg_destroy(env, args);
        return QUIVEN_RC_FAIL;
    }
    sub->slot->args = &args->common;
    if (quiven_entry_subentry_add(flow, body, sub) != QUIVEN_RC_OK) {
        quiven_subentry_free(flow, sub);  // frees the arguments with it
        return QUIVEN_RC_FAIL;
    }
    quiven_subentry *urlenc = quiven_entry_subentry_get(body, QUIVEN_PT_URLENC);
    if (urlenc != nullptr && quiven_subentry_close(flow, urlenc, 0) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

namespace {
int multipart_module_init(quiven_handle *handle, quiven_shm_loader *, jlog *log)
{
    return quiven_handle_parser_add(handle, QUIVEN_PT_MULTIPART, &quiven_parser_multipart_ops, log);
}
}  // namespace

quiven_module quiven_module_multipart = {
    .index = 0, .name_len = 9, .name = "multipart", .flags = 1,
    .init = multipart_module_init, .free = nullptr, .flow_free = nullptr, .entry_free = nullptr,
    .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr, .after_load = nullptr,
};
