// The node configuration file as the module reads it: one YAML document
// (libyaml's document loader), a handful of keys in three sections, every
// missing or unreadable value replaced by its default.
#include "jorvane_node_yaml.h"

#include <yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

namespace {

constexpr uint64_t kMaxPort = 65535;

// Releases the parser on every way out of with_parser(), exceptions included; load() has dropped
// its document by then.
struct parser_guard {
    yaml_parser_t *p;
    ~parser_guard() { yaml_parser_delete(p); }
};
// A loaded document; a failed load has released its own nodes.
struct document_guard {
    yaml_document_t *d;
    ~document_guard() { yaml_document_delete(d); }
};
struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};

// The view points into the document, so it must not outlive it. It goes by length and may contain
// zero bytes.
std::string_view scalar_of(const yaml_node_t *n)
{
    return {reinterpret_cast<const char *>(n->data.scalar.value), n->data.scalar.length};
}

// The value of key in a mapping node; null for any other node, a
// missing key, or a non-scalar value when scalar is asked for.
yaml_node_t *lookup(yaml_document_t *doc, yaml_node_t *map, std::string_view key)
{
    // Accepting a null map lets fill() pass on a section that isn't there: its keys simply count
    // as missing.
    if (map == nullptr || map->type != YAML_MAPPING_NODE) return nullptr;
    // The first matching key wins if a key is repeated.
    for (yaml_node_pair_t *p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; p++) {
        yaml_node_t *k = yaml_document_get_node(doc, p->key);
        if (k == nullptr || k->type != YAML_SCALAR_NODE || scalar_of(k) != key) continue;
        return yaml_document_get_node(doc, p->value);
    }
    return nullptr;
}

std::optional<std::string_view> scalar(yaml_document_t *doc, yaml_node_t *map, std::string_view key)
{
    yaml_node_t *v = lookup(doc, map, key);
    // A missing key and a key holding a list or mapping look the same to the readers: both leave
    // the default. A key with an empty value yields an empty view instead.
    if (v == nullptr || v->type != YAML_SCALAR_NODE) return std::nullopt;
    return scalar_of(v);
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Leading blanks, a sign, at least one digit; what follows is ignored.
// Saturates instead of overflowing.
std::optional<int64_t> leading_signed(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && is_blank(s[i])) i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // A sign alone, or blanks alone, is not a number. "80abc" gives 80 and "-8x" gives -8.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        const int d = s[i] - '0';
        // The test comes before the multiplication so nothing overflows: at 922337203685477580 a
        // next digit 7 still fits exactly, while 8 gives the maximum. Once there, further digits
        // keep it there.
        v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
    }
    return negative ? -v : v;
}

// Decimal digits only, the whole scalar, within 64 bits.
std::optional<uint64_t> whole_unsigned(std::string_view s)
{
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Refuses where leading_signed() saturates: a value beyond 64 bits counts as unreadable.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool equals_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        // Only a is lowered, so b must be given in lower case. Just ASCII letters change, whatever
        // the locale.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Takes true or false in any letter case, or a leading number: "1" is true, "0" and "-1" are
// false. Other text, such as "yes", leaves *out as it was.
void read_bool(yaml_document_t *doc, yaml_node_t *map, std::string_view key, bool *out)
{
    auto s = scalar(doc, map, key);
    if (!s) return;
    if (equals_nocase(*s, "true")) {
        *out = true;
    } else if (equals_nocase(*s, "false")) {
        *out = false;
    } else if (auto n = leading_signed(*s)) {
        *out = *n > 0;
    }
}

// A signed number; a negative one leaves the default.
void read_signed(yaml_document_t *doc, yaml_node_t *map, std::string_view key, uint64_t *out)
{
    auto s = scalar(doc, map, key);
    if (!s) return;
    auto n = leading_signed(*s);
    if (n && *n >= 0) *out = static_cast<uint64_t>(*n);
}

// Stricter than read_signed(): "4k" or "+4" keeps the default here, where the other reader would
// take 4.
void read_unsigned(yaml_document_t *doc, yaml_node_t *map, std::string_view key, uint64_t *out)
{
    auto s = scalar(doc, map, key);
    if (!s) return;
    if (auto n = whole_unsigned(*s)) *out = *n;
}

// The result tells whether the key held a scalar, even an empty one; *out is untouched when it
// didn't.
bool read_string(yaml_document_t *doc, yaml_node_t *map, std::string_view key, std::string *out)
{
    auto s = scalar(doc, map, key);
    if (!s) return false;
    out->assign(s->data(), s->size());
    return true;
}

// The credentials travel in header lines: no control bytes, no blanks.
bool header_safe(std::string_view s)
{
    // As unsigned char, bytes from 0x80 up pass; with a signed char they would be negative and be
    // refused as control bytes.
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

// The host goes into an upstream's server line and the Host header: a
// name, an IPv4 address or a bracketed IPv6 address.
bool host_safe(std::string_view s)
{
    // Judges the characters, not the form of the address. Blanks, ';', '/' and quotes are outside
    // the set.
    for (unsigned char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

void fill(yaml_document_t *doc, yaml_node_t *root, jorvane_node_conf *out)
{
    // Either section may come back null, and the reads below then keep the defaults.
    yaml_node_t *api = lookup(doc, root, "api");
    yaml_node_t *exp = lookup(doc, root, "export_attacks");
    read_string(doc, root, "hostname", &out->hostname);
    // jcli keeps the credentials in the api section
    if (!read_string(doc, api, "uuid", &out->uuid)) read_string(doc, root, "uuid", &out->uuid);
    // The top level is asked only if the api section has no such scalar. An empty one there counts
    // as found, so the check for mandatory values in load() rejects it.
    if (!read_string(doc, api, "secret", &out->secret)) read_string(doc, root, "secret", &out->secret);
    read_bool(doc, api, "use_ssl", &out->use_ssl);
    read_bool(doc, api, "ca_verify", &out->ca_verify);
    read_signed(doc, api, "port", &out->port);
    read_string(doc, api, "host", &out->host);
    // Remembers that the file named a CA file itself, as opposed to ca_file holding its default.
    out->ca_file_named = read_string(doc, api, "ca_file", &out->ca_file);
    read_signed(doc, exp, "threads", &out->threads);
    // The limits are applied after reading, so they cover the default too: 0 becomes 1, and a
    // larger number is cut to the maximum.
    if (out->threads == 0) out->threads = 1;
    if (out->threads > kJorvaneNodeMaxThreads) out->threads = kJorvaneNodeMaxThreads;
    read_unsigned(doc, exp, "api_chunk", &out->api_chunk);
    if (out->api_chunk == 0) out->api_chunk = 1;
    read_unsigned(doc, exp, "api_chunk_size", &out->api_chunk_size);
}

// Returns rc so that a caller can record the message and leave in one statement.
jorvane_node_yaml_rc fail(jorvane_node_yaml_error *err, jorvane_node_yaml_rc rc, std::string message)
{
    err->message = std::move(message);
    return rc;
}

jorvane_node_yaml_rc load(const char *name, yaml_parser_t *parser, jorvane_node_conf *out, jorvane_node_yaml_error *err)
{
    yaml_document_t document;
    // Loads the first document only; anything after it in the stream is not looked at.
    if (!yaml_parser_load(parser, &document)) {
        const yaml_mark_t &m = parser->problem_mark;
        if (parser->error == YAML_MEMORY_ERROR) return fail(err, JORVANE_NODE_YAML_MEMORY, "jorvane: memory allocation error");
        // libyaml counts lines and columns from zero, hence the added ones.
        return fail(err, JORVANE_NODE_YAML_SYNTAX,
                    std::string("jorvane: ") + name + ": line[" + std::to_string(m.line + 1) + "], column[" +
                        std::to_string(m.column + 1) + "]: cannot parse: " +
                        (parser->problem != nullptr ? parser->problem : "unknown error"));
    }
    // Created only after a successful load; from here on each return releases the nodes.
    document_guard guard{&document};
    yaml_document_t *doc = &document;
    yaml_node_t *root = yaml_document_get_root_node(doc);
    // An input without any document loads successfully but has no root node.
    if (root == nullptr)
        return fail(err, JORVANE_NODE_YAML_NO_ROOT, std::string("jorvane: ") + name + ": cannot get the root of the document");
    *out = jorvane_node_conf{};
    // *out is overwritten before the checks, so after a MISSING or INVALID result it holds the
    // rejected values. After a syntax error it is untouched.
    fill(doc, root, out);
    // A CA file is demanded only when TLS and verification are both on.
    if (out->uuid.empty() || out->secret.empty() || out->host.empty() || out->port == 0 ||
        (out->use_ssl && out->ca_verify && out->ca_file.empty()))
        return fail(err, JORVANE_NODE_YAML_MISSING, std::string("jorvane: ") + name + ": mandatory parameters missing");
    // Only the first bad value is reported, in the order tested. A zero byte in ca_file would cut
    // the path short wherever it is used as a C string.
    const char *bad = nullptr;
    if (!header_safe(out->uuid)) bad = "uuid";
    else if (!header_safe(out->secret)) bad = "secret";
    else if (!host_safe(out->host)) bad = "api.host";
    else if (out->port > kMaxPort) bad = "api.port";
    else if (out->ca_file.find('\0') != std::string::npos) bad = "api.ca_file";
    if (bad != nullptr)
        return fail(err, JORVANE_NODE_YAML_INVALID, std::string("jorvane: ") + name + ": invalid value of \"" + bad + "\"");
    return JORVANE_NODE_YAML_OK;
}

// Shared frame of both entry points: input attaches the source to a fresh parser, then load() does
// the work. Building strings can throw, and under noexcept that would end the process, so
// std::bad_alloc becomes a return code.
template <class Input>
jorvane_node_yaml_rc with_parser(const char *name, jorvane_node_conf *out, jorvane_node_yaml_error *err, Input input) noexcept
{
    try {
        yaml_parser_t parser;
        if (!yaml_parser_initialize(&parser)) return fail(err, JORVANE_NODE_YAML_MEMORY, "jorvane: memory allocation error");
        parser_guard guard{&parser};
        input(&parser);
        return load(name, &parser, out, err);
    } catch (const std::bad_alloc &) {
        // Clearing needs no allocation, so this path can't fail again; callers must expect an
        // empty message with the MEMORY code.
        err->message.clear();
        return JORVANE_NODE_YAML_MEMORY;
    }
}

}  // namespace

jorvane_node_yaml_rc jorvane_node_yaml_parse_bytes(const char *name, const void *data, size_t len,
                                                   jorvane_node_conf *out, jorvane_node_yaml_error *err) noexcept
{
    return with_parser(name, out, err, [&](yaml_parser_t *p) {
        // The parser reads the caller's buffer in place, and it is gone before this call returns.
        yaml_parser_set_input_string(p, static_cast<const unsigned char *>(data), len);
    });
}

jorvane_node_yaml_rc jorvane_node_yaml_parse_file(const char *path, jorvane_node_conf *out,
                                                  jorvane_node_yaml_error *err) noexcept
{
    // libyaml doesn't close the file it reads. f lives until with_parser() has deleted the parser,
    // and closes it then.
    std::unique_ptr<FILE, file_closer> f(std::fopen(path, "rb"));
    if (!f) {
        // Saved first, because building the message may change errno. The code and sys_errno reach
        // the caller even if there is no memory for the text.
        const int e = errno;
        err->sys_errno = e;
        try {
            err->message = std::string("jorvane: cannot open[") + path + "]: " + std::strerror(e);
        } catch (const std::bad_alloc &) {
            err->message.clear();
        }
        return JORVANE_NODE_YAML_OPEN;
    }
    return with_parser(path, out, err, [&](yaml_parser_t *p) { yaml_parser_set_input_file(p, f.get()); });
}
