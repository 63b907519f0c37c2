// Saving a request to a file: the request of a flow (and its response
// parts, when present) as HTTP-like text in QUIVEN_REQ_DUMP_PATH, so that a
// request that ran the analysis out of memory can be looked at later.
//
// The file is created exclusively with mode 0600: the first such request
// is kept, later ones are not written.  The values that carry secrets (the
// Authorization, Proxy-Authorization, Cookie and Set-Cookie headers, and
// entries marked sensitive or credential) are written as "***".
//
// Layout:
//   [method SP] URI [SP protocol] CRLF        when the URI part has data
//   spare part CRLF                           when part 7 has data
//   NAME: value CRLF ... CRLF                 when the headers part exists
//   body                                      when the body part exists
//   NAME: value CRLF ... CRLF                 response headers
//   response body

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <quiven_marsh.h>

#include "main/quiven_flow_int.h"

namespace {

const char *const kSecretHeaders[] = {"AUTHORIZATION", "PROXY-AUTHORIZATION", "COOKIE",
                                      "SET-COOKIE"};
constexpr char kMasked[] = "***";

// A file descriptor closed when it goes out of scope.
class dump_file {
public:
    explicit dump_file(int fd) : fd_(fd) {}
    dump_file(const dump_file &) = delete;
    dump_file &operator=(const dump_file &) = delete;
    ~dump_file()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Results are not checked: a dump is best effort, a partial file may
    // remain.
    void write(const char *bytes, size_t len)
    {
        while (len > 0) {
            ssize_t n = ::write(fd_, bytes, len);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            bytes += n;
            len -= static_cast<size_t>(n);
        }
    }
    void write(const char *text) { write(text, std::strlen(text)); }
    void write(const quiven_xstr &s) { write(s.data, s.len); }
    void write_chunks(const quiven_entry *e)
    {
        for (const quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next)
            write(c->data, c->len);
    }

private:
    int fd_;
};

bool secret_entry(const quiven_entry *e)
{
    return quiven_entry_sensitive(e) || (e->marks & QUIVEN_EM_CREDENTIAL) != 0;
}

bool secret_header(const quiven_xstr &name)
{
    for (const char *h : kSecretHeaders)
        if (name.len == std::strlen(h) && strncasecmp(name.data, h, name.len) == 0)
            return true;
    return false;
}

// An entry's bytes, or the mask for a secret one.
void write_value(dump_file &f, const quiven_entry *e)
{
    if (secret_entry(e))
        f.write(kMasked);
    else
        f.write_chunks(e);
}

struct header_walk {
    dump_file *file;
    const quiven_entry *part;
};

int header_cb(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t phase)
{
    auto &w = *static_cast<header_walk *>(user);
    if (phase != QUIVEN_PHASE_ENTER || e == nullptr)
        return QUIVEN_RC_OK;
    if (e == w.part)
        return QUIVEN_RC_OK;
    const quiven_entry_store *store = e->parent_store;
    if (quiven_entry_kind_of(e) == QUIVEN_KIND_VALUE && store != nullptr &&
        (store->key.flags & QUIVEN_STORE_KEY_KIND) == QUIVEN_STORE_KEY_STR) {
        const quiven_xstr &name = store->key.str;
        w.file->write(name);
        w.file->write(": ");
        if (secret_header(name))
            w.file->write(kMasked);
        else
            write_value(*w.file, e);
        w.file->write("\r\n");
    }
    return QUIVEN_RC_SKIP;
}

const quiven_entry_visitor kHeaderVisitor{
    header_cb, nullptr, nullptr, nullptr, nullptr, 0,
    QUIVEN_VISIT_SKIP_NESTED | QUIVEN_VISIT_ENTER | QUIVEN_VISIT_SYSTEM_STACK};

void write_headers(dump_file &f, quiven_flow *flow, quiven_entry *part)
{
    header_walk w{&f, part};
    (void)quiven_entry_traverse(part, &kHeaderVisitor, &w, &flow->env);
    f.write("\r\n");
}

bool has_data(const quiven_entry *e)
{
    return e != nullptr && e->data.first != nullptr;
}

}  // namespace

QUIVEN_EXPORT int quiven_save_req_to_file(quiven_flow *flow)
{
    try {
        if (flow == nullptr || flow->req == nullptr)
            return QUIVEN_RC_LIMIT;
        const quiven_http_req *req = flow->req;
        dump_file f(::open(QUIVEN_REQ_DUMP_PATH, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                           S_IRUSR | S_IWUSR));
        if (!f.ok())
            return QUIVEN_RC_LIMIT;
        if (const quiven_entry *uri = quiven_http_part_entry(req, QUIVEN_PART_URI); has_data(uri)) {
            if (req->method.len != 0) {
                f.write(req->method);
                f.write(" ");
            }
            write_value(f, uri);
            if (req->srv_proto.len != 0) {
                f.write(" ");
                f.write(req->srv_proto);
            }
            f.write("\r\n");
        }
        if (const quiven_entry *spare = quiven_http_part_entry(req, QUIVEN_PART_SPARE);
            has_data(spare)) {
            write_value(f, spare);
            f.write("\r\n");
        }
        if (quiven_entry *h = quiven_http_part_entry(req, QUIVEN_PART_HEADERS))
            write_headers(f, flow, h);
        if (const quiven_entry *body = quiven_http_part_entry(req, QUIVEN_PART_BODY))
            write_value(f, body);
        if (quiven_entry *h = quiven_http_part_entry(req, QUIVEN_PART_RSP_HEADERS))
            write_headers(f, flow, h);
        if (const quiven_entry *body = quiven_http_part_entry(req, QUIVEN_PART_RSP_BODY))
            write_value(f, body);
        return QUIVEN_RC_OK;
    } catch (...) {
        return QUIVEN_RC_LIMIT;
    }
}
