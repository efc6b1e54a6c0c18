// httpd's request as a source of the exchange: the request from httpd's
// request_rec, the body through httpd's input filters, the response into
// httpd's request_rec.
#include "tolva_httpd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apr_buckets.h"
#include "apr_strings.h"
#include "exchange.h"
#include "http_connection.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "tolva_bytes.h"

// APR's ring macros (APR_BRIGADE_LAST, ...) take a member's offset through a
// null pointer in C++, which the sanitizers rightly call undefined; offsetof
// gives the same number.
#undef APR_OFFSETOF
#define APR_OFFSETOF(s_type, field) offsetof(s_type, field)

namespace
{

// A body the module left unread is taken off up to this much, so that the
// connection can carry the next request; a longer one closes it, as httpd
// would not read it either after a 413.
constexpr long kDrainMax = 1024L * 1024;

struct httpd_source {
    request_rec *r = nullptr;
    const tolva_httpd_settings *settings = nullptr;
    apr_bucket_brigade *brigade = nullptr;
    bool ended = false;       // httpd's filters gave the end of the body
    bool answered = false;    // they answered the request themselves (AP_FILTER_ERROR)
    int spool_fd = -1;        // a chunked body taken in whole, or -1
    std::string spool_error;  // why it could not be
};

// One read of up to n bytes from httpd's input filters, which de-chunk the
// body, count it against LimitRequestBody and wait within Timeout.  This is
// the read of ap_get_client_block, which gives -1 for every failure; the
// status kept here tells a client's silence from a broken body.
long read_filters(httpd_source &source, char *buf, long n)
{
    if (source.ended || n <= 0) return 0;
    request_rec *r = source.r;
    if (source.brigade == nullptr) source.brigade = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    for (;;) {
        apr_status_t rv = ap_get_brigade(r->input_filters, source.brigade, AP_MODE_READBYTES, APR_BLOCK_READ,
                                         static_cast<apr_off_t>(n));
        if (rv != APR_SUCCESS) {
            apr_brigade_cleanup(source.brigade);
            if (rv == AP_FILTER_ERROR) source.answered = true;
            r->connection->keepalive = AP_CONN_CLOSE;
            return APR_STATUS_IS_TIMEUP(rv) ? TOLVA_SOURCE_TIMED_OUT : TOLVA_SOURCE_FAILED;
        }
        bool eos = !APR_BRIGADE_EMPTY(source.brigade) && APR_BUCKET_IS_EOS(APR_BRIGADE_LAST(source.brigade));
        apr_size_t length = static_cast<apr_size_t>(n);
        rv = apr_brigade_flatten(source.brigade, buf, &length);
        apr_brigade_cleanup(source.brigade);
        if (rv != APR_SUCCESS) return TOLVA_SOURCE_FAILED;
        if (eos) source.ended = true;
        if (length > 0 || eos) return static_cast<long>(length);
    }
}

void close_spool(void *data)
{
    ::close(static_cast<int>(reinterpret_cast<intptr_t>(data)));
}

// Reads a chunked body whole into an unlinked file of p: its length, or -1
// with spool_error set, or a status (413, 408) to answer.
long spool_chunked(httpd_source &source, tb_pool *p, int &status)
{
    const char *dir = source.settings->temp_dir;
    if (dir == nullptr) dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    std::string name = std::string(dir) + "/tolva-chunked-XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        source.spool_error = "cannot make a file for a chunked body in " + std::string(dir) + ": " + strerror(errno);
        return -1;
    }
    // Unlinked at once: nothing is left behind, whatever ends the process.
    ::unlink(name.c_str());
    tb_register_cleanup(p, reinterpret_cast<void *>(static_cast<intptr_t>(fd)), close_spool, tb_null_cleanup);
    source.spool_fd = fd;
    long most = source.settings->chunked_max == 0 ? TOLVA_HTTPD_CHUNKED_MAX : source.settings->chunked_max;
    long length = 0;
    const long size = 65536;
    char *buf = static_cast<char *>(tb_palloc(p, size));
    for (;;) {
        long got = read_filters(source, buf, size);
        if (got == 0) break;
        if (got < 0) {
            status = got == TOLVA_SOURCE_TIMED_OUT ? 408 : 400;
            return -1;
        }
        length += got;
        if (most > 0 && length > most) {
            source.r->connection->keepalive = AP_CONN_CLOSE;
            status = 413;
            return -1;
        }
        for (long written = 0; written < got;) {
            ssize_t count = ::write(fd, buf + written, static_cast<size_t>(got - written));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                source.spool_error = std::string("cannot write a chunked body: ") + strerror(errno);
                return -1;
            }
            written += count;
        }
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        source.spool_error = std::string("cannot read a chunked body back: ") + strerror(errno);
        return -1;
    }
    return length;
}

struct header_copy {
    tb_table *table;
    bool chunked;  // Transfer-Encoding and Content-Length give way to the length spooled
};

int copy_header_in(void *data, const char *name, const char *value)
{
    auto &copy = *static_cast<header_copy *>(data);
    if (copy.chunked &&
        (tolva::ascii_casecmp(name, "Transfer-Encoding") == 0 || tolva::ascii_casecmp(name, "Content-Length") == 0))
        return 1;
    tb_table_add(copy.table, name, value != nullptr ? value : "");
    return 1;
}

tb_request_rec *make_request(void *data, tb_pool *p, tolva_source_request *made)
{
    auto &source = *static_cast<httpd_source *>(data);
    request_rec *r = source.r;
    const char *path_info = r->path_info != nullptr && *r->path_info != '\0' ? r->path_info : nullptr;
    // httpd has decoded the path once; the library must not decode it again.
    tb_request_rec *tr = tolva_request_new_decoded(p, r->method, r->uri, path_info, r->args);
    int status = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    long length = -1;
    if (status == OK && r->read_chunked) {
        length = spool_chunked(source, p, status);
        if (length < 0 && status == OK) {
            made->error = tb_pstrdup(p, source.spool_error.c_str());
            return nullptr;
        }
    }
    header_copy copy{tr->headers_in, r->read_chunked != 0};
    apr_table_do(copy_header_in, &copy, r->headers_in, nullptr);
    if (status != OK) {
        made->refusal = status;
        made->announced = 0;
        r->connection->keepalive = AP_CONN_CLOSE;
        return tr;
    }
    if (r->read_chunked)
        tb_table_add(tr->headers_in, "Content-Length", tb_psprintf(p, "%ld", length));
    else
        length = r->remaining;
    made->announced = length;
    return tr;
}

long read_body(void *data, char *buf, long n, int)
{
    auto &source = *static_cast<httpd_source *>(data);
    if (source.spool_fd < 0) return read_filters(source, buf, n);
    for (;;) {
        ssize_t got = ::read(source.spool_fd, buf, static_cast<size_t>(n));
        if (got < 0 && errno == EINTR) continue;
        return got < 0 ? static_cast<long>(TOLVA_SOURCE_FAILED) : static_cast<long>(got);
    }
}

int may_drain(void *data)
{
    return static_cast<httpd_source *>(data)->answered ? 0 : 1;
}

void keep_or_close(void *data, tb_request_rec *, int keep)
{
    if (!keep) static_cast<httpd_source *>(data)->r->connection->keepalive = AP_CONN_CLOSE;
}

struct header_out {
    request_rec *r;
    apr_table_t *table;
};

int copy_header_out(void *data, const char *name, const char *value)
{
    auto &out = *static_cast<header_out *>(data);
    // A header that could end the head early is dropped, as every adapter's
    // response head drops it.
    if (!tolva_response_sendable(name, value) || tolva::ascii_casecmp(name, "Content-Length") == 0) return 1;
    if (out.table == out.r->headers_out && tolva::ascii_casecmp(name, "Content-Type") == 0)
        ap_set_content_type(out.r, apr_pstrdup(out.r->pool, value));
    else
        apr_table_add(out.table, name, value);
    return 1;
}

int respond(void *data, tb_request_rec *tr, int status, const tolva_response_body *body)
{
    auto &source = *static_cast<httpd_source *>(data);
    // httpd's filters have sent their own answer, and nothing may follow it.
    if (source.answered) return 1;
    request_rec *r = source.r;
    r->status = status;
    header_out out{r, r->headers_out};
    tb_table_do(copy_header_out, &out, tr->headers_out, nullptr);
    out.table = r->err_headers_out;
    tb_table_do(copy_header_out, &out, tr->err_headers_out, nullptr);
    if (status >= 200 && status != 204 && status != 304 && !r->header_only)
        ap_set_content_length(r, static_cast<apr_off_t>(body->length));
    // httpd's filters copy what they keep past this call (a transient
    // bucket's setaside), so the body may live in the pool that goes next.
    if (body->length > 0 && ap_rwrite(body->data, static_cast<int>(body->length), r) < 0) return 0;
    return 1;
}

void log_line(void *data, const char *file, int line, int level, const char *message)
{
    auto &source = *static_cast<httpd_source *>(data);
    const module *m = source.settings->log_module;
    // The library's levels are httpd's, but for its flag TB_LOG_NOERRNO,
    // which httpd 2.4 no longer has: it writes no error text unless given one.
    ap_log_rerror_(file, line, m != nullptr ? m->module_index : APLOG_NO_MODULE,
                   (level & ~TB_LOG_NOERRNO) & APLOG_LEVELMASK, 0, source.r, "%s", message);
}

constexpr tolva_source_ops kHttpd = {
    TOLVA_HEAD_HTTP,           // head_form: not used, respond gives httpd the records
    TOLVA_WRITE_THEN_DESTROY,  // pool_order: httpd writes from the pool, then it goes
    kDrainMax,                 // drain_max
    0,                         // read_ahead: httpd's filters read ahead themselves
    make_request,              // make_request
    read_body,                 // read
    may_drain,                 // may_drain
    keep_or_close,             // keep_or_close
    nullptr,                   // write
    respond,                   // respond
    nullptr,                   // written: httpd's access log has it
};

}  // namespace

int tolva_httpd_answer(request_rec *r, tolva_module module, void *data, const tolva_httpd_settings *settings)
{
    const tolva_httpd_settings defaults{0, nullptr, nullptr};
    httpd_source source;
    source.r = r;
    source.settings = settings != nullptr ? settings : &defaults;
    // httpd's Timeout, which its own reads of the connection keep too.
    apr_interval_time_t timeout = r->server->timeout;
    long seconds = static_cast<long>(apr_time_sec(timeout + APR_USEC_PER_SEC - 1));
    tolva_exchange_settings exchange{static_cast<int>(seconds < 1 ? 1 : (seconds > INT_MAX ? INT_MAX : seconds)),
                                     log_line, &source};
    tolva_exchange_answer(&kHttpd, &source, &exchange, module, data);
    return source.answered ? AP_FILTER_ERROR : OK;
}
