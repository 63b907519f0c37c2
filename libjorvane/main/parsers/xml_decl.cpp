// The XML declaration step of the XML parser (see xml.h): the encoding
// family from the document's first bytes, then the declaration collected,
// converted to UTF-8 and checked strictly.  A rejected declaration records
// `invalid_xml` (28) on the document entry once; libxml2 still parses the
// document.  UCS-4 in byte orders 2143 and 3412 never reaches libxml2.
//
// Declaration states (carried across pieces and calls):
//
//   0 first bytes --8 held or end--> detection --+--> 2 collecting --full or end--> scan --> 3
//                                                +--> 1 blanks (8-bit, only blanks held) --byte--> 2
//                                                `--> 3 (unsupported family)
//   1 --end of data--> 3 (completed)
//
// The collected declaration is a copy: libxml2 is fed the same bytes as
// they come (from the resume offset of the piece in which collection
// began), the skipped blanks excepted.
//
// Declared encodings open an iconv converter only when the name is on an
// allow-list; any other name is refused as a name iconv does not know.
// Converters are cached per flow (the xml module's flow context), so a
// flow opens each one once.

#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "main/parsers/xml.h"
#include "main/quiven_main.h"

namespace {

constexpr const char kFac[] = "parser.xml";
constexpr uint32_t kInvalidXml = 28;  // attack type
constexpr int32_t kInvalidXmlPattern = 3;
constexpr size_t kConvertedMax = 87;

// ---- encoding families -------------------------------------------------------------------

enum family : uint32_t {
    FAMILY_8BIT = 1,
    FAMILY_UTF16LE = 2,
    FAMILY_UTF16BE = 3,
    FAMILY_UCS4LE = 4,
    FAMILY_UCS4BE = 5,
    FAMILY_EBCDIC = 6,
    FAMILY_UCS4_2143 = 7,
    FAMILY_UCS4_3412 = 8,
};

struct family_info {
    const char *names[3];    // converters to UTF-8, tried in order
    const char *xml_prefix;  // "<?xml " in the family
    uint32_t prefix_len;
    uint32_t capacity;       // of the declaration buffer
};

const family_info kFamilies[] = {
    {{"UTF-8", nullptr, nullptr}, "<?xml ", 6, 87},
    {{"UTF-16LE", "UTF16LE", "UCS-2LE"}, "<\0?\0x\0m\0l\0 \0", 12, 174},
    {{"UTF-16BE", "UTF16BE", "UCS-2BE"}, "\0<\0?\0x\0m\0l\0 ", 12, 174},
    {{"UCS-4LE", "UTF-32LE", "UTF32LE"},
     "<\0\0\0?\0\0\0x\0\0\0m\0\0\0l\0\0\0 \0\0\0", 24, 348},
    {{"UCS-4BE", "UTF-32BE", "UTF32BE"},
     "\0\0\0<\0\0\0?\0\0\0x\0\0\0m\0\0\0l\0\0\0 ", 24, 348},
    {{"EBCDIC-US", "EBCDICUS", "EBCDIC"}, "\x4c\x6f\xa7\x94\x93\x40", 6, 87},
};

const family_info *family_get(uint32_t f)
{
    return f >= FAMILY_8BIT && f <= FAMILY_EBCDIC ? &kFamilies[f - 1] : nullptr;
}

struct signature {
    const char *bytes;
    uint32_t len;
    uint32_t family;
    uint32_t skip;  // byte-order mark left out of the declaration
    bool drop;      // ... and out of what libxml2 sees
};

const signature kSignatures[] = {
    {"\x00\x00\x00\x3c", 4, FAMILY_UCS4BE, 0, false},
    {"\x00\x00\xfe\xff\x00\x00\x00\x3c", 8, FAMILY_UCS4BE, 4, true},
    {"\x3c\x00\x00\x00", 4, FAMILY_UCS4LE, 0, false},
    {"\xff\xfe\x00\x00\x3c\x00\x00\x00", 8, FAMILY_UCS4LE, 4, true},
    {"\x00\x00\x3c\x00", 4, FAMILY_UCS4_2143, 0, false},
    {"\x00\x00\xff\xfe\x00\x00\x3c\x00", 8, FAMILY_UCS4_2143, 4, false},
    {"\x00\x3c\x00\x00", 4, FAMILY_UCS4_3412, 0, false},
    {"\xfe\xff\x00\x00\x00\x3c\x00\x00", 8, FAMILY_UCS4_3412, 4, false},
    {"\x4c\x6f\xa7\x94", 4, FAMILY_EBCDIC, 0, false},
    {"\xef\xbb\xbf", 3, FAMILY_8BIT, 3, false},
    {"\xfe\xff\x00\x3c", 4, FAMILY_UTF16BE, 2, false},
    {"\xff\xfe\x3c\x00", 4, FAMILY_UTF16LE, 2, false},
    {"\x00\x3c", 2, FAMILY_UTF16BE, 0, false},
    {"\x3c\x00", 2, FAMILY_UTF16LE, 0, false},
};

// Declared names known per family without asking iconv.
struct known_names {
    const char *accepted[2];
    const char *rejected[4];
};
const known_names kUtf16Names{{"UTF16", "UTF-16"}, {"UCS2", "UCS-2", nullptr, nullptr}};
const known_names kUcs4Names{{nullptr, nullptr}, {"UTF32", "UTF-32", "UCS4", "UCS-4"}};

const known_names *known_for(uint32_t f)
{
    if (f == FAMILY_UTF16LE || f == FAMILY_UTF16BE)
        return &kUtf16Names;
    if (f == FAMILY_UCS4LE || f == FAMILY_UCS4BE)
        return &kUcs4Names;
    return nullptr;
}

// Declared encodings that may open a converter.
const char *const kAllowedEncodings[] = {
    "UTF-8", "UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE", "US-ASCII",
    "ISO-8859-1", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6",
    "ISO-8859-7", "ISO-8859-8", "ISO-8859-9", "ISO-8859-10", "ISO-8859-11", "ISO-8859-13",
    "ISO-8859-14", "ISO-8859-15", "ISO-8859-16",
    "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254",
    "windows-1255", "windows-1256", "windows-1257", "windows-1258",
    "KOI8-R", "KOI8-U", "Shift_JIS", "EUC-JP", "ISO-2022-JP", "GB2312", "GBK", "GB18030",
    "Big5", "EUC-KR",
};

bool same_name(const char *name, const char *v, size_t n)
{
    return std::strlen(name) == n && strncasecmp(name, v, n) == 0;
}

bool encoding_allowed(const char *v, size_t n)
{
    for (const char *name : kAllowedEncodings)
        if (same_name(name, v, n))
            return true;
    return false;
}

// ---- converters, cached per flow -------------------------------------------------------

constexpr size_t kNameMax = 24;
constexpr uint32_t kCacheSlots = 8;
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

struct iconv_slot {
    char from[kNameMax];
    char to[kNameMax];
    iconv_t cd;
};

struct iconv_cache {
    uint32_t next;  // the slot to reuse when all are taken
    iconv_slot slots[kCacheSlots];
};

iconv_cache *cache_get(quiven_flow *flow, bool create)
{
    if (flow->module_ctx == nullptr)
        return nullptr;
    void *ctx = quiven_module_ctx_get(flow->module_ctx, flow->handle->module_count,
                                      quiven_module_xml.index);
    if (ctx != nullptr || !create)
        return static_cast<iconv_cache *>(ctx);
    auto *c = static_cast<iconv_cache *>(quiven_mem_calloc(&flow->env, 1, sizeof(iconv_cache)));
    if (c == nullptr)
        return nullptr;  // converters are then opened for one use
    for (iconv_slot &s : c->slots)
        s.cd = kNoConverter;
    if (quiven_module_flow_ctx_set(flow->module_ctx, flow->handle->module_count, &flow->env,
                                   &quiven_module_xml, c) != 0) {
        quiven_mem_free(flow->env.mem, c);
        return nullptr;
    }
    return c;
}

// A converter from `from` to `to`, reset to its initial state; released
// by the destructor unless the flow's cache keeps it.  !ok() with errno set
// when iconv cannot open it.
class converter {
public:
    converter(quiven_flow *flow, const char *from, const char *to)
    {
        bool cacheable = std::strlen(from) < kNameMax && std::strlen(to) < kNameMax;
        iconv_cache *c = cacheable ? cache_get(flow, true) : nullptr;
        if (c != nullptr) {
            for (iconv_slot &s : c->slots) {
                if (s.cd != kNoConverter && std::strcmp(s.from, from) == 0 &&
                    std::strcmp(s.to, to) == 0) {
                    cd_ = s.cd;
                    cached_ = true;
                    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
                    return;
                }
            }
        }
        cd_ = iconv_open(to, from);
        if (cd_ == kNoConverter || c == nullptr)
            return;
        iconv_slot &s = c->slots[c->next];
        c->next = (c->next + 1) % kCacheSlots;
        if (s.cd != kNoConverter)
            iconv_close(s.cd);
        std::strcpy(s.from, from);
        std::strcpy(s.to, to);
        s.cd = cd_;
        cached_ = true;
    }
    ~converter()
    {
        if (!cached_ && cd_ != kNoConverter)
            iconv_close(cd_);
    }
    converter(const converter &) = delete;
    converter &operator=(const converter &) = delete;

    bool ok() const { return cd_ != kNoConverter; }
    // iconv over the whole input, then the shift back to the initial
    // state.  0, or -1 with errno (E2BIG, EILSEQ, EINVAL or other) and
    // *out_len the bytes written up to there.
    int convert(const char *in, size_t in_len, char *out, size_t cap, size_t *out_len)
    {
        char *ip = const_cast<char *>(in);
        size_t il = in_len;
        char *op = out;
        size_t ol = cap;
        int r = 0;
        if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) ||
            iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1))
            r = -1;
        *out_len = cap - ol;
        return r;
    }

private:
    iconv_t cd_ = kNoConverter;
    bool cached_ = false;
};

// ---- the declaration grammar ------------------------------------------------------------

enum attr_rc : int {
    ATTR_FOUND = 0,
    ATTR_FAIL = -1,
    ATTR_INVALID = -2,
    ATTR_ABSENT = -3,
    ATTR_DONE = -4,
};

bool decl_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool prefix_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool name_char(char c)
{
    return c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
}

bool value_char(char c)
{
    return c == '-' || c == '.' || c == ':' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
}

struct decl_text {
    const char *t;
    size_t len;
    size_t cur;
    bool end() const { return cur >= len; }
    char at() const { return t[cur]; }
};

int check_version(quiven_xml_state *s, const char *v, size_t n)
{
    if (n == 3 && std::memcmp(v, "1.0", 3) == 0)
        return ATTR_FOUND;
    JLOG(s->flow->env.log, JLOG_DBG, kFac, "Version doesn't match %.*s", static_cast<int>(n), v);
    return ATTR_INVALID;
}

int check_standalone(quiven_xml_state *s, const char *v, size_t n)
{
    if ((n == 3 && strncasecmp(v, "yes", 3) == 0) || (n == 2 && strncasecmp(v, "no", 2) == 0))
        return ATTR_FOUND;
    JLOG(s->flow->env.log, JLOG_DBG, kFac, "Unknown stabdalone value");
    return ATTR_INVALID;
}

int check_encoding(quiven_xml_state *s, const char *v, size_t n)
{
    jlog *log = s->flow->env.log;
    const int len = static_cast<int>(n);
    if (n == 0) {
        JLOG(log, JLOG_DBG, kFac, "Empty encoding found");
        return ATTR_INVALID;
    }
    const family_info *fam = family_get(s->family);
    if (fam == nullptr) {
        JLOG(log, JLOG_DBG, kFac, "Unexpected encoding[%u]", s->family);
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return ATTR_FAIL;
    }
    if (const known_names *known = known_for(s->family)) {
        for (const char *name : known->accepted)
            if (name != nullptr && same_name(name, v, n)) {
                JLOG(log, JLOG_DBG, kFac,
                     "Compatible non-exact encoding name[%.*s] foundfor header code[%u], %s", len,
                     v, s->family, "safe");
                return ATTR_FOUND;
            }
        for (const char *name : known->rejected)
            if (name != nullptr && same_name(name, v, n)) {
                JLOG(log, JLOG_DBG, kFac,
                     "Compatible non-exact encoding name[%.*s] foundfor header code[%u], %s", len,
                     v, s->family, "unsafe");
                return ATTR_INVALID;
            }
    }
    // Values hold only [-.:0-9A-Za-z] and are at most 87 bytes long.
    char name[kConvertedMax + 1];
    std::memcpy(name, v, n);
    name[n] = '\0';
    if (!encoding_allowed(v, n)) {
        JLOG(log, JLOG_DBG, kFac, "Unknown encoding[%.*s]", len, v);
        return ATTR_INVALID;
    }
    converter c(s->flow, "UTF-8", name);
    if (!c.ok()) {
        if (errno == EINVAL) {
            JLOG(log, JLOG_DBG, kFac, "Unknown encoding[%.*s]", len, v);
            return ATTR_INVALID;
        }
        JLOG(log, JLOG_ERR, kFac, "iconv_open() failed: %s", std::strerror(errno));
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return ATTR_FAIL;
    }
    char out[24];
    size_t got = 0;
    if (c.convert("<?xml ", 6, out, fam->prefix_len, &got) != 0) {
        int e = errno;
        if (e == E2BIG || e == EILSEQ || e == EINVAL) {
            JLOG(log, JLOG_DBG, kFac, "Encoding[%.*s] is not able to convert '%.*s': %s", len, v,
                 6, "<?xml ", std::strerror(e));
            return ATTR_INVALID;
        }
        JLOG(log, JLOG_ERR, kFac, "Failed to use encoding[%.*s] to convert '%.*s': %s", len, v, 6,
             "<?xml ", std::strerror(e));
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        return ATTR_FAIL;
    }
    if (got != fam->prefix_len || std::memcmp(out, fam->xml_prefix, got) != 0) {
        JLOG(log, JLOG_DBG, kFac, "Encoding[%.*s] is not compatible with header code[%u]", len, v,
             s->family);
        return ATTR_INVALID;
    }
    JLOG(log, JLOG_DBG, kFac, "Compatible encoding name[%.*s] foundfor header code[%u]", len, v,
         s->family);
    if (s->family == FAMILY_UCS4LE) {
        JLOG(log, JLOG_DBG, kFac, "Encoding[%.*s] is not supported by libxml2", len, v);
        return ATTR_INVALID;
    }
    return ATTR_FOUND;
}

struct decl_attr {
    const char *name;
    size_t len;
    bool mandatory;
    int (*check)(quiven_xml_state *s, const char *v, size_t n);
};

const decl_attr kDeclAttrs[] = {
    {"version", 7, true, check_version},
    {"encoding", 8, false, check_encoding},
    {"standalone", 10, false, check_standalone},
};

// One blank may follow; a second one is invalid.  ATTR_FOUND to go on,
// ATTR_DONE at the end of the text, ATTR_INVALID.
int one_blank(decl_text &d)
{
    if (d.end())
        return ATTR_DONE;
    if (!decl_blank(d.at()))
        return ATTR_FOUND;
    d.cur++;
    if (d.end())
        return ATTR_DONE;
    return decl_blank(d.at()) ? ATTR_INVALID : ATTR_FOUND;
}

int parse_attr(quiven_xml_state *s, decl_text &d, const decl_attr &a)
{
    size_t start = d.cur;
    if (d.len - d.cur < a.len || std::memcmp(d.t + d.cur, a.name, a.len) != 0 ||
        (d.cur + a.len < d.len && name_char(d.t[d.cur + a.len])))
        return ATTR_ABSENT;
    d.cur += a.len;
    int r = one_blank(d);
    if (r != ATTR_FOUND)
        return r;
    if (d.at() != '=') {
        if (name_char(d.at())) {
            d.cur = start;
            return ATTR_ABSENT;
        }
        return a.mandatory ? ATTR_DONE : ATTR_INVALID;
    }
    d.cur++;
    if (d.end())
        return ATTR_DONE;
    if (static_cast<unsigned char>(d.at()) < 0x20 && !decl_blank(d.at()))
        return ATTR_INVALID;
    if ((r = one_blank(d)) != ATTR_FOUND)
        return r;
    char q = d.at();
    if (q != '"' && q != '\'')
        return ATTR_INVALID;
    d.cur++;
    const void *close = std::memchr(d.t + d.cur, q, d.len - d.cur);
    if (close == nullptr)
        return ATTR_INVALID;
    const char *v = d.t + d.cur;
    size_t n = static_cast<size_t>(static_cast<const char *>(close) - v);
    for (size_t i = 0; i < n; i++) {
        if (!value_char(v[i])) {
            JLOG(s->flow->env.log, JLOG_DBG, kFac, "Dangerous character 0x%X found",
                 static_cast<unsigned>(static_cast<unsigned char>(v[i])));
            return ATTR_INVALID;
        }
    }
    r = a.check(s, v, n);
    if (r != ATTR_FOUND)
        return r;
    d.cur += n + 1;
    if (d.end())
        return ATTR_DONE;
    if (d.at() == '?')
        return ATTR_FOUND;
    r = one_blank(d);
    return r;
}

// The converted declaration: ATTR_DONE (none, or accepted), ATTR_INVALID
// or ATTR_FAIL.
int parse_converted(quiven_xml_state *s, const char *t, size_t len)
{
    decl_text d{t, len, 0};
    if (len < 5 || std::memcmp(t, "<?xml", 5) != 0)
        return ATTR_DONE;
    d.cur = 5;
    if (d.end() || !decl_blank(d.at()))
        return ATTR_DONE;
    d.cur++;
    if (d.end())
        return ATTR_DONE;
    if (decl_blank(d.at()))
        return ATTR_INVALID;
    uint32_t found = 0;
    uint32_t missing = 0;
    for (const decl_attr &a : kDeclAttrs) {
        int r = parse_attr(s, d, a);
        if (r == ATTR_FOUND)
            found++;
        else if (r == ATTR_ABSENT)
            missing += a.mandatory ? 1 : 0;
        else
            return r;
    }
    if (found != 0 && missing != 0) {
        JLOG(s->flow->env.log, JLOG_DBG, kFac, "Missed %u mandatory attrs while parsed %u",
             missing, found);
        return ATTR_INVALID;
    }
    if (d.end())
        return ATTR_DONE;
    if (d.at() == '?')
        return d.cur + 1 == d.len || d.t[d.cur + 1] == '>' ? ATTR_DONE : ATTR_INVALID;
    return found != 0 ? ATTR_INVALID : ATTR_DONE;
}

// ---- the step ----------------------------------------------------------------------------

// The declaration step completed normally.
constexpr int kStepDone = 1;

void decl_free(quiven_xml_state *s)
{
    quiven_mem_free(s->flow->env.mem, s->decl);
    s->decl = nullptr;
}

// A rejected declaration (or an unsupported family): recorded once, on
// requests only.  OK, ATTACK or FAIL.
int declaration_invalid(quiven_xml_state *s)
{
    quiven_xml_decl_state_set(s, QUIVEN_XML_DECL_DONE);
    decl_free(s);
    if (quiven_xml_in_response(s->flow) ||
        (s->flags & (QUIVEN_XML_INVALID_DONE | QUIVEN_XML_INVALID_PENDING)))
        return QUIVEN_RC_OK;
    s->flags |= QUIVEN_XML_INVALID_PENDING;
    return quiven_xml_header_attack_chk(s);
}

size_t ws_prefix_len(const uint8_t *p, size_t n)
{
    size_t i = 0;
    while (i < n && prefix_blank(static_cast<char>(p[i])))
        i++;
    return i;
}

// The family from the held first bytes.  OK, ATTACK or FAIL.
int inbytes_init(quiven_xml_state *s)
{
    jlog *log = s->flow->env.log;
    uint32_t held = quiven_xml_held_get(s);
    const signature *sig = nullptr;
    for (const signature &row : kSignatures) {
        if (held >= row.len && std::memcmp(s->first, row.bytes, row.len) == 0) {
            sig = &row;
            break;
        }
    }
    uint32_t fam = sig != nullptr ? sig->family : uint32_t{FAMILY_8BIT};
    uint32_t skip = sig != nullptr ? sig->skip : 0;
    if (fam == FAMILY_UCS4_2143 || fam == FAMILY_UCS4_3412) {
        s->flags |= QUIVEN_XML_CLOSED;  // libxml2 does not read these
        return declaration_invalid(s);
    }
    const family_info *info = family_get(fam);
    if (info == nullptr) {
        JLOG(log, JLOG_ERR, kFac, "Unknown encoding value[%u]", fam);
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return QUIVEN_RC_FAIL;
    }
    s->family = fam;
    size_t bytes = sizeof(quiven_xml_decl_buf) + info->capacity;
    s->decl = static_cast<quiven_xml_decl_buf *>(quiven_mem_malloc(&s->flow->env, bytes));
    if (s->decl == nullptr) {
        JLOG(log, JLOG_ERR, kFac, "Cannot allocate %zu inbytes", bytes);
        return QUIVEN_RC_FAIL;
    }
    s->decl->used = 0;
    s->decl->capacity = info->capacity;
    bool blanks_only = false;
    // Blanks before the declaration of an 8-bit document never reach
    // libxml2.  (Done whatever the resume offset: with the data ending in
    // an empty piece the offset is 0, and the bytes held must not be
    // treated differently for that.)
    if (fam == FAMILY_8BIT) {
        size_t n = ws_prefix_len(s->first + skip, held - skip);
        if (n != 0) {
            std::memmove(s->first + skip, s->first + skip + n, held - skip - n);
            held -= static_cast<uint32_t>(n);
            quiven_xml_held_set(s, held);
            blanks_only = held == skip;
        }
    }
    std::memcpy(s->decl->bytes, s->first + skip, held - skip);
    s->decl->used = held - skip;
    if (sig != nullptr && sig->drop) {
        std::memmove(s->first, s->first + skip, held - skip);
        quiven_xml_held_set(s, held - skip);
    }
    if (blanks_only) {
        quiven_xml_decl_state_set(s, QUIVEN_XML_DECL_BLANKS);
    } else {
        s->flags &= ~QUIVEN_XML_IGNORE;
        quiven_xml_decl_state_set(s, QUIVEN_XML_DECL_COLLECT);
    }
    return QUIVEN_RC_OK;
}

// Converts the collected declaration to UTF-8 and checks it.  kStepDone,
// OK or ATTACK (rejected), or FAIL.
int parse_collected(quiven_xml_state *s)
{
    jlog *log = s->flow->env.log;
    const family_info *info = family_get(s->family);
    if (info == nullptr) {
        JLOG(log, JLOG_ERR, kFac, "Unexpected encoding[%u]", s->family);
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return QUIVEN_RC_FAIL;
    }
    char text[kConvertedMax];
    size_t n = 0;
    {
        const char *from = nullptr;
        for (const char *name : info->names) {
            if (name == nullptr)
                break;
            converter c(s->flow, name, "UTF-8");
            if (!c.ok()) {
                if (errno == EINVAL)
                    continue;
                JLOG(log, JLOG_ERR, kFac, "Cannot initialize conversion from %s to UTF-8: %s", name,
                     std::strerror(errno));
                quiven_set_last_error(QUIVEN_ERR_NOMEM);
                return QUIVEN_RC_FAIL;
            }
            from = name;
            JLOG(log, JLOG_DBG, kFac, "Initialized conversion from %s to UTF-8", name);
            if (c.convert(s->decl->bytes, s->decl->used, text, sizeof(text), &n) != 0) {
                int e = errno;
                if (e == E2BIG) {
                    JLOG(log, JLOG_DBG, kFac, "Too short output buffer detected, ignoring");
                } else if (e == EILSEQ) {
                    JLOG(log, JLOG_DBG, kFac, "Incorrect input found at[%zu], ignoring", n);
                } else if (e == EINVAL) {
                    JLOG(log, JLOG_DBG, kFac, "Got a truncated multibyte character at[%zu], ignoring",
                         n);
                } else {
                    JLOG(log, JLOG_ERR, kFac, "Characters conversion failure, %s", std::strerror(e));
                    quiven_set_last_error(QUIVEN_ERR_NOMEM);
                    return QUIVEN_RC_FAIL;
                }
            }
            break;
        }
        if (from == nullptr) {
            JLOG(log, JLOG_WARN, kFac, "Unsupported encoding[%s]", info->names[0]);
            return kStepDone;
        }
    }
    int r = parse_converted(s, text, n);
    if (r == ATTR_DONE)
        return kStepDone;
    if (r == ATTR_FAIL)
        return QUIVEN_RC_FAIL;
    return declaration_invalid(s);
}

}  // namespace

int quiven_xml_header_parse(quiven_xml_state *s, const char *bytes, size_t len, bool final)
{
    if (quiven_xml_decl_state_get(s) == QUIVEN_XML_DECL_DONE)
        return (s->flags & QUIVEN_XML_DECL_OK) ? QUIVEN_XML_COMPLETED : QUIVEN_RC_OK;
    int d = QUIVEN_RC_OK;
    // Folds a detection or scan answer into D; false on a failure.
    auto take = [&](int r) {
        if (r == QUIVEN_RC_FAIL)
            return false;
        if (r == QUIVEN_RC_ATTACK)
            d = r;
        if (r == kStepDone) {
            decl_free(s);
            quiven_xml_decl_state_set(s, QUIVEN_XML_DECL_DONE);
            s->flags |= QUIVEN_XML_DECL_OK;
        }
        return true;
    };
    size_t i = 0;
    while (i < len && quiven_xml_decl_state_get(s) != QUIVEN_XML_DECL_DONE) {
        switch (quiven_xml_decl_state_get(s)) {
        case QUIVEN_XML_DECL_FIRST: {
            uint32_t held = quiven_xml_held_get(s);
            size_t n = std::min<size_t>(sizeof(s->first) - held, len - i);
            std::memcpy(s->first + held, bytes + i, n);
            i += n;
            quiven_xml_held_set(s, held + static_cast<uint32_t>(n));
            if (held + n == sizeof(s->first)) {
                s->resume = i;
                if (!take(inbytes_init(s)))
                    return QUIVEN_RC_FAIL;
            }
            break;
        }
        case QUIVEN_XML_DECL_BLANKS:
            while (i < len && prefix_blank(bytes[i]))
                i++;
            if (i < len) {
                s->resume = i;
                s->flags &= ~QUIVEN_XML_IGNORE;
                quiven_xml_decl_state_set(s, QUIVEN_XML_DECL_COLLECT);
            }
            break;
        case QUIVEN_XML_DECL_COLLECT: {
            quiven_xml_decl_buf *b = s->decl;
            size_t n = std::min<size_t>(b->capacity - b->used, len - i);
            std::memcpy(b->bytes + b->used, bytes + i, n);
            b->used += static_cast<uint32_t>(n);
            i += n;
            if (b->used == b->capacity && !take(parse_collected(s)))
                return QUIVEN_RC_FAIL;
            break;
        }
        default:
            JLOG(s->flow->env.log, JLOG_ERR, kFac, "Unknown header state[%u]",
                 quiven_xml_decl_state_get(s));
            quiven_set_last_error(QUIVEN_ERR_INTERNAL);
            return QUIVEN_RC_FAIL;
        }
    }
    if (final) {
        if (quiven_xml_decl_state_get(s) == QUIVEN_XML_DECL_FIRST) {
            s->resume = len;
            if (!take(inbytes_init(s)))
                return QUIVEN_RC_FAIL;
        }
        if (quiven_xml_decl_state_get(s) == QUIVEN_XML_DECL_BLANKS) {
            take(kStepDone);
        } else if (quiven_xml_decl_state_get(s) == QUIVEN_XML_DECL_COLLECT) {
            if (!take(parse_collected(s)))
                return QUIVEN_RC_FAIL;
        }
    }
    return (s->flags & QUIVEN_XML_DECL_OK) ? QUIVEN_XML_COMPLETED : d;
}

int quiven_xml_header_attack_chk(quiven_xml_state *s)
{
    if (!(s->flags & QUIVEN_XML_INVALID_PENDING))
        return QUIVEN_RC_OK;
    if (s->doc == nullptr) {
        if (!(s->flags & QUIVEN_XML_CLOSED))
            return QUIVEN_RC_OK;  // the document has not started: after the next feeding
        if (quiven_xml_doc_entry_create(s) == nullptr)
            return QUIVEN_RC_FAIL;
    }
    if (quiven_xml_attack_add(s, s->doc, kInvalidXml, kInvalidXmlPattern) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    s->flags = (s->flags | QUIVEN_XML_INVALID_DONE) & ~QUIVEN_XML_INVALID_PENDING;
    quiven_flow_mark_pending_entry(s->flow, s->doc);
    return QUIVEN_RC_ATTACK;
}

void quiven_xml_iconv_cache_free(const quiven_env *env, void *ctx)
{
    auto *c = static_cast<iconv_cache *>(ctx);
    if (c == nullptr)
        return;
    for (iconv_slot &s : c->slots)
        if (s.cd != kNoConverter)
            iconv_close(s.cd);
    quiven_mem_free(env->mem, c);
}
