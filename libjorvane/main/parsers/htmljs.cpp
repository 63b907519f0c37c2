// The HTML/JavaScript unescaping parser (see htmljs.h).
//
// layer_feed runs one layer over some bytes: each state step consumes
// bytes or only changes the state, and a byte "handled again" is simply
// not consumed.  Bytes a layer has gathered and must read again (the rest
// of a name buffer, the "\u" of a broken unit after a high surrogate) are
// copied out and fed to the same layer before the input goes on.  What a
// layer writes goes through emit: layer 1 writes plain text straight to
// the child while both layers are idle, anything else through layer 2;
// layer 2 writes to the child.
//
// Where this reader differs from the escape rules as first written, so
// that it never loses input and never depends on where pieces fell:
//   - after a high surrogate, a byte other than the '\' and 'u' of the next
//     unit (a hex digit too) writes the surrogate alone and is read as text;
//   - a unit broken after a high surrogate hands its "\u" and its digits
//     back to the layer, so none of them is lost;
//   - a name buffer whose first byte is not a letter is decided at once
//     (no name of the table starts so), which is what the matcher answers
//     for it after 32 bytes, without waiting for them.

#include "main/parsers/htmljs.h"

#include <msgpuck.h>

#include <algorithm>
#include <cstring>

#include "misc/quiven_utils.h"
#include "tsdb/ts_loader.h"

namespace {

// Undoes HTML character references, JavaScript escapes and percent or plus encoding in two chained
// layers, and collects the result in one child entry. quiven_htmljs_parse makes the child on its
// first call and walks the input through chunk_step, which feeds layers[0]; emit carries the
// output on to layers[1] or to the child. Open escapes are kept in the layer state, so they may
// span pieces. The final piece closes both layers and decides whether the child counts. The
// remaining functions read the ruleset arguments, apply them to a running instance, and manage
// instance and context, which the layers point into.
constexpr char kFacility[] = "parser.htmljs";  // an array: JLOG takes its size
// Both callers of the matcher give it at least this many readable bytes: name_step checks the rest
// of the input, name_decide pads its buffer with zeros.
constexpr uint32_t kNameLen = HTMLJS_CHARREF_MAX_LEN;
constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kCodePointEnd = 0x110000;
constexpr uint32_t kByteEnd = 256;
constexpr uint32_t kDefaultPlus = 1;
constexpr uint32_t kDefaultDecode = 1;
constexpr uint8_t kDefaultSwitches = QUIVEN_HTMLJS_HTML | QUIVEN_HTMLJS_JS;
// The child's type-word bit that the ruleset nodes' back-propagation passes
// over.
constexpr uint32_t kChildPassedOver = QUIVEN_ET_SPARE_PART;

// Parsers whose presence on the entry makes htmljs withdraw, in the order
// they are looked for.
constexpr uint32_t kStructural[] = {QUIVEN_PT_JSON_DOC, QUIVEN_PT_XML,     QUIVEN_PT_VIEWSTATE,
                                    QUIVEN_PT_GZIP,     QUIVEN_PT_ZLIB,    QUIVEN_PT_DEFLATE,
                                    QUIVEN_PT_BROTLI};

// S_TEXT must stay 0, because the instance is allocated zeroed and its layers start in that state
// without being set. S_PERCENT has no case of its own in layer_feed and layer_end: it takes the
// default branch, so a new state needs an explicit case in both.
enum layer_state : uint32_t {
    S_TEXT = 0,
    S_AMP = 1,
    S_NAME = 2,
    S_HASH = 3,
    S_DEC = 4,
    S_HEX = 5,
    S_BSL = 6,
    S_X = 7,
    S_OCT = 8,
    S_U = 9,
    S_U4 = 10,
    S_HIGH = 11,
    S_UBRACE = 12,
    S_PERCENT = 13,
};

// Passed down through one parse call. The attack flag gathers what queueing the child reported, so
// that the steps in between need to return only OK or a failure.
struct hj_ctx {
    quiven_htmljs *h;
    quiven_flow *flow;
    bool attack;
};

int layer_feed(hj_ctx *c, uint32_t li, const char *p, size_t n, bool borrowed);

// An ATTACK is not a failure: it is noted in the context and decoding goes on, so the rest of the
// piece still reaches the child.
bool failed(hj_ctx *c, int r)
{
    if (r == QUIVEN_RC_ATTACK) {
        c->attack = true;
        return false;
    }
    return r != QUIVEN_RC_OK;
}

int hex_value(uint8_t ch)
{
    return quiven_utils_is_hex(ch) ? int(quiven_utils_hex_value(ch)) : -1;
}

// text_step skips over everything else in one run, so each byte that can start an escape must be
// listed here. When its switch is off, such a byte still ends the run and is then written as text.
bool is_special(uint8_t ch)
{
    return ch == '%' || ch == '&' || ch == '+' || ch == '\\';
}

bool is_letter(uint8_t ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

bool is_surrogate_high(uint32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

bool is_surrogate_low(uint32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

// UTF-8 of a code point below 0x110000 (surrogates encoded as they are).
size_t utf8_encode(uint32_t cp, char *o)
{
    if (cp < 0x80) {
        o[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        o[0] = char(0xC0 | (cp >> 6));
        o[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    // Example: U+20AC gives E2 from the top 4 bits, 82 from the middle 6 and AC from the low 6.
    // The caller's buffer needs room for four bytes, the longest form.
    if (cp < 0x10000) {
        o[0] = char(0xE0 | (cp >> 12));
        o[1] = char(0x80 | ((cp >> 6) & 0x3F));
        o[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = char(0xF0 | (cp >> 18));
    o[1] = char(0x80 | ((cp >> 12) & 0x3F));
    o[2] = char(0x80 | ((cp >> 6) & 0x3F));
    o[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

// ---- output ------------------------------------------------------------------------

int child_add(hj_ctx *c, const char *p, size_t n, bool borrowed)
{
    // Callers may pass an empty result, such as a percent flush that had nothing pending; it
    // neither touches the child nor queues it.
    if (n == 0)
        return QUIVEN_RC_OK;
    // Bytes that are not borrowed lie in local arrays or layer buffers that are soon gone or
    // overwritten, so the child must take a copy.
    if (quiven_entry_buf_add(c->flow, c->h->child, p, n, borrowed ? 0 : QUIVEN_ENTRY_BUF_COPY) !=
        QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return failed(c, quiven_flow_mark_pending_entry(c->flow, c->h->child)) ? QUIVEN_RC_FAIL
                                                                          : QUIVEN_RC_OK;
}

// What layer li writes.  borrowed: the bytes lie in the entry's own data,
// where they stay.
int emit(hj_ctx *c, uint32_t li, const char *p, size_t n, bool decoded, bool borrowed)
{
    quiven_htmljs *h = c->h;
    // Never cleared by the parsing steps, so at the final piece it tells whether either layer
    // decoded something in any piece.
    if (decoded)
        h->decoded = 1;
    // Decoded output of layers[0] always passes through layers[1], which is how double escaping is
    // undone: a '&' that came from a reference can open a new one there. Undecoded bytes skip
    // layers[1] only while neither layer is inside an escape; otherwise they might belong to the
    // one layers[1] has open.
    if (li == 1 ||
        (!decoded && h->layers[0].state == S_TEXT && h->layers[1].state == S_TEXT))
        return child_add(c, p, n, borrowed);
    return layer_feed(c, 1, p, n, borrowed);
}

// For text that looked like an escape but was none: it goes out as it was and does not count as
// decoded.
int emit_text(hj_ctx *c, uint32_t li, const char *text)
{
    return emit(c, li, text, std::strlen(text), false, false);
}

int emit_cp(hj_ctx *c, uint32_t li, uint32_t cp)
{
    char o[4];
    return emit(c, li, o, utf8_encode(cp, o), true, false);
}

// ---- named references ------------------------------------------------------------------

int emit_ref(hj_ctx *c, uint32_t li, const htmljs_charref *ref)
{
    // Room for two code points of up to four bytes each; a reference never writes more than two.
    char o[8];
    size_t n = utf8_encode(ref->codepoints[0], o);
    if (ref->count > 1)
        n += utf8_encode(ref->codepoints[1], o + n);
    return emit(c, li, o, n, true, false);
}

// The name buffer holds 32 bytes, or the data ended: ask the matcher over
// the buffer padded with zeros, write the match or '&', and read the bytes
// after the matched name again.
int name_decide(hj_ctx *c, uint32_t li)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    char text[kNameLen] = {};
    std::memcpy(text, L->work, L->nwork);
    const htmljs_charref *ref = htmljs_charref_lookup(text);
    // If the match covers 3 of 5 gathered bytes, 2 are read again; without a match all 5 are,
    // after the '&'.
    size_t used = ref != nullptr ? ref->len : 0;
    // Copied out because reading these bytes again can start another name, which gathers into the
    // same work buffer.
    char rest[kNameLen];
    size_t nrest = L->nwork - used;
    std::memcpy(rest, L->work + used, nrest);
    L->nwork = 0;
    // The state must be S_TEXT before emit is called. Were it still S_NAME, an unmatched '&' would
    // be sent through layers[1] and taken there for the start of a reference.
    L->state = S_TEXT;
    int r = ref != nullptr ? emit_ref(c, li, ref) : emit_text(c, li, "&");
    if (r != QUIVEN_RC_OK)
        return r;
    return layer_feed(c, li, rest, nrest, false);
}

int name_step(hj_ctx *c, uint32_t li, const char *p, size_t n, size_t *i)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    if (L->nwork == 0) {
        // The byte is not consumed, so in "&&" the second '&' is read as text again and can open a
        // reference of its own.
        if (!is_letter(uint8_t(p[*i]))) {
            L->state = S_TEXT;
            return emit_text(c, li, "&");
        }
        // With the whole window in view the matcher reads the input directly and nothing is
        // gathered. This holds only at the start of a name; once bytes are in the buffer, the rest
        // must join them there.
        if (n - *i >= kNameLen) {
            const htmljs_charref *ref = htmljs_charref_lookup(p + *i);
            L->state = S_TEXT;
            if (ref == nullptr)
                return emit_text(c, li, "&");
            *i += ref->len;
            return emit_ref(c, li, ref);
        }
    }
    // Fills the buffer to 32 bytes at most: with 10 gathered and 50 at hand, 22 are taken and the
    // name is decided. With only 5 at hand it waits at 15 for the next piece or for layer_end.
    size_t k = std::min<size_t>(kNameLen - L->nwork, n - *i);
    std::memcpy(L->work + L->nwork, p + *i, k);
    L->nwork += uint32_t(k);
    *i += k;
    return L->nwork == kNameLen ? name_decide(c, li) : QUIVEN_RC_OK;
}

// ---- numeric references --------------------------------------------------------------

int number_end(hj_ctx *c, uint32_t li)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    // Read before the state is reset, because the state is the only record of which base was in
    // use.
    bool hex = L->state == S_HEX;
    L->state = S_TEXT;
    // No digit came: for "&#xg" the "&#x" is written back and the 'g', which was not consumed, is
    // read as text.
    if (!L->digits)
        return emit_text(c, li, hex ? "&#x" : "&#");
    // Zero and values past the Unicode range become U+FFFD. "&#65;" gives 'A' and "&#0;" gives
    // U+FFFD, while a surrogate value is encoded as it stands.
    return emit_cp(c, li, L->value == 0 || L->invalid ? kReplacement : L->value);
}

int number_step(hj_ctx *c, uint32_t li, const char *p, size_t n, size_t *i)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    const uint32_t base = L->state == S_HEX ? 16 : 10;
    for (; *i < n; ++*i) {
        auto ch = uint8_t(p[*i]);
        int d = base == 16 ? hex_value(ch) : (ch >= '0' && ch <= '9' ? ch - '0' : -1);
        if (d < 0)
            break;
        L->digits = 1;
        uint64_t v = uint64_t(L->value) * base + uint64_t(d);
        // Once the value leaves the range it stops growing, so a digit string of any length cannot
        // overflow it. "&#1114112;" reaches 0x110000 with its last digit and ends as U+FFFD.
        if (v >= kCodePointEnd)
            L->invalid = 1;  // the value is kept
        else if (!L->invalid)
            L->value = uint32_t(v);
    }
    if (*i == n)
        return QUIVEN_RC_OK;  // more digits may come
    // The semicolon is optional and is swallowed when present: "&#65b" gives 'A' and then 'b' as
    // text.
    if (p[*i] == ';')
        ++*i;
    return number_end(c, li);
}

// ---- JavaScript escapes ---------------------------------------------------------------

int after_backslash(hj_ctx *c, uint32_t li, const char *p, size_t *i)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    char ch = p[*i];
    L->value = 0;
    L->digits = 0;
    L->invalid = 0;
    // The digit is left in place, so octal_step reads it as its first one and an octal escape
    // always has at least one digit.
    if (ch >= '0' && ch <= '7') {
        L->state = S_OCT;
        return QUIVEN_RC_OK;
    }
    ++*i;
    switch (ch) {
    case 'u': L->state = S_U; return QUIVEN_RC_OK;
    case 'x': L->state = S_X; return QUIVEN_RC_OK;
    case 'b': ch = '\b'; break;
    case 'f': ch = '\f'; break;
    case 'n': ch = '\n'; break;
    case 'r': ch = '\r'; break;
    case 't': ch = '\t'; break;
    case 'v': ch = '\v'; break;
    default: break;  // the byte itself, without the backslash
    }
    L->state = S_TEXT;
    // Dropping the backslash counts as decoding even where the byte stays the same, as in "\q",
    // which becomes 'q'.
    return emit(c, li, &ch, 1, true, false);
}

int hex_byte_step(hj_ctx *c, uint32_t li, const char *p, size_t *i)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    int d = hex_value(uint8_t(p[*i]));
    if (d < 0) {
        // The first digit was kept as written, so the broken escape goes back unchanged: "\x4g"
        // writes "\x4" and then reads the 'g' as text. With no digit the third byte is not used.
        char text[3] = {'\\', 'x', L->work[0]};
        L->state = S_TEXT;
        return emit(c, li, text, L->digits != 0 ? 3 : 2, false, false);
    }
    ++*i;
    if (L->digits == 0) {
        L->work[0] = p[*i - 1];
        L->value = uint32_t(d);
        L->digits = 1;
        return QUIVEN_RC_OK;
    }
    L->state = S_TEXT;
    // The value is a code point, not a raw byte: "\x41" gives 4 * 16 + 1 = 65, 'A', while "\xE9"
    // becomes the two UTF-8 bytes C3 A9.
    return emit_cp(c, li, L->value * 16 + uint32_t(d));
}

int octal_step(hj_ctx *c, uint32_t li, const char *p, size_t *i)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    char ch = p[*i];
    // A digit that would take the value past 255 is not part of the escape. "\101" gives 65, but
    // "\400" stops at octal 40, writes a space (32) and reads the last '0' as text.
    if (ch >= '0' && ch <= '7' && L->value * 8 + uint32_t(ch - '0') < kByteEnd) {
        L->value = L->value * 8 + uint32_t(ch - '0');
        ++*i;
        if (++L->digits < 3)
            return QUIVEN_RC_OK;
    }
    L->state = S_TEXT;
    return emit_cp(c, li, L->value);
}

// A four-digit unit is complete.
int unit_done(hj_ctx *c, uint32_t li, uint32_t u)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    L->digits = 0;
    // A high surrogate is waiting, so this unit is its possible second half.
    if (L->high != 0) {
        uint32_t high = L->high;
        L->high = 0;
        if (is_surrogate_low(u)) {
            L->state = S_TEXT;
            return emit_cp(c, li, 0x10000 + (high - 0xD800) * 0x400 + (u - 0xDC00));
        }
        // The two do not pair: the first is written alone and this unit is then treated as a fresh
        // one, which may itself be a high surrogate that waits.
        int r = emit_cp(c, li, high);
        if (r != QUIVEN_RC_OK)
            return r;
    }
    if (is_surrogate_high(u)) {
        // Nothing is written yet, because the next unit decides whether this becomes half of a
        // pair or stands alone.
        L->high = u;
        L->after_bsl = 0;
        L->state = S_HIGH;
        return QUIVEN_RC_OK;
    }
    L->state = S_TEXT;
    // A low surrogate without a high one before it also ends here and is encoded alone in three
    // bytes.
    return emit_cp(c, li, u);
}

// The pending high surrogate alone, then `text` read again from state 0.
int high_alone(hj_ctx *c, uint32_t li, const char *text, size_t n)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    uint32_t high = L->high;
    L->high = 0;
    L->state = S_TEXT;
    int r = emit_cp(c, li, high);
    if (r != QUIVEN_RC_OK)
        return r;
    return layer_feed(c, li, text, n, false);
}

int unit_step(hj_ctx *c, uint32_t li, const char *p, size_t *i)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    int d = hex_value(uint8_t(p[*i]));
    if (d >= 0) {
        // Kept as written, so that a broken unit can be given back with its digits in their
        // original case.
        L->work[L->digits++] = p[*i];
        L->value = L->value * 16 + uint32_t(d);
        ++*i;
        return L->digits == 4 ? unit_done(c, li, L->value) : QUIVEN_RC_OK;
    }
    // Broken before its fourth digit: the escape text as it was.
    char text[6] = {'\\', 'u'};
    // At most three digits are held here, as the fourth goes to unit_done, so the text fits its
    // array.
    std::memcpy(text + 2, L->work, L->digits);
    size_t n = 2 + L->digits;
    L->digits = 0;
    if (L->high != 0)
        return high_alone(c, li, text, n);
    L->state = S_TEXT;
    return emit(c, li, text, n, false, false);
}

int after_high_step(hj_ctx *c, uint32_t li, const char *p, size_t *i)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    char ch = p[*i];
    // The '\' and the 'u' are matched one byte at a time because a piece may end between them.
    if (!L->after_bsl && ch == '\\') {
        L->after_bsl = 1;
        ++*i;
        return QUIVEN_RC_OK;
    }
    if (L->after_bsl && ch == 'u') {
        L->after_bsl = 0;
        L->state = S_U4;
        L->value = 0;
        L->digits = 0;
        ++*i;
        return QUIVEN_RC_OK;
    }
    bool bsl = L->after_bsl != 0;
    L->after_bsl = 0;
    return high_alone(c, li, "\\", bsl ? 1 : 0);
}

int brace_step(hj_ctx *c, uint32_t li, const char *p, size_t *i)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    char ch = p[*i];
    int d = hex_value(uint8_t(ch));
    if (d >= 0) {
        L->digits = 1;
        uint64_t v = uint64_t(L->value) * 16 + uint64_t(d);
        // As with numeric references, the value is frozen once it is out of range, whatever the
        // number of digits.
        if (v >= kCodePointEnd)
            L->invalid = 1;
        else if (!L->invalid)
            L->value = uint32_t(v);
        ++*i;
        return QUIVEN_RC_OK;
    }
    if (ch == '}')
        ++*i;
    bool bad = ch != '}' || !L->digits || L->invalid;
    L->state = S_TEXT;
    return emit_cp(c, li, bad ? kReplacement : L->value);
}

// ---- percent runs -------------------------------------------------------------------

int percent_step(hj_ctx *c, uint32_t li, const char *p, size_t n, size_t *i)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    while (*i < n) {
        // The layer returns to text only when the decoder holds nothing and the next byte could
        // not start another code, so neighbouring codes are handled in one run.
        if (L->decoder.pending == 0 && p[*i] != '%' && p[*i] != '+') {
            L->state = S_TEXT;
            return QUIVEN_RC_OK;
        }
        // Both lengths go in as what is available and come back as what was used: sl input bytes
        // consumed, dl output bytes written.
        size_t sl = n - *i;
        size_t dl = L->out_cap;
        quiven_percent_decode_char(&L->decoder, p + *i, &sl, L->out, &dl);
        *i += sl;
        if (dl > 0) {
            int r = emit(c, li, L->out, dl, quiven_percent_plus_seen(&L->decoder) != 0, false);
            if (r != QUIVEN_RC_OK)
                return r;
        }
        if (sl == 0)
            break;
    }
    return QUIVEN_RC_OK;
}

// ---- the layer ------------------------------------------------------------------------

int text_step(hj_ctx *c, uint32_t li, const char *p, size_t n, size_t *i, bool borrowed)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    size_t j = *i;
    while (j < n && !is_special(uint8_t(p[j])))
        j++;
    if (j > *i) {
        // The whole run goes out in one piece and keeps its borrowed mark, so plain text that need
        // not be copied can stay where it is.
        size_t from = *i;
        *i = j;
        return emit(c, li, p + from, j - from, false, borrowed);
    }
    const uint8_t sw = L->ctx->switches;
    char ch = p[*i];
    if (ch == '&' && (sw & QUIVEN_HTMLJS_HTML)) {
        L->state = S_AMP;
        ++*i;
    } else if (ch == '\\' && (sw & QUIVEN_HTMLJS_JS)) {
        L->state = S_BSL;
        ++*i;
    } else if ((ch == '%' || ch == '+') && (sw & QUIVEN_HTMLJS_PERCENT)) {
        // Not consumed, unlike '&' and '\': those are remembered by the state, while the percent
        // decoder has to see this byte itself.
        L->state = S_PERCENT;
    } else {
        // The switch for this byte is off in this layer, so it is plain text of length one.
        ++*i;
        return emit(c, li, p + *i - 1, 1, false, borrowed);
    }
    return QUIVEN_RC_OK;
}

// This runs nested: emit enters it for layers[1] from within layers[0], and name_decide and
// high_alone enter it again for the same layer. A step must therefore leave the layer state
// complete before it writes anything. The borrowed mark reaches only text_step, as the other steps
// write from buffers of their own.
int layer_feed(hj_ctx *c, uint32_t li, const char *p, size_t n, bool borrowed)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    size_t i = 0;
    while (i < n) {
        int r = QUIVEN_RC_OK;
        switch (L->state) {
        case S_TEXT: r = text_step(c, li, p, n, &i, borrowed); break;
        case S_AMP:
            if (p[i] == '#') {
                L->state = S_HASH;
                L->value = 0;
                L->digits = 0;
                L->invalid = 0;
                i++;
            } else {
                L->state = S_NAME;
                L->nwork = 0;
            }
            break;
        case S_NAME: r = name_step(c, li, p, n, &i); break;
        case S_HASH:
            if (p[i] == 'x') {
                L->state = S_HEX;
                i++;
            } else {
                // The byte is left for number_step, which takes it as the first decimal digit or
                // finds that there is none.
                L->state = S_DEC;
            }
            break;
        case S_DEC:
        case S_HEX: r = number_step(c, li, p, n, &i); break;
        case S_BSL: r = after_backslash(c, li, p, &i); break;
        case S_X: r = hex_byte_step(c, li, p, &i); break;
        case S_OCT: r = octal_step(c, li, p, &i); break;
        case S_U:
            L->value = 0;
            L->digits = 0;
            L->invalid = 0;
            // The brace is consumed here; any other byte is left for unit_step as the first of
            // four digits.
            if (p[i] == '{') {
                L->state = S_UBRACE;
                i++;
            } else {
                L->state = S_U4;
            }
            break;
        case S_U4: r = unit_step(c, li, p, &i); break;
        case S_HIGH: r = after_high_step(c, li, p, &i); break;
        case S_UBRACE: r = brace_step(c, li, p, &i); break;
        default: r = percent_step(c, li, p, n, &i); break;
        }
        if (r != QUIVEN_RC_OK)
            return r;
    }
    return QUIVEN_RC_OK;
}

// The data ended: whatever escape is open is written as far as it got.
int layer_end(hj_ctx *c, uint32_t li)
{
    quiven_htmljs_layer *L = &c->h->layers[li];
    // Reading a name's rest again can open another escape, hence the loop. If "&a&b" ends the data
    // and nothing matches, the first round writes "&a" and leaves the second '&' open with 'b'
    // gathered, and the next round closes that.
    while (L->state != S_TEXT) {
        uint32_t state = L->state;
        int r = QUIVEN_RC_OK;
        // The three excepted states are reset by name_decide and number_end, and number_end still
        // needs the state to know its base. The others are reset first, so that emit sees this
        // layer idle and the loop can end.
        if (state != S_NAME && state != S_DEC && state != S_HEX)
            L->state = S_TEXT;
        switch (state) {
        case S_AMP: r = emit_text(c, li, "&"); break;
        case S_NAME: r = name_decide(c, li); break;
        case S_HASH: r = emit_text(c, li, "&#"); break;
        case S_DEC:
        case S_HEX: r = number_end(c, li); break;
        case S_BSL: r = emit_text(c, li, "\\"); break;
        case S_X: {
            char text[3] = {'\\', 'x', L->work[0]};
            r = emit(c, li, text, L->digits != 0 ? 3 : 2, false, false);
            break;
        }
        case S_OCT: r = emit_cp(c, li, L->value); break;
        case S_U: r = emit_text(c, li, "\\u"); break;
        case S_U4:
        case S_HIGH: {
            char text[6] = {'\\', 'u'};
            size_t n = 0;
            if (state == S_U4) {
                std::memcpy(text + 2, L->work, L->digits);
                n = 2 + L->digits;
            } else if (L->after_bsl) {
                n = 1;
            }
            L->digits = 0;
            L->after_bsl = 0;
            if (L->high != 0) {
                uint32_t high = L->high;
                L->high = 0;
                r = emit_cp(c, li, high);
            }
            if (r == QUIVEN_RC_OK && n > 0)
                r = emit(c, li, text, n, false, false);
            break;
        }
        // An unclosed brace form gives U+FFFD, the same answer brace_step has for a malformed one,
        // even if its digits were valid so far.
        case S_UBRACE: r = emit_cp(c, li, kReplacement); break;
        default: {
            size_t dl = L->out_cap;
            // Gives out what the decoder still held back from an unfinished code; the buffer was
            // sized by the decoder's own pending maximum.
            quiven_percent_flush(&L->decoder, L->out, &dl);
            r = emit(c, li, L->out, dl, quiven_percent_plus_seen(&L->decoder) != 0, false);
            break;
        }
        }
        if (r != QUIVEN_RC_OK)
            return r;
    }
    return QUIVEN_RC_OK;
}

// ---- parse calls -------------------------------------------------------------------

struct step_user {
    hj_ctx c;
    quiven_subentry *sub;
};

int chunk_step(void *user, const char *bytes, size_t len, bool final)
{
    auto *u = static_cast<step_user *>(user);
    hj_ctx *c = &u->c;
    // The flag covers one piece: each call reports its own result, and the instance keeps no
    // record of earlier ones.
    c->attack = false;
    // The child refers to the piece's bytes unless a later piece may move them.
    const bool stays = quiven_parser_piece_stays(&u->sub->entry->data, bytes, len, final);
    if (layer_feed(c, 0, bytes, len, stays) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (!final)
        return c->attack ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
    // The order matters: closing layers[0] can still write into layers[1] and open an escape
    // there, so layers[1] has to be closed last.
    for (uint32_t li = 0; li < QUIVEN_HTMLJS_LAYERS; li++)
        if (layer_end(c, li) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    quiven_flow *flow = c->flow;
    int rc = c->attack ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
    // Without any decoding the child only repeats the entry, so the parser withdraws.
    if (!c->h->decoded) {
        JLOG(flow->env.log, JLOG_DBG, kFacility, "unmodified, ignoring, rc[%d]", rc);
        return QUIVEN_RC_ABSENT;
    }
    quiven_entry *entry = u->sub->entry;
    for (uint32_t t : kStructural) {
        const quiven_subentry *s = quiven_entry_subentry_get(entry, t);
        // A listed parser counts only while its subentry is in the open state; one that exists in
        // another state does not stop this parser.
        if (s != nullptr && quiven_subentry_state(s) == QUIVEN_SUB_OPEN) {
            JLOG(flow->env.log, JLOG_DBG, kFacility, "ignoring as also parsed by[%d]", int(t));
            return QUIVEN_RC_ABSENT;
        }
    }
    // Closes the child's data and queues it once more, so that its parsers learn that no more
    // bytes will follow.
    if (quiven_entry_buf_add_last(flow, c->h->child) != QUIVEN_RC_OK ||
        failed(c, quiven_flow_mark_pending_entry(flow, c->h->child)))
        return QUIVEN_RC_FAIL;
    // The flag is tested again because the last queueing may have set it after rc was computed.
    return c->attack ? QUIVEN_RC_ATTACK : rc;
}

// ---- arguments ---------------------------------------------------------------------

bool args_shared(const void *args)
{
    // The cast relies on the common part being the first member of quiven_htmljs_args. A shared
    // block is not freed by quiven_htmljs_arg_destroy and not written by quiven_htmljs_arg_apply.
    return (static_cast<const quiven_parser_args *>(args)->flags & QUIVEN_PARSER_ARGS_SHARED) != 0;
}

quiven_htmljs_args default_args()
{
    quiven_htmljs_args a{};
    for (quiven_htmljs_layer_args &l : a.layers) {
        l.plus_level = kDefaultPlus;
        l.decode_level = kDefaultDecode;
        l.switches = kDefaultSwitches;
    }
    return a;
}

// The percent switch has no setting of its own: a decode level above 0 turns it on. With decode
// level 0 the plus level has no effect either.
uint8_t ctx_switches(const quiven_htmljs_layer_args &l)
{
    return uint8_t((l.switches & (QUIVEN_HTMLJS_HTML | QUIVEN_HTMLJS_JS)) |
                   (l.decode_level != 0 ? QUIVEN_HTMLJS_PERCENT : 0));
}

// An error line of the ruleset loader with the key's name (JLOG wants a
// literal format).
#define LAYERS_ERR(log, fmt, key) JLOG((log), JLOG_ERR, kFacility, fmt, (key))

// One layer's map of the HTMLJS_LAYERS array into l.  0, or -1 (logged).
int layer_decode(quiven_ts_loader *loader, const char **cur, quiven_htmljs_layer_args *l)
{
    jlog *log = quiven_parser_loader_log(loader);
    // The msgpack decoders expect the type to have been checked, so each value is tested before it
    // is read. Keys that are absent leave the caller's defaults in l.
    if (mp_typeof(**cur) != MP_MAP) {
        LAYERS_ERR(log, "%s array element must be map", "HTMLJS_LAYERS");
        return -1;
    }
    uint32_t pairs = mp_decode_map(cur);
    for (uint32_t k = 0; k < pairs; k++) {
        const ts_legend_key *key = quiven_ts_decode_key(cur, "layer param key", loader);
        if (key == nullptr)
            return -1;
        const char *name = key->name;
        const bool plus = std::strcmp(name, "PERCENT_PLUS_PARSE_MAX_LEVEL") == 0;
        const bool decode = std::strcmp(name, "PERCENT_PARSE_MAX_LEVEL") == 0;
        const bool html = std::strcmp(name, "HTML_PARSE_ENABLE") == 0;
        const bool js = std::strcmp(name, "JS_PARSE_ENABLE") == 0;
        if (plus || decode) {
            // A negative number has type MP_INT in msgpuck and is refused here as well.
            if (mp_typeof(**cur) != MP_UINT) {
                LAYERS_ERR(log, "%s must be unsigned integer", name);
                return -1;
            }
            // A level the layer's decoder cannot take is refused here
            // rather than failing the parser's start in every flow.
            const uint64_t v = mp_decode_uint(cur);
            if (v > QUIVEN_PERCENT_LEVEL_MAX) {
                LAYERS_ERR(log, "%s level out of range", name);
                quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
                return -1;
            }
            (plus ? l->plus_level : l->decode_level) = static_cast<uint32_t>(v);
        } else if (html || js) {
            if (mp_typeof(**cur) != MP_BOOL) {
                LAYERS_ERR(log, "%s must be boolean", name);
                return -1;
            }
            uint8_t bit = html ? QUIVEN_HTMLJS_HTML : QUIVEN_HTMLJS_JS;
            // False clears the bit rather than leaving it alone, which is needed because both
            // switches are on by default.
            l->switches = uint8_t(mp_decode_bool(cur) ? (l->switches | bit) : (l->switches & ~bit));
        } else {
            JLOG(log, JLOG_INFO, kFacility, "unknown key \"%s\" for layer arg", name);
            // The value must be skipped, or the next round would read it as a key.
            mp_next(cur);
        }
    }
    return 0;
}

int64_t layers_fail(jlog *log)
{
    JLOG(log, JLOG_ERR, kFacility, "cannot set layers arg");
    return -1;
}

}  // namespace

void *quiven_htmljs_arg_alloc(const quiven_env *env)
{
    auto *a = static_cast<quiven_htmljs_args *>(quiven_mem_malloc(env, sizeof(quiven_htmljs_args)));
    if (a == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "Memory allocation error");
        return nullptr;
    }
    *a = default_args();
    // Must follow the assignment of the defaults, which overwrites the whole block, common part
    // included.
    quiven_parser_common_arg_init(env, &a->common);
    return a;
}

void *quiven_htmljs_arg_clone(const quiven_env *env, const void *args, uint32_t)
{
    auto *a = static_cast<quiven_htmljs_args *>(quiven_mem_malloc(env, sizeof(quiven_htmljs_args)));
    if (a == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "Memory allocation error");
        return nullptr;
    }
    std::memcpy(a, args, sizeof(quiven_htmljs_args));
    // The bytes copied may come from a shared block; with the mark gone, the copy can be changed
    // and freed on its own.
    a->common.flags &= ~QUIVEN_PARSER_ARGS_SHARED;
    return a;
}

void quiven_htmljs_arg_destroy(const quiven_env *env, void *args)
{
    if (args == nullptr)
        return;
    quiven_parser_common_arg_deinit(env, args);
    if (!args_shared(args))
        quiven_mem_free(env->mem, args);
}

int64_t quiven_htmljs_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *keys)
{
    jlog *log = quiven_parser_loader_log(loader);
    // The place is kept as an offset, not a pointer, because reading the keys below may grow the
    // heap and move it.
    int64_t off = quiven_parser_shm_reserve(loader, sizeof(quiven_htmljs_args));
    if (off < 0) {
        JLOG(log, JLOG_ERR, kFacility, "memory allocation error");
        return -1;
    }
    quiven_htmljs_args a = default_args();
    const char *cur = keys != nullptr ? static_cast<const char *>(quiven_hashmap_get(
                                            keys, "HTMLJS_LAYERS", std::strlen("HTMLJS_LAYERS")))
                                      : nullptr;
    // The defaults do not stand in for a missing array: the ruleset has to name its layers, even
    // if their maps are empty.
    if (cur == nullptr) {
        LAYERS_ERR(log, "%s not set", "HTMLJS_LAYERS");
        return layers_fail(log);
    }
    if (mp_typeof(*cur) != MP_ARRAY) {
        LAYERS_ERR(log, "%s must be an array", "HTMLJS_LAYERS");
        return layers_fail(log);
    }
    uint32_t count = mp_decode_array(&cur);
    // Elements beyond the number of layers are not read, and with fewer elements the remaining
    // layers keep their defaults.
    for (uint32_t i = 0; i < count && i < QUIVEN_HTMLJS_LAYERS; i++)
        if (layer_decode(loader, &cur, &a.layers[i]) != 0)
            return layers_fail(log);
    // The heap may have moved while it grew: address it only now.
    std::memcpy(quiven_parser_loader_base(loader) + off, &a, sizeof(a));
    return off;
}

int quiven_htmljs_arg_apply(const quiven_env *env, void *instance, void *ctx, void **args,
                            void *ruleset_args)
{
    auto *h = static_cast<quiven_htmljs *>(instance);
    auto *x = static_cast<quiven_htmljs_ctx *>(ctx);
    const auto *ra = static_cast<const quiven_htmljs_args *>(ruleset_args);
    // Without an instance nothing has been read: the instance is made from
    // the new arguments, and there is nothing to refuse.
    if (h != nullptr && x != nullptr && !(x->flags & QUIVEN_HTMLJS_CTX_REFUSED)) {
        for (uint32_t li = 0; li < QUIVEN_HTMLJS_LAYERS; li++) {
            quiven_htmljs_layer_ctx &lc = x->layers[li];
            const quiven_htmljs_layer_args &la = ra->layers[li];
            int r = QUIVEN_RC_OK;
            // Text already read under the old switches may have reached the child, so a change of
            // switches is refused with ABSENT. A change of percent levels is left to the decoder
            // to accept or refuse.
            if (ctx_switches(la) != lc.switches) {
                r = QUIVEN_RC_ABSENT;
            } else if (lc.switches & QUIVEN_HTMLJS_PERCENT) {
                quiven_htmljs_layer &L = h->layers[li];
                r = quiven_percent_set_new_args(env, &L.decoder, &lc.limits, la.decode_level,
                                                la.plus_level);
                if (r == QUIVEN_RC_OK) {
                    // Asked for only after the new levels are in force, since they can change how
                    // much the decoder may hold back. The old buffer stays in L.out until the new
                    // one is there, so a failure leaves it for quiven_htmljs_destroy.
                    size_t cap = quiven_percent_pending_max(&L.decoder);
                    auto *out = static_cast<char *>(quiven_mem_realloc(env, L.out, cap));
                    if (out == nullptr) {
                        r = QUIVEN_RC_FAIL;
                    } else {
                        L.out = out;
                        L.out_cap = cap;
                    }
                }
            }
            if (r != QUIVEN_RC_OK) {
                // Later calls skip the checks above while this mark is set; quiven_htmljs_create
                // clears it for a new instance.
                x->flags |= QUIVEN_HTMLJS_CTX_REFUSED;
                return r;
            }
        }
    }
    auto *cur = static_cast<quiven_htmljs_args *>(*args);
    // A private block keeps its address and takes over the new contents. A null or shared one is
    // not written to; the caller's pointer is switched to the ruleset's block instead.
    if (cur != nullptr && !args_shared(cur)) {
        quiven_parser_common_arg_merge(&cur->common, &ra->common);
        std::memcpy(cur->layers, ra->layers, sizeof(cur->layers));
    } else {
        *args = ruleset_args;
    }
    return QUIVEN_RC_OK;
}

// Holds each layer's switches and percent limits. The instance keeps pointers into it, so it must
// live at least as long as the instance.
void *quiven_htmljs_ctx_alloc(const quiven_env *env)
{
    void *x = quiven_mem_calloc(env, 1, sizeof(quiven_htmljs_ctx));
    if (x == nullptr)
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error");
    return x;
}

void quiven_htmljs_ctx_free(const quiven_env *env, void *ctx)
{
    quiven_mem_free(env->mem, ctx);
}

// ---- the instance ------------------------------------------------------------------

void *quiven_htmljs_create(const quiven_env *env, void *args, void *ctx)
{
    auto *x = static_cast<quiven_htmljs_ctx *>(ctx);
    if (x == nullptr) {  // the layers' limits live in the context
        JLOG(env->log, JLOG_ERR, kFacility, "no parser context");
        return nullptr;
    }
    auto *h = static_cast<quiven_htmljs *>(quiven_mem_calloc(env, 1, sizeof(quiven_htmljs)));
    if (h == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for htmljs parser structure");
        return nullptr;
    }
    if (quiven_parser_common_init(env, h) != QUIVEN_RC_OK) {
        // Only the memory is released here, because quiven_htmljs_destroy would also undo the
        // common part that was never set up.
        quiven_mem_free(env->mem, h);
        return nullptr;
    }
    x->flags &= uint8_t(~QUIVEN_HTMLJS_CTX_REFUSED);
    const quiven_htmljs_args a =
        args != nullptr ? *static_cast<const quiven_htmljs_args *>(args) : default_args();
    for (uint32_t li = 0; li < QUIVEN_HTMLJS_LAYERS; li++) {
        const quiven_htmljs_layer_args &la = a.layers[li];
        quiven_htmljs_layer &L = h->layers[li];
        L.ctx = &x->layers[li];
        L.ctx->switches = ctx_switches(la);
        // A layer without percent decoding gets neither decoder nor buffer; its null out pointer
        // tells quiven_htmljs_destroy so.
        if (la.decode_level == 0)
            continue;
        if (quiven_percent_init(env, &L.decoder, &L.ctx->limits, la.decode_level, la.plus_level) !=
            0) {
            // This layer's out is still null, so the destroy call releases only the layers
            // completed before it.
            quiven_htmljs_destroy(env, h);
            return nullptr;
        }
        L.out_cap = quiven_percent_pending_max(&L.decoder);
        L.out = static_cast<char *>(quiven_mem_malloc(env, L.out_cap));
        if (L.out == nullptr) {
            // The decoder is ready but has no buffer, and destroy passes over layers without one,
            // so it is released by hand first.
            quiven_percent_deinit(env, &L.decoder);
            quiven_htmljs_destroy(env, h);
            return nullptr;
        }
    }
    return h;
}

void quiven_htmljs_destroy(const quiven_env *env, void *instance)
{
    auto *h = static_cast<quiven_htmljs *>(instance);
    if (h == nullptr)
        return;
    quiven_parser_common_deinit(env, h);
    for (quiven_htmljs_layer &L : h->layers) {
        // The buffer is allocated after the decoder is set up, so a non-null pointer means that
        // both exist.
        if (L.out == nullptr)
            continue;
        quiven_mem_free(env->mem, L.out);
        quiven_percent_deinit(env, &L.decoder);
    }
    quiven_mem_free(env->mem, h);
}

int quiven_htmljs_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *h = static_cast<quiven_htmljs *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, kFacility, "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    if (h->child == nullptr) {
        // Looks one level up only: the entry is skipped when the store it lies in belongs to an
        // htmljs subentry. This bounds the unescaping to the two layers of one instance.
        const quiven_entry_store *ps = sub->entry->parent_store;
        if (ps != nullptr && ps->subentry != nullptr &&
            quiven_subentry_type(ps->subentry) == QUIVEN_PT_HTMLJS)
            return QUIVEN_RC_ABSENT;  // never unescape our own output again
        h->child = quiven_parser_single_child(sub, flow, sub->entry);
        if (h->child == nullptr)
            return QUIVEN_RC_FAIL;
        h->child->type |= kChildPassedOver;
    }
    step_user u{{h, flow, false}, sub};
    return quiven_parser_walk(sub, &start, end, chunk_step, &u);
}

// There is no finish function because chunk_step closes the layers itself on the final piece. The
// name length is written by hand and must match the name.
const quiven_parser_ops quiven_parser_htmljs_ops = {
    .name_len = 6,
    .name = "htmljs",
    .flags = QUIVEN_PARSER_F_USELESS,
    .parse = quiven_htmljs_parse,
    .alloc = quiven_htmljs_create,
    .destroy = quiven_htmljs_destroy,
    .ctx_alloc = quiven_htmljs_ctx_alloc,
    .arg_alloc = quiven_htmljs_arg_alloc,
    .arg_shm_alloc = quiven_htmljs_arg_shm_alloc,
    .arg_apply = quiven_htmljs_arg_apply,
    .arg_clone = quiven_htmljs_arg_clone,
    .arg_destroy = quiven_htmljs_arg_destroy,
    .ctx_free = quiven_htmljs_ctx_free,
    .finish = nullptr,
};

namespace {
// Registering the operations under the parser's type is all the module does, and its other hooks
// stay null.
int htmljs_module_init(quiven_handle *handle, quiven_shm_loader *, jlog *log)
{
    return quiven_handle_parser_add(handle, QUIVEN_PT_HTMLJS, &quiven_parser_htmljs_ops, log);
}
}  // namespace

quiven_module quiven_module_htmljs = {
    .index = 0, .name_len = 6, .name = "htmljs", .flags = 1,
    .init = htmljs_module_init, .free = nullptr, .flow_free = nullptr, .entry_free = nullptr,
    .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr, .after_load = nullptr,
};
