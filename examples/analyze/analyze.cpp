// analyze: runs raw HTTP/1.1 requests through the analysis library with a
// rule pack and prints one verdict line per request.
//
//   analyze [-c chunk] [-m mode] [-o dir] [-a application id] [-s server address]
//           [-p server port] [-r remote address] <rules directory> <request file or directory>...
//
// The rules directory holds quiven.db (general rule database) and
// rules.lom (custom ruleset).  Each request file holds one request as it
// came over the wire: the request line, the headers, an empty line and the
// body (its Content-Length bytes, or chunked, or the rest of the file).  A
// directory stands for its files in name order.  Each request is fed as
// the web-server module feeds one: the request line, URI, path and query,
// the headers, one run, then the body in pieces of `chunk` bytes (default
// 4096) with a run after each, the finalisation and the commit.  The
// detection mode is `mode` (default 1, streaming).
//
// A response may follow the request in its file: right after the body (its
// Content-Length bytes or its chunks, then an optional line end) or, for a
// request with neither, right after the head; it begins with "HTTP/".  Its
// headers and body (its Content-Length bytes or the rest of the file) are
// handed over after the commit, headers then the body in one piece, as the
// web server's response filters hand them.
//
// With -o each request is serialized as for export into <dir>/<file
// name>.stream: with the response status, the application id (-a), the
// server address and port (-s, -p) and the client's address (-r) when
// given, and the flow tag
// "__attack_type" holding the request's attack mask.  The last column of
// the output is the size of the serialized request.
//
// Output, one line per request:
//
//   <pass|block>  <file name>  <attack types>  <points>  <serialized bytes>
//
// The verdict is "block" when the request has an attack of a type that
// blocks and the ruleset's flow tag "jorvane_mode" is "block" (or absent);
// the points are the attack list string.  The exit status is 0 when every
// request was analysed, 1 otherwise.

#include <arpa/inet.h>
#include <dirent.h>
#include <libconfig.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jlog.h"
#include "quiven.h"
#include "quiven_config.h"
#include "quiven_flow.h"
#include "quiven_flow_tag.h"
#include "quiven_handle.h"
#include "quiven_marsh.h"
#include "quiven_response.h"

namespace {

// Request parts of the library.
constexpr uint32_t kPartUri = 0;
constexpr uint32_t kPartPath = 1;
constexpr uint32_t kPartQuery = 2;
constexpr uint32_t kPartBody = 4;
// Attack types that never block on their own.
constexpr uint64_t kNonBlocking = UINT64_C(0x7f00048000);
constexpr size_t kPointsLimit = 64 * 1024;

struct Header {
    std::string name, value;
};

struct Response {
    std::string status;
    std::vector<Header> headers;
    std::string body;
};

struct Request {
    std::string method, target, proto;
    std::vector<Header> headers;
    std::string body;
    bool has_response = false;
    Response response;
};

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool starts_with(const std::string &s, size_t at, const char *prefix)
{
    return s.compare(at, std::strlen(prefix), prefix) == 0;
}

// The head from `at`: the start line and the header lines up to the empty
// line, each ending with "\r\n" or "\n"; `at` moves past it.
bool head_lines(const std::string &raw, size_t *at, std::string *first, std::vector<Header> *headers,
                std::string *why)
{
    auto line = [&](std::string *out) {
        size_t nl = raw.find('\n', *at);
        if (nl == std::string::npos)
            return false;
        *out = raw.substr(*at, nl - *at);
        if (!out->empty() && out->back() == '\r')
            out->pop_back();
        *at = nl + 1;
        return true;
    };
    if (!line(first) || first->empty()) {
        *why = "no start line";
        return false;
    }
    std::string h;
    for (;;) {
        if (!line(&h)) {
            *why = "the head does not end with an empty line";
            return false;
        }
        if (h.empty())
            return true;
        size_t colon = h.find(':');
        if (colon == std::string::npos || colon == 0) {
            *why = "malformed header line";
            return false;
        }
        headers->push_back({h.substr(0, colon), trim(h.substr(colon + 1))});
    }
}

// A response from `at`: the status line, the head, the body (its
// Content-Length bytes, else the rest).
bool parse_response(const std::string &raw, size_t at, Response *rsp, std::string *why)
{
    std::string first;
    if (!head_lines(raw, &at, &first, &rsp->headers, why))
        return false;
    std::istringstream sl(first);
    std::string proto;
    if (!(sl >> proto >> rsp->status) || rsp->status.size() != 3 ||
        !std::all_of(rsp->status.begin(), rsp->status.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        *why = "malformed response status line";
        return false;
    }
    rsp->body = raw.substr(at);
    for (const Header &x : rsp->headers)
        if (lower(x.name) == "content-length") {
            const unsigned long n = std::strtoul(x.value.c_str(), nullptr, 10);
            if (n > rsp->body.size()) {
                *why = "response body shorter than Content-Length";
                return false;
            }
            rsp->body.resize(n);
        }
    return true;
}

// The request, then the response when one follows.  False with a reason.
bool parse(const std::string &raw, Request *r, std::string *why)
{
    size_t at = 0;
    std::string first;
    if (!head_lines(raw, &at, &first, &r->headers, why)) {
        if (*why == "no start line")
            *why = "no request line";
        return false;
    }
    std::istringstream rl(first);
    if (!(rl >> r->method >> r->target >> r->proto)) {
        *why = "malformed request line";
        return false;
    }
    std::string length, coding;
    for (const Header &x : r->headers) {
        if (lower(x.name) == "content-length")
            length = x.value;
        if (lower(x.name) == "transfer-encoding")
            coding = lower(x.value);
    }
    size_t end = at;  // where the request ends
    if (coding.find("chunked") != std::string::npos) {
        size_t p = at;
        for (;;) {
            size_t nl = raw.find('\n', p);
            if (nl == std::string::npos) {
                *why = "chunked body cut short";
                return false;
            }
            const unsigned long n = std::strtoul(raw.c_str() + p, nullptr, 16);
            p = nl + 1;
            if (n == 0)
                break;
            if (n > raw.size() - p) {
                *why = "chunked body cut short";
                return false;
            }
            r->body.append(raw, p, n);
            p += n;
            if (p < raw.size() && raw[p] == '\r')
                p++;
            if (p < raw.size() && raw[p] == '\n')
                p++;
        }
        end = p;
    } else if (!length.empty()) {
        const unsigned long n = std::strtoul(length.c_str(), nullptr, 10);
        if (n > raw.size() - at) {
            *why = "body shorter than Content-Length";
            return false;
        }
        r->body = raw.substr(at, n);
        end = at + n;
    } else if (!starts_with(raw, at, "HTTP/")) {
        r->body = raw.substr(at);
        return true;
    }
    // The empty line after the chunks, or a line end after the body.
    if (starts_with(raw, end, "\r\n"))
        end += 2;
    else if (starts_with(raw, end, "\n"))
        end += 1;
    if (!starts_with(raw, end, "HTTP/"))
        return true;
    r->has_response = true;
    return parse_response(raw, end, &r->response, why);
}

bool run_ok(int r)
{
    return r != QUIVEN_RC_FAIL;
}

struct Verdict {
    bool block = false;
    uint64_t attacks = 0;
    std::string points;
    std::string stream;
};

// What -o, -a, -s and -p put into the serialized request.
struct Serving {
    bool exporting = false;  // -o given
    bool has_app = false;
    int64_t app = -1;
    std::string addr;  // 4 or 16 address bytes, or empty
    std::string remote;  // idem, the client's
    std::string port;
};

// An unsigned integer in its smallest MessagePack form.
std::string msgpack_uint(uint64_t v)
{
    std::string out;
    auto be = [&](int bytes) {
        for (int i = bytes - 1; i >= 0; i--)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    if (v <= 0x7f) {
        be(1);
    } else if (v <= 0xff) {
        out.push_back(static_cast<char>(0xcc));
        be(1);
    } else if (v <= 0xffff) {
        out.push_back(static_cast<char>(0xcd));
        be(2);
    } else if (v <= 0xffffffffu) {
        out.push_back(static_cast<char>(0xce));
        be(4);
    } else {
        out.push_back(static_cast<char>(0xcf));
        be(8);
    }
    return out;
}

// The response after the commit: its status, each header (the last one
// marked), then the body in one piece.
bool respond(quiven_http_req *req, const Response &rsp)
{
    if (quiven_http_req_rsp_status_set(req, rsp.status.data(), rsp.status.size(), 1) != QUIVEN_RC_OK)
        return false;
    for (size_t i = 0; i < rsp.headers.size(); i++) {
        quiven_str n{rsp.headers[i].name.size(), const_cast<char *>(rsp.headers[i].name.data())};
        quiven_str val{rsp.headers[i].value.size(), const_cast<char *>(rsp.headers[i].value.data())};
        if (!run_ok(quiven_http_resp_header_process(req, &n, &val, i + 1 == rsp.headers.size())))
            return false;
    }
    return run_ok(quiven_http_resp_body_process(req, rsp.body.data(), rsp.body.size(),
                                                QUIVEN_RESP_BODY_LAST | QUIVEN_RESP_BODY_COPY));
}

// The serving fields and the attack tag, set before the serialization.
bool export_fields(quiven_flow *flow, quiven_http_req *req, const Serving &serving, uint64_t attacks)
{
    if (serving.has_app && quiven_http_req_instance_set(req, serving.app) != QUIVEN_RC_OK)
        return false;
    if (!serving.addr.empty() &&
        quiven_http_req_srv_addr_set(req, serving.addr.data(), serving.addr.size(), 1) != QUIVEN_RC_OK)
        return false;
    if (!serving.remote.empty() &&
        quiven_http_req_rem_addr_set(req, serving.remote.data(), serving.remote.size(), 1) != QUIVEN_RC_OK)
        return false;
    if (!serving.port.empty() &&
        quiven_http_req_srv_port_set(req, serving.port.data(), serving.port.size(), 1) != QUIVEN_RC_OK)
        return false;
    char name[] = "__attack_type";
    std::string mask = msgpack_uint(attacks);
    quiven_str key{sizeof(name) - 1, name}, value{mask.size(), mask.data()};
    return quiven_flow_tag_upsert(flow, &key, &value, QUIVEN_TAG_COPY_KEY | QUIVEN_TAG_COPY_VALUE) ==
           QUIVEN_RC_OK;
}

// One entry of a part, filled and queued.
bool part_add(quiven_flow *flow, quiven_http_req *req, uint32_t part, const std::string &text)
{
    quiven_entry *e = quiven_http_entry_prepare(req, part);
    return e != nullptr &&
           quiven_entry_buf_add(flow, e, text.data(), text.size(),
                                QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST) == QUIVEN_RC_OK &&
           quiven_flow_mark_pending_entry(flow, e) == QUIVEN_RC_OK;
}

// The ruleset's mode tag: block unless it names another mode.
bool blocking_mode(quiven_flow *flow)
{
    char name[] = "jorvane_mode";
    quiven_str key{sizeof(name) - 1, name}, value{};
    if (quiven_flow_tag_get(flow, &key, &value, nullptr) != QUIVEN_RC_OK || value.len < 1)
        return true;
    // A MessagePack fixstr, str8 or bin8 holding the mode's name.
    const auto *p = reinterpret_cast<const unsigned char *>(value.data);
    size_t off = (p[0] & 0xe0) == 0xa0 ? 1 : 2;
    if (off > value.len)
        return true;
    std::string mode(value.data + off, value.len - off);
    return mode == "block" || mode == "aggressive";
}

bool analyze(quiven_handle *handle, jlog *log, const Request &r, size_t chunk, const Serving &serving,
             Verdict *v, std::string *why)
{
    std::unique_ptr<quiven_flow, void (*)(quiven_flow *)> flow(quiven_flow_alloc(handle, 0, log),
                                                                quiven_flow_free);
    quiven_http_req *req = flow ? quiven_http_req_alloc(flow.get()) : nullptr;
    if (req == nullptr) {
        *why = quiven_get_last_error_message();
        return false;
    }
    quiven_http_req_method_set(req, r.method.data(), r.method.size(), 1);
    quiven_http_req_srv_proto_set(req, r.proto.data(), r.proto.size(), 1);
    // The client as the module records it: the raw address bytes and the
    // port's digits (the store refuses a request without an address).
    static const char kClientAddr[] = {127, 0, 0, 1};
    quiven_http_req_rem_addr_set(req, kClientAddr, sizeof kClientAddr, 1);
    quiven_http_req_rem_port_set(req, "40000", 5, 1);
    const size_t q = r.target.find('?');
    bool ok = part_add(flow.get(), req, kPartUri, r.target) &&
              part_add(flow.get(), req, kPartPath, r.target.substr(0, q));
    if (ok && q != std::string::npos)
        ok = part_add(flow.get(), req, kPartQuery, r.target.substr(q + 1));
    for (size_t i = 0; ok && i < r.headers.size(); i++) {
        quiven_str n{r.headers[i].name.size(), const_cast<char *>(r.headers[i].name.data())};
        quiven_str val{r.headers[i].value.size(), const_cast<char *>(r.headers[i].value.data())};
        const int h = quiven_http_add_pending_header(req, &n, &val, i + 1 == r.headers.size());
        ok = h == QUIVEN_RC_OK || h == QUIVEN_RC_ATTACK;
    }
    ok = ok && run_ok(quiven_flow_run(flow.get()));
    if (ok && !r.body.empty()) {
        quiven_entry *b = quiven_http_entry_prepare(req, kPartBody);
        ok = b != nullptr;
        for (size_t off = 0; ok && off < r.body.size(); off += chunk) {
            const size_t n = std::min(chunk, r.body.size() - off);
            const bool last = off + n == r.body.size();
            ok = quiven_entry_buf_add(flow.get(), b, r.body.data() + off, n,
                                      QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0)) ==
                     QUIVEN_RC_OK &&
                 run_ok(quiven_flow_do(flow.get(), b));
        }
    }
    ok = ok && quiven_http_req_finalize(req) == QUIVEN_RC_OK &&
         run_ok(quiven_flow_do(flow.get(), quiven_http_req_entry(req))) &&
         quiven_http_req_commit(req, quiven_http_req_entry(req)) == QUIVEN_RC_OK;
    if (!ok) {
        *why = quiven_get_last_error_message();
        return false;
    }
    if (r.has_response && !respond(req, r.response)) {
        *why = quiven_get_last_error_message();
        return false;
    }
    v->attacks = quiven_http_req_aggr_attacks_get(req);
    v->block = (v->attacks & ~kNonBlocking) != 0 && blocking_mode(flow.get());
    quiven_str points{};
    if (v->attacks != 0 &&
        quiven_get_attack_list_string(flow.get(), &points, nullptr, kPointsLimit) == QUIVEN_RC_OK) {
        v->points.assign(points.data, points.len);
        std::free(points.data);
    }
    if (serving.exporting && !export_fields(flow.get(), req, serving, v->attacks)) {
        *why = quiven_get_last_error_message();
        return false;
    }
    quiven_obj_stream *s = quiven_http_req_to_stream(req);
    if (s == nullptr) {
        *why = quiven_get_last_error_message();
        return false;
    }
    size_t size = 0;
    const char *bytes = quiven_obj_stream_data(s, &size);
    v->stream.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? size : 0);
    quiven_obj_stream_destroy(s);
    return true;
}

std::string attack_names(uint64_t mask)
{
    std::string out;
    for (uint32_t t = 0; t < 64; t++) {
        if (!((mask >> t) & 1))
            continue;
        const char *n = quiven_vuln_get_attack_type_name(t);
        out += (out.empty() ? "" : ",") + std::string(n != nullptr ? n : std::to_string(t).c_str());
    }
    return out.empty() ? "-" : out;
}

std::vector<std::string> request_files(const char *arg)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(arg)) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(std::string(arg) + "/" + e->d_name);
        closedir(d);
        std::sort(out.begin(), out.end());
    } else {
        out.emplace_back(arg);
    }
    return out;
}

bool write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    return out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) && out.flush();
}

bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: analyze [-c chunk] [-m mode] [-o dir] [-a application id] [-s server address]\n"
                         "               [-p server port] [-r remote address] <rules directory>\n"
                         "               <request file or directory>...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    size_t chunk = 4096;
    uint32_t mode = 1;
    std::string out_dir;
    Serving serving;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const char *arg = argv[i + 1];
        char *end = nullptr;
        const unsigned long n = std::strtoul(arg, &end, 10);
        const bool number = *arg != '\0' && *end == '\0';
        if (std::strcmp(argv[i], "-c") == 0 && number && n > 0) {
            chunk = n;
        } else if (std::strcmp(argv[i], "-m") == 0 && number && n <= 3) {
            mode = static_cast<uint32_t>(n);
        } else if (std::strcmp(argv[i], "-o") == 0 && *arg != '\0') {
            out_dir = arg;
            serving.exporting = true;
        } else if (std::strcmp(argv[i], "-a") == 0 && *arg != '\0') {
            const long long id = std::strtoll(arg, &end, 10);
            if (*end != '\0')
                return usage();
            serving.has_app = true;
            serving.app = id;
        } else if (std::strcmp(argv[i], "-s") == 0 || std::strcmp(argv[i], "-r") == 0) {
            unsigned char buf[16];
            const bool v6 = std::strchr(arg, ':') != nullptr;
            if (inet_pton(v6 ? AF_INET6 : AF_INET, arg, buf) != 1)
                return usage();
            (argv[i][1] == 's' ? serving.addr : serving.remote).assign(reinterpret_cast<char *>(buf), v6 ? 16 : 4);
        } else if (std::strcmp(argv[i], "-p") == 0 && number && n > 0 && n <= 65535) {
            serving.port = arg;
        } else {
            return usage();
        }
    }
    if (argc - i < 2)
        return usage();
    const std::string rules = argv[i++];

    jlog *log = jlog_create();
    jlog_driver *drv = jlog_file_driver_open();
    if (log == nullptr || drv == nullptr) {
        std::fprintf(stderr, "analyze: cannot create the logger\n");
        return 1;
    }
    jlog_file_set_file(drv, "stderr");
    jlog_file_set_fmt(drv, JLOG_FMT_FACILITY | JLOG_FMT_SEVNAME);
    jlog_set_driver(log, drv);
    jlog_driver_unref(drv);
    const char mask[] = "err+";
    jlog_set_mask(log, mask, sizeof(mask) - 1);

    quiven_conf *conf = quiven_conf_alloc(nullptr);
    const std::string text = "modules_mask = [\"all\"];\nfiles = { db = \"" + rules + "/quiven.db\"; lom = \"" +
                             rules + "/rules.lom\"; };\n";
    if (conf == nullptr || config_read_string(quiven_conf_obj(conf), text.c_str()) != CONFIG_TRUE) {
        std::fprintf(stderr, "analyze: cannot build the configuration\n");
        return 1;
    }
    quiven_handle *handle = quiven_handle_alloc(conf, 0, log);
    quiven_conf_free(conf);
    if (handle == nullptr) {
        std::fprintf(stderr, "analyze: cannot load the rules of %s: %s\n", rules.c_str(),
                     quiven_get_last_error_message());
        return 1;
    }
    quiven_handle_ld_mode_set(handle, mode, log);

    int status = 0;
    for (; i < argc; i++) {
        for (const std::string &path : request_files(argv[i])) {
            const std::string name = path.substr(path.find_last_of('/') + 1);
            std::string raw, why;
            Request r;
            Verdict v;
            if (!read_file(path, &raw)) {
                std::fprintf(stderr, "analyze: %s: cannot read\n", path.c_str());
                status = 1;
            } else if (!parse(raw, &r, &why) || !analyze(handle, log, r, chunk, serving, &v, &why)) {
                std::fprintf(stderr, "analyze: %s: %s\n", path.c_str(), why.c_str());
                status = 1;
            } else if (!out_dir.empty() && !write_file(out_dir + "/" + name + ".stream", v.stream)) {
                std::fprintf(stderr, "analyze: %s/%s.stream: cannot write\n", out_dir.c_str(), name.c_str());
                status = 1;
            } else {
                std::printf("%-5s  %-28s  %-6s  %-40s  %zu\n", v.block ? "block" : "pass", name.c_str(),
                            attack_names(v.attacks).c_str(), v.points.empty() ? "-" : v.points.c_str(),
                            v.stream.size());
            }
        }
    }
    quiven_handle_unref(handle, log);
    jlog_unref(log);
    return status;
}
