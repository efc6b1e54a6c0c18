// One request of a source, from its making to its response.
#include "exchange.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace
{

// The body as the exchange counts it: what the source announced, what has
// been taken off it, whoever asked for it, and the bytes read ahead of the
// library that it has not had yet.
struct body_count {
    const tolva_source_ops *ops;
    void *source;
    long announced;  // -1: to the source's end
    long taken = 0;
    bool ended = false;   // the source said its body ended
    bool failed = false;  // a read failed or timed out: nothing more to take
    char *ahead = nullptr;
    long ahead_at = 0;
    long ahead_length = 0;

    long left() const { return announced < 0 ? LONG_MAX : announced - taken; }
};

// The host's reader: never more than the announced body, so that the count
// stays exact whatever a module does to remaining.  With a
// read-ahead buffer, a read smaller than it fetches the buffer's worth of
// the announced rest, and the library is served from it.
long read_body(void *data, char *buf, long n, int timeout_ms)
{
    auto &body = *static_cast<body_count *>(data);
    if (n <= 0) return 0;
    if (body.ahead_at < body.ahead_length) {
        long count = std::min(n, body.ahead_length - body.ahead_at);
        std::memcpy(buf, body.ahead + body.ahead_at, static_cast<size_t>(count));
        body.ahead_at += count;
        return count;
    }
    long left = body.left();
    if (body.ended || body.failed || left <= 0) return 0;
    long want = std::min(n, left);
    char *into = buf;
    if (body.ahead != nullptr && want < body.ops->read_ahead && left > want) {
        want = std::min(left, body.ops->read_ahead);
        into = body.ahead;
    }
    long got = body.ops->read(body.source, into, want, timeout_ms);
    if (got < 0) {
        body.failed = true;
        // A source's own deadline (a request's whole time) is the host's
        // timeout too, so that the client hears 408.
        return got == TOLVA_SOURCE_TIMED_OUT ? TOLVA_SOURCE_TIMED_OUT : TOLVA_SOURCE_FAILED;
    }
    if (got == 0) {
        body.ended = true;
        return 0;
    }
    body.taken += got;
    if (into == buf) return got;
    body.ahead_length = got;
    body.ahead_at = std::min(n, got);
    std::memcpy(buf, body.ahead, static_cast<size_t>(body.ahead_at));
    return body.ahead_at;
}

// Takes what the module left of the body off the source (all of it after a
// 413, which reads nothing), so that a front server sees its input read (one
// that still holds unread input may answer 502 instead of the response) and
// a kept-alive connection is at the start of the next request.  Reads no
// more than the source's drain limit, and nothing when even the rest
// announced is over it.  True when the body is taken off whole.
bool drain(body_count &body, int wait_ms)
{
    if (body.failed) return false;
    body.ahead_at = body.ahead_length;
    if (body.ended) return body.announced < 0;
    if (body.left() <= 0) return true;
    const tolva_source_ops &ops = *body.ops;
    if (ops.may_drain != nullptr && !ops.may_drain(body.source)) return false;
    const long most = ops.drain_max;
    if (most >= 0 && body.announced >= 0 && body.left() > most) return false;
    char buf[16384];
    long dropped = 0;
    while (body.left() > 0) {
        long got = ops.read(body.source, buf, std::min(static_cast<long>(sizeof buf), body.left()), wait_ms);
        if (got < 0) {
            body.failed = true;
            return false;
        }
        if (got == 0) {
            body.ended = true;
            return body.announced < 0;
        }
        body.taken += got;
        dropped += got;
        if (most >= 0 && dropped > most) return false;
    }
    return true;
}

// A refusal of the exchange's own, before any module: a one-line text.
int refuse(request_rec *r, int status, tolva_response_body *out)
{
    tb_table_add(r->headers_out, "Content-Type", "text/plain; charset=utf-8");
    out->data = tb_psprintf(r->pool, "%d %s\n", status, tolva_status_reason(status));
    out->length = std::strlen(out->data);
    return status;
}

// Input that is no request: the reason goes to the log, and the client gets
// a 500 of ours instead of no answer at all.
int refuse_input(request_rec *r, const char *error, tolva_response_body *out)
{
    tb_log_rerror(__FILE__, __LINE__, TB_LOG_ERR | TB_LOG_NOERRNO, r, "%s", error);
    tb_table_add(r->headers_out, "Content-Type", "text/plain");
    out->data = tb_pstrcat(r->pool, error, "\n", nullptr);
    out->length = std::strlen(out->data);
    return 500;
}

bool body_allowed(int status)
{
    return status >= 200 && status != 204 && status != 304;
}

// Writes the response of r and destroys p in the source's order; the body
// bytes sent, or -1 when the response could not be written.
long respond(const tolva_source_ops &ops, void *source, pool *p, request_rec *r, int status,
             const tolva_response_body &out)
{
    size_t length = out.data != nullptr ? out.length : 0;
    long content_length = static_cast<long>(length);
    if (ops.head_form == TOLVA_HEAD_HTTP) {
        if (!body_allowed(status)) length = 0, content_length = -1;
        if (std::strcmp(r->method, "HEAD") == 0) length = 0;
    }
    if (ops.respond != nullptr) {
        tolva_response_body sent{out.data, length};
        bool ok = ops.respond(source, r, status, &sent) != 0;
        tolva_pool_destroy(p);
        return ok ? static_cast<long>(length) : -1;
    }
    size_t head_length = 0;
    const char *head = tolva_response_head(r, status, ops.head_form, content_length, &head_length);
    if (ops.pool_order == TOLVA_WRITE_THEN_DESTROY) {
        bool ok = ops.write(source, head, head_length) != 0;
        if (length > 0) ok = ops.write(source, out.data, length) != 0 && ok;
        tolva_pool_destroy(p);
        return ok ? static_cast<long>(length) : -1;
    }
    // The request's temporary files are gone before the response is out,
    // since whoever reads it may end the program then, and no cleanup would
    // run after that.
    std::string response(head, head_length);
    if (length > 0) response.append(out.data, length);
    tolva_pool_destroy(p);
    return ops.write(source, response.data(), response.size()) != 0 ? static_cast<long>(length) : -1;
}

}  // namespace

int tolva_exchange_answer(const tolva_source_ops *ops, void *source, const tolva_exchange_settings *settings,
                          tolva_module module, void *data)
{
    const tolva_exchange_settings none{0, nullptr, nullptr};
    const tolva_exchange_settings &given = settings != nullptr ? *settings : none;
    pool *p = tolva_pool_create();
    tolva_source_request made{0, 0, nullptr};
    request_rec *r = ops->make_request(source, p, &made);
    const bool is_request = r != nullptr;
    if (!is_request) {
        r = tolva_request_new_decoded(p, "GET", "/", nullptr, nullptr);
        made.announced = 0;
    }
    int timeout = given.timeout_seconds == 0 ? TOLVA_DEFAULT_TIMEOUT_SECONDS : given.timeout_seconds;
    tolva_request_set_timeout(r, timeout);
    if (given.log != nullptr) tolva_request_log_to(r, given.log, given.log_data);
    body_count body{ops, source, made.announced};
    if (ops->read_ahead > 0 && made.announced > 0)
        body.ahead = static_cast<char *>(tb_palloc(p, static_cast<size_t>(ops->read_ahead)));
    tolva_request_body_reader(r, read_body, &body);

    tolva_response_body out{nullptr, 0};
    int status;
    if (!is_request)
        status = refuse_input(r, made.error != nullptr ? made.error : "not a request", &out);
    else if (made.refusal != 0)
        status = refuse(r, made.refusal, &out);
    else
        status = module(r, &out, data);
    if (status < 100 || status > 999) status = 500;
    const bool timed_out = tolva_request_timed_out(r) != 0;
    if (status == 400 && timed_out) status = 408;

    int wait_ms = timeout > 0 ? (timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000) : -1;
    bool whole = drain(body, wait_ms);
    if (ops->keep_or_close != nullptr) ops->keep_or_close(source, r, whole && !timed_out ? 1 : 0);
    long sent = respond(*ops, source, p, r, status, out);
    if (ops->written != nullptr) ops->written(source, status, sent > 0 ? static_cast<size_t>(sent) : 0);
    return sent < 0 ? -1 : status;
}
