// Block pages: the page store filled at configuration time, the path of a
// page for a request, and the sending of the page (a file's content with
// its variables expanded, or an internal redirect).
//
// A page path computed from variables is served only when its real path is
// a stored page or lies inside a jorvane_block_page_add_dynamic_path
// directory (whole path components compared); anything else is answered
// like an empty path (403), so that a client cannot make the worker send
// any file it can read.
#include "jorvane_request.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// A file mapped read-only, released when it goes out of scope.
struct mapped_file {
    u_char *data = nullptr;
    size_t len = 0;
    // Tells an empty file from a failure: both leave data null, but an empty file ends with ok
    // true. Callers test ok before they use data or len, since a failed mmap leaves len already
    // set.
    bool ok = false;

    mapped_file(ngx_log_t *log, const char *path)
    {
        int fd = open(path, O_RDONLY);
        if (fd < 0) {
            ngx_log_error(NGX_LOG_CRIT, log, ngx_errno, "jorvane: open() [%s]", path);
            return;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            ngx_log_error(NGX_LOG_CRIT, log, ngx_errno, "jorvane: fstat [%s]", path);
            close(fd);
            return;
        }
        len = static_cast<size_t>(st.st_size);
        // mmap rejects a length of zero, so an empty file is left unmapped and still counts as
        // read.
        if (len > 0) {
            void *p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED) {
                ngx_log_error(NGX_LOG_CRIT, log, ngx_errno, "jorvane: mmap [%s]", path);
                close(fd);
                return;
            }
            data = static_cast<u_char *>(p);
        }
        // The mapping outlives the descriptor, so it can be closed here, and the destructor has
        // nothing but the mapping to release.
        close(fd);
        ok = true;
    }
    ~mapped_file()
    {
        if (data != nullptr) munmap(data, len);
    }
    // A copy would hold the same address, and the second destructor would unmap it again.
    mapped_file(const mapped_file &) = delete;
    mapped_file &operator=(const mapped_file &) = delete;
};

ngx_http_jorvane_main_conf_t *main_conf(ngx_conf_t *cf)
{
    return jorvane_conf_cast<ngx_http_jorvane_main_conf_t>(ngx_http_conf_get_module_main_conf(cf, ngx_http_jorvane_module));
}

// realpath of the first len bytes of text into pool, zero-terminated.
bool real_path(ngx_pool_t *pool, const u_char *text, size_t len, ngx_str_t *out)
{
    char in[PATH_MAX], res[PATH_MAX];
    // One byte is kept for the terminator: with a PATH_MAX of 4096, a text of 4095 bytes fits and
    // one of 4096 is refused. errno is set by hand because the callers log ngx_errno after a
    // failure.
    if (len >= sizeof in) {
        errno = ENAMETOOLONG;
        return false;
    }
    ngx_memcpy(in, text, len);
    in[len] = '\0';
    if (realpath(in, res) == nullptr) return false;
    const size_t n = strlen(res);
    out->data = static_cast<u_char *>(ngx_pnalloc(pool, n + 1));
    if (out->data == nullptr) return false;
    // The terminator is copied but not counted in out->len. Callers hand data straight to open(),
    // stat() and opendir() as a C string, so it must stay there.
    ngx_memcpy(out->data, res, n + 1);
    out->len = n;
    return true;
}

bool has_variables(const ngx_str_t &s) { return ngx_strlchr(s.data, s.data + s.len, '$') != nullptr; }

// A linear search by exact bytes. Stored paths come from real_path, so the argument must too;
// another spelling of the same file, such as one through a link, would not match. The result
// points into the array, and a later push can move the elements, so it should not be kept across
// store_page.
const jorvane_stored_page_t *find_page(const ngx_http_jorvane_main_conf_t *mcf, const ngx_str_t &path)
{
    const auto *p = static_cast<const jorvane_stored_page_t *>(mcf->pages->elts);
    for (ngx_uint_t i = 0; i < mcf->pages->nelts; i++)
        if (p[i].path.len == path.len && ngx_memcmp(p[i].path.data, path.data, path.len) == 0) return &p[i];
    return nullptr;
}

// The stored page of a real path, read and compiled when new.
const jorvane_stored_page_t *store_page(ngx_conf_t *cf, const ngx_str_t &path)
{
    ngx_http_jorvane_main_conf_t *mcf = main_conf(cf);
    // A file reached twice, by two directives or through a link, is stored once, and the second
    // call succeeds without reading it again.
    if (const jorvane_stored_page_t *p = find_page(mcf, path)) return p;
    mapped_file file(cf->log, reinterpret_cast<const char *>(path.data));
    if (!file.ok) return nullptr;
    ngx_str_t text = {file.len, static_cast<u_char *>(ngx_pnalloc(cf->pool, file.len ? file.len : 1))};
    if (text.data == nullptr) return nullptr;
    // The text is copied into the configuration pool because the mapping ends with this function,
    // while the compiled value goes on pointing at the text. The content is therefore fixed when
    // the configuration loads; a later edit on disk shows after a reload.
    if (file.len) ngx_memcpy(text.data, file.data, file.len);
    auto *page = static_cast<jorvane_stored_page_t *>(ngx_array_push(mcf->pages));
    if (page == nullptr) return nullptr;
    ngx_memzero(page, sizeof(*page));
    ngx_http_compile_complex_value_t ccv;
    ngx_memzero(&ccv, sizeof(ccv));
    ccv.cf = cf;
    ccv.value = &text;
    ccv.complex_value = &page->content;
    // Any "$" in the page is taken as the start of a variable. One without a name after it, as in
    // "$(", fails to compile, and that fails the whole directive.
    if (ngx_http_compile_complex_value(&ccv) != NGX_OK) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "jorvane: could not compile script for blocking page contents at \"%V\"",
                           &path);
        // Takes back the element just pushed, so that find_page never meets an entry without a
        // path.
        mcf->pages->nelts--;
        return nullptr;
    }
    page->path = path;
    return page;
}

// Both arguments must be real paths, without a trailing slash except for the root. For the
// directory "/srv/a", the file "/srv/a/x.html" has "/" at index 6 and matches; "/srv/ab/x.html"
// has "b" there and does not. The directory itself is not inside itself. The root needs its own
// case, since its one byte is already the slash.
bool inside(const ngx_str_t &dir, const ngx_str_t &file)
{
    if (dir.len == 1 && dir.data[0] == '/') return true;
    return file.len > dir.len && ngx_memcmp(file.data, dir.data, dir.len) == 0 && file.data[dir.len] == '/';
}

bool dynamic_page_allowed(ngx_http_request_t *r, const ngx_str_t &real)
{
    auto *mcf = jorvane_conf_cast<ngx_http_jorvane_main_conf_t>(ngx_http_get_module_main_conf(r, ngx_http_jorvane_module));
    // Stored pages are accepted first because they may lie outside the listed directories, for
    // instance a file named directly in a directive.
    if (find_page(mcf, real) != nullptr) return true;
    const auto *dirs = static_cast<const ngx_str_t *>(mcf->block_page_dirs->elts);
    for (ngx_uint_t i = 0; i < mcf->block_page_dirs->nelts; i++)
        if (inside(dirs[i], real)) return true;
    return false;
}

// The path of a slot for this request; is_file set from it.  NGX_ERROR,
// or NGX_DECLINED for a path that is not to be served.
ngx_int_t page_path(ngx_http_request_t *r, const jorvane_block_page_t *slot, ngx_str_t *path, bool *is_file)
{
    *is_file = slot->is_file == 1;
    *path = slot->path;
    // Without a script the path was settled at configuration time: it is empty, a redirect target,
    // or a real path already in the store.
    if (slot->path.len == 0 || slot->path_script == nullptr) return NGX_OK;
    ngx_str_t v;
    if (ngx_http_complex_value(r, slot->path_script, &v) != NGX_OK) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0, "jorvane: error expanding variables in block page path \"%V\"",
                      &slot->path);
        return NGX_ERROR;
    }
    // The expanded value decides the kind of page, whatever is_file says in the slot: with a
    // leading "&" it is a file, otherwise a redirect target. The same directive can thus give a
    // file for one request and a redirect for another. An empty value passes through here and is
    // answered 403 by the caller.
    if (v.len == 0 || v.data[0] != '&') {
        *is_file = false;
        *path = v;
        return NGX_OK;
    }
    *is_file = true;
    ngx_str_t real;
    // The path is resolved before it is checked, so ".." and links are judged by where they lead.
    // With the directory "/srv/p", the value "&/srv/p/../x" becomes "/srv/x" and is declined. A
    // file that does not exist is declined here as well.
    if (!real_path(r->pool, v.data + 1, v.len - 1, &real)) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, ngx_errno, "jorvane: could not get realpath() of \"%V\"", &v);
        return NGX_DECLINED;
    }
    if (!dynamic_page_allowed(r, real)) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "jorvane: block page \"%V\" is neither a stored page nor inside a dynamic page directory", &real);
        return NGX_DECLINED;
    }
    *path = real;
    return NGX_OK;
}

// The extension of the configured path: after its last ".", not across a
// "/", and not a "." right after "/".
ngx_str_t extension_of(const ngx_str_t &path)
{
    // Here i is one past the byte looked at, so at a match it is already the start of the
    // extension. For "/srv/403.html" the dot is at index 8, i is 9, and the result is the 4 bytes
    // "html". For "/srv/.html" the dot follows a slash and the result is empty.
    for (size_t i = path.len; i > 0; i--) {
        const u_char c = path.data[i - 1];
        if (c == '/') break;
        if (c == '.') {
            if (i >= 2 && path.data[i - 2] == '/') break;
            return {path.len - i, path.data + i};
        }
    }
    return {0, nullptr};
}

// Sends the header and the whole body as one buffer. data must live as long as the request,
// because output may still be pending when this returns.
ngx_int_t send_content(ngx_http_request_t *r, const jorvane_block_page_t *slot, u_char *data, size_t len)
{
    r->headers_out.status = static_cast<ngx_uint_t>(slot->response_code);
    r->headers_out.content_length_n = static_cast<off_t>(len);
    auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(&r->headers_out.headers));
    if (h == nullptr) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0, "jorvane: can't set `PageSpeed: off` header for the block page");
    } else {
        // The header filter skips entries whose hash is zero.
        h->hash = 1;
        ngx_str_set(&h->key, "PageSpeed");
        ngx_str_set(&h->value, "off");
        h->lowcase_key = reinterpret_cast<u_char *>(const_cast<char *>("pagespeed"));
    }
    // Taken from the configured text, not from the file served: "&/srv/$name.html" gives "html",
    // while "&/srv/$name" gives no extension and so the default type.
    r->exten = extension_of(slot->path);
    // Clearing drops any earlier Content-Length header and also resets content_length_n to -1, so
    // the length has to be set again after it.
    ngx_http_clear_content_length(r);
    r->headers_out.content_length_n = static_cast<off_t>(len);
    // ngx_http_set_content_type keeps a type that is already set; a zero length makes it look the
    // type up from r->exten.
    r->headers_out.content_type.len = 0;
    if (ngx_http_set_content_type(r) != NGX_OK) return NGX_HTTP_INTERNAL_SERVER_ERROR;
    ngx_int_t rc = ngx_http_send_header(r);
    // NGX_AGAIN passes this test on purpose: the header is still queued, and the body must be
    // queued behind it.
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) return rc;
    auto *b = static_cast<ngx_buf_t *>(ngx_calloc_buf(r->pool));
    if (b == nullptr) return NGX_HTTP_INTERNAL_SERVER_ERROR;
    b->pos = data;
    b->last = data + len;
    // An empty page must not be marked as memory: in the main request the buffer then carries just
    // the end-of-response flag, which the output filters accept with no bytes.
    b->memory = len > 0;
    // A subrequest must not end the whole response, so there just last_in_chain marks the end.
    b->last_buf = r == r->main;
    b->last_in_chain = 1;
    ngx_chain_t out = {b, nullptr};
    return ngx_http_output_filter(r, &out);
}

}  // namespace

char *ngx_http_jorvane_block_page_conf(ngx_conf_t *cf, jorvane_block_page_t *slot, const ngx_str_t &page)
{
    slot->path = page;
    // Stays as written when it is empty, a redirect target or has variables; the merge step
    // compiles the last kind. A fixed file is resolved and stored now, so a missing page stops the
    // configuration from loading instead of failing a request.
    if (page.len == 0 || page.data[0] != '&' || has_variables(page)) return NGX_CONF_OK;
    ngx_str_t real;
    if (!real_path(cf->pool, page.data + 1, page.len - 1, &real)) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno, "jorvane: could not get realpath() of \"%V\"", &page);
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    if (store_page(cf, real) == nullptr) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "jorvane: could not put to storage \"%V\"", &page);
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    slot->path = real;
    return NGX_CONF_OK;
}

char *ngx_http_jorvane_block_page_merge(ngx_conf_t *cf, const jorvane_block_page_t *prev, jorvane_block_page_t *conf)
{
    // A null data pointer means the directive was not given at this level. An empty path that was
    // given has data and is not overwritten, so it can switch off an inherited page. The script is
    // inherited together with the path it was compiled from.
    if (conf->path.data == nullptr) {
        conf->path = prev->path;
        conf->path_script = prev->path_script;
    }
    ngx_conf_merge_value(conf->response_code, prev->response_code, NGX_HTTP_FORBIDDEN);
    ngx_conf_merge_value(conf->is_file, prev->is_file, 0);
    // An inherited script is reused, so a path is compiled at the level where it was set.
    if (conf->path.len == 0 || conf->path_script != nullptr || !has_variables(conf->path)) return NGX_CONF_OK;
    auto *cv = static_cast<ngx_http_complex_value_t *>(ngx_pcalloc(cf->pool, sizeof(ngx_http_complex_value_t)));
    if (cv == nullptr) return static_cast<char *>(NGX_CONF_ERROR);
    ngx_http_compile_complex_value_t ccv;
    ngx_memzero(&ccv, sizeof(ccv));
    ccv.cf = cf;
    ccv.value = &conf->path;
    ccv.complex_value = cv;
    if (ngx_http_compile_complex_value(&ccv) != NGX_OK) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "jorvane: could not compile script for blocking page path \"%V\"",
                           &conf->path);
        return static_cast<char *>(NGX_CONF_ERROR);
    }
    conf->path_script = cv;
    return NGX_CONF_OK;
}

// jorvane_block_page_add_dynamic_path PATH...: every regular file of each
// directory (or the file) into the page store; the directories' real
// paths are kept for pages added later.
char *ngx_http_jorvane_block_page_dirs(ngx_conf_t *cf, ngx_http_jorvane_main_conf_t *mcf)
{
    auto *args = static_cast<ngx_str_t *>(cf->args->elts);
    // args[0] is the name of the directive itself.
    for (ngx_uint_t i = 1; i < cf->args->nelts; i++) {
        const ngx_str_t &arg = args[i];
        auto fail = [&](const char *why) {
            ngx_str_t reason = {strlen(why), reinterpret_cast<u_char *>(const_cast<char *>(why))};
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "jorvane: error on \"%V\" - %V \n", &arg, &reason);
            return static_cast<char *>(NGX_CONF_ERROR);
        };
        ngx_str_t real;
        if (!real_path(cf->pool, arg.data, arg.len, &real)) return fail("could not realpath()");
        struct stat st;
        if (stat(reinterpret_cast<const char *>(real.data), &st) != 0) return fail("could not stat()");
        if (S_ISREG(st.st_mode)) {
            if (store_page(cf, real) == nullptr) return fail("could not put into storage");
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        // The directory is recorded besides its files: a file added after loading is not in the
        // store, but dynamic_page_allowed can still accept it by this entry.
        auto *dir = static_cast<ngx_str_t *>(ngx_array_push(mcf->block_page_dirs));
        if (dir == nullptr) return fail("could not put into storage");
        *dir = real;
        DIR *d = opendir(reinterpret_cast<const char *>(real.data));
        if (d == nullptr) return fail("could not opendir()");
        char *rc = NGX_CONF_OK;
        while (const dirent *e = readdir(d)) {
            char path[PATH_MAX];
            int n = snprintf(path, sizeof path, "%s/%s", reinterpret_cast<const char *>(real.data), e->d_name);
            struct stat fst;
            // Subdirectories, "." and ".." are skipped, so loading does not descend. inside() does
            // accept files further down, and those are read from disk at each request. A name too
            // long for the buffer is skipped, not treated as an error.
            if (n <= 0 || static_cast<size_t>(n) >= sizeof path || stat(path, &fst) != 0 || !S_ISREG(fst.st_mode))
                continue;
            ngx_str_t file;
            if (!real_path(cf->pool, reinterpret_cast<u_char *>(path), static_cast<size_t>(n), &file)) {
                rc = fail("could not realpath()");
                // Leaves the loop rather than the function, so that closedir still runs.
                break;
            }
            // a link out of the directory is not one of its pages
            if (!inside(real, file)) continue;
            if (store_page(cf, file) == nullptr) {
                rc = fail("could not put into storage");
                break;
            }
        }
        closedir(d);
        if (rc != NGX_CONF_OK) return rc;
    }
    return NGX_CONF_OK;
}

// NGX_DONE means the request was handed on, and with finalize also that it was finalized here. Any
// other value is a status or error from a path that has not finalized the request, even when
// finalize is set, and the caller has to act on it.
ngx_int_t ngx_http_jorvane_send_block_page(ngx_http_request_t *r, ngx_uint_t slot_index, bool finalize)
{
    const ngx_http_jorvane_loc_conf_t *lcf = ngx_http_jorvane_loc(r);
    const jorvane_block_page_t *slot = &lcf->block_pages[slot_index];
    ngx_str_t path;
    bool is_file;
    ngx_int_t prc = page_path(r, slot, &path, &is_file);
    if (prc == NGX_ERROR) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0, "jorvane: could not get value of \"%V\"", &slot->path);
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (prc == NGX_DECLINED || path.len == 0) return NGX_HTTP_FORBIDDEN;
    // The page answers in place of the original request, so a POST becomes a GET, which the target
    // of a redirect can serve from static files. HEAD is kept so that no body is sent.
    if (r->method != NGX_HTTP_HEAD) {
        r->method = NGX_HTTP_GET;
        ngx_str_set(&r->method_name, "GET");
    }
    ngx_int_t rc;
    if (!is_file) {
        rc = path.data[0] == '@' ? ngx_http_named_location(r, &path) : ngx_http_internal_redirect(r, &path, &r->args);
        // Both redirect calls take an extra reference on the request; finalizing with NGX_DONE
        // gives one back.
        if (finalize) ngx_http_finalize_request(r, NGX_DONE);
        return NGX_DONE;
    }
    // The unread request body must be dropped, or its bytes would be taken for the next request on
    // a kept-alive connection.
    rc = ngx_http_discard_request_body(r);
    if (rc != NGX_OK) return rc;
    auto *mcf = jorvane_conf_cast<ngx_http_jorvane_main_conf_t>(ngx_http_get_module_main_conf(r, ngx_http_jorvane_module));
    // Not found here means the file is in a dynamic directory but was not loaded with the
    // configuration. It is then read from disk and sent as it is, variables included.
    if (const jorvane_stored_page_t *page = find_page(mcf, path)) {
        ngx_str_t content;
        if (ngx_http_complex_value(r, const_cast<ngx_http_complex_value_t *>(&page->content), &content) != NGX_OK) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "jorvane: error expanding variables in block page contents at \"%V\"\n", &path);
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        rc = send_content(r, slot, content.data, content.len);
    } else {
        mapped_file file(r->connection->log, reinterpret_cast<const char *>(path.data));
        if (!file.ok) return NGX_HTTP_INTERNAL_SERVER_ERROR;
        if (file.len > 0 && ngx_strlchr(file.data, file.data + file.len, '$') != nullptr)
            ngx_log_error(NGX_LOG_NOTICE, r->connection->log, 0,
                          "jorvane: blocking page \"%V\" contains variables, but they can not be expanded\n", &path);
        // the mapping ends with this call: the response gets a copy
        u_char *copy = static_cast<u_char *>(ngx_pnalloc(r->pool, file.len ? file.len : 1));
        if (copy == nullptr) return NGX_HTTP_INTERNAL_SERVER_ERROR;
        if (file.len) ngx_memcpy(copy, file.data, file.len);
        rc = send_content(r, slot, copy, file.len);
    }
    // Without finalize, NGX_OK and NGX_AGAIN both become NGX_DONE, since the response has already
    // been passed to the output filters; other results go back to the caller.
    if (rc != NGX_OK && rc != NGX_AGAIN && !finalize) return rc;
    if (finalize) ngx_http_finalize_request(r, rc);
    return NGX_DONE;
}
