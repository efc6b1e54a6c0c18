// One request of a source, from its making to its response.
#include "exchange.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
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
        // A source's own deadline (a request's whole time, a least rate) is
        // the host's timeout too, so that the client hears 408.
        return got == TOLVA_SOURCE_TIMED_OUT ? TOLVA_READ_TIMED_OUT : -1;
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

// A module that threw (std::bad_alloc) or whose pool ran out: a 500 of the
// exchange's own, from static text and fresh tables, without the headers
// the module had set.
int refuse_failure(request_rec *r, tolva_response_body *out)
{
    static const char kText[] = "500 Internal Server Error\n";
    r->headers_out = tb_make_table(r->pool, 2);
    r->err_headers_out = tb_make_table(r->pool, 1);
    tb_table_add(r->headers_out, "Content-Type", "text/plain; charset=utf-8");
    *out = tolva_response_body{kText, sizeof kText - 1, nullptr, nullptr};
    return 500;
}

void throw_bad_alloc(void *, size_t)
{
    throw std::bad_alloc();
}

// What the last two steps know of the request.
struct response_step {
    const tolva_source_ops &ops;
    void *source;
    pool *p;
    bool &destroyed;  // p is gone
    request_rec *r;
    int status;
    bool keep;              // the body was taken off whole and in time
    bool chunked_response;  // the client takes a chunked response

    void destroy()
    {
        destroyed = true;
        tolva_pool_destroy(p);
    }
    void keep_or_close(bool keep_it)
    {
        if (ops.keep_or_close != nullptr) ops.keep_or_close(source, r, keep_it ? 1 : 0);
    }
    bool no_body() const
    {
        return ops.head_form == TOLVA_HEAD_HTTP && (!body_allowed(status) || std::strcmp(r->method, "HEAD") == 0);
    }
};

// Writes the response of r and destroys p in the source's order; the body
// bytes sent, or -1 when the response could not be written.
long respond(response_step &step, const tolva_response_body &out)
{
    const tolva_source_ops &ops = step.ops;
    request_rec *r = step.r;
    const int status = step.status;
    step.keep_or_close(step.keep);
    size_t length = out.data != nullptr ? out.length : 0;
    long content_length = static_cast<long>(length);
    if (ops.head_form == TOLVA_HEAD_HTTP) {
        if (!body_allowed(status)) length = 0, content_length = -1;
        if (std::strcmp(r->method, "HEAD") == 0) length = 0;
    }
    if (ops.respond != nullptr) {
        tolva_response_body sent{out.data, length, nullptr, nullptr};
        bool ok = ops.respond(step.source, r, status, &sent) != 0;
        step.destroy();
        return ok ? static_cast<long>(length) : -1;
    }
    size_t head_length = 0;
    const char *head = tolva_response_head(r, status, ops.head_form, content_length, &head_length);
    if (ops.pool_order == TOLVA_WRITE_THEN_DESTROY) {
        bool ok = ops.write(step.source, head, head_length) != 0;
        if (length > 0) ok = ops.write(step.source, out.data, length) != 0 && ok;
        step.destroy();
        return ok ? static_cast<long>(length) : -1;
    }
    // The request's temporary files are gone before the response is out,
    // since whoever reads it may end the program then, and no cleanup would
    // run after that.
    std::string response(head, head_length);
    if (length > 0) response.append(out.data, length);
    step.destroy();
    return ops.write(step.source, response.data(), response.size()) != 0 ? static_cast<long>(length) : -1;
}

// The room in front of a held piece for its chunk's size line.
constexpr size_t kChunkLineRoom = 32;

}  // namespace

// A body made while it is sent: the first kHeldBody bytes are held, so that
// a body that ends within them goes out as any other; past them the head is
// written without a length and each full piece goes out as it is made.
struct tolva_body_writer {
    static constexpr size_t kHeldBody = 256 * 1024;

    response_step *step;
    bool may_stream = true;  // a source that takes records takes the body whole
    bool streaming = false;
    bool chunked = false;
    bool counting = false;  // a HEAD or a status without a body: only the length is kept
    bool failed = false;    // a write failed: the client is gone
    std::string held;       // kChunkLineRoom bytes of room, then the body's bytes
    size_t counted = 0;
    size_t sent = 0;

    size_t held_length() const { return held.size() - kChunkLineRoom; }

    // The head without a length, once the body outgrows what is held.  The
    // pool stands while the body goes out, which is still before whoever
    // reads it has all of it: that is the end of the chunks, or of the
    // output, which the source gives after the pool has gone.
    bool start()
    {
        response_step &s = *step;
        streaming = true;
        bool keep = s.keep;
        if (s.ops.head_form == TOLVA_HEAD_HTTP) {
            chunked = s.chunked_response;
            // A body without a length or chunks ends with the connection.
            keep = keep && chunked;
            if (chunked) tb_table_add(s.r->headers_out, "Transfer-Encoding", "chunked");
        }
        s.keep_or_close(keep);
        size_t head_length = 0;
        const char *head = tolva_response_head(s.r, s.status, s.ops.head_form, -1, &head_length);
        return s.ops.write(s.source, head, head_length) != 0;
    }

    // Sends what is held, as one chunk when chunked.
    bool flush()
    {
        const size_t length = held_length();
        if (length == 0) return true;
        size_t from = kChunkLineRoom;
        if (chunked) {
            char line[kChunkLineRoom];
            int n = std::snprintf(line, sizeof line, "%zx\r\n", length);
            from -= static_cast<size_t>(n);
            held.replace(from, static_cast<size_t>(n), line, static_cast<size_t>(n));
            held += "\r\n";
        }
        bool ok = step->ops.write(step->source, held.data() + from, held.size() - from) != 0;
        sent += length;
        held.resize(kChunkLineRoom);
        return ok;
    }

    bool take(const char *bytes, size_t length)
    {
        if (failed) return false;
        if (counting) {
            counted += length;
            return true;
        }
        held.append(bytes, length);
        if (!may_stream || held_length() < kHeldBody) return true;
        if (!streaming && !start()) failed = true;
        if (!failed && !flush()) failed = true;
        return !failed;
    }
};

namespace
{

// Writes a response whose body is made while it is sent, then destroys p in
// the source's order; the body bytes sent, or -1.
long respond_made(response_step &step, tolva_response_body &out)
{
    tolva_body_writer writer;
    writer.step = &step;
    writer.held.assign(kChunkLineRoom, '\0');
    writer.counting = step.no_body();
    writer.may_stream = step.ops.respond == nullptr;
    const bool made = out.make(out.make_data, &writer) == 0;
    // A HEAD is answered with the length its GET would have.
    if (writer.counting) return respond(step, tolva_response_body{"", writer.counted, nullptr, nullptr});
    if (!writer.streaming) {
        if (!made) step.status = refuse_failure(step.r, &out);
        if (!made) return respond(step, out);
        return respond(
            step, tolva_response_body{writer.held.data() + kChunkLineRoom, writer.held_length(), nullptr, nullptr});
    }
    bool ok = !writer.failed && writer.flush();
    // A body cut short goes without its last chunk, so that it cannot look
    // whole, and the -1 closes the connection.
    if (ok && made && writer.chunked) ok = step.ops.write(step.source, "0\r\n\r\n", 5) != 0;
    step.destroy();
    return ok && made ? static_cast<long>(writer.sent) : -1;
}

// Steps 2 to 8 of a request in p; destroyed is set once p is gone.
int answer_in(const tolva_source_ops *ops, void *source, const tolva_exchange_settings &given, tolva_module module,
              void *data, pool *p, bool &destroyed)
{
    tolva_source_request made{0, 0, nullptr, 0};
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
    // A read never goes past the announced body, so a short body needs no
    // more buffer than itself.
    if (ops->read_ahead > 0 && made.announced > 0)
        body.ahead = static_cast<char *>(tb_palloc(p, static_cast<size_t>(std::min(ops->read_ahead, made.announced))));
    tolva_request_body_reader(r, read_body, &body);

    tolva_response_body out{nullptr, 0, nullptr, nullptr};
    int status;
    if (!is_request) {
        status = refuse_input(r, made.error != nullptr ? made.error : "not a request", &out);
    } else if (made.refusal != 0) {
        status = refuse(r, made.refusal, &out);
    } else {
        try {
            status = module(r, &out, data);
        } catch (...) {
            status = refuse_failure(r, &out);
        }
    }
    if (status < 100 || status > 999) status = 500;
    const bool timed_out = tolva_request_timed_out(r) != 0;
    if (status == 400 && timed_out) status = 408;

    int wait_ms = timeout > 0 ? (timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000) : -1;
    bool whole = drain(body, wait_ms);
    response_step step{*ops, source, p, destroyed, r, status, whole && !timed_out, made.chunked_response != 0};
    long sent = out.make != nullptr ? respond_made(step, out) : respond(step, out);
    if (ops->written != nullptr) ops->written(source, step.status, sent > 0 ? static_cast<size_t>(sent) : 0);
    return sent < 0 ? -1 : step.status;
}

}  // namespace

int tolva_body_write(tolva_body_writer *writer, const char *bytes, size_t length)
{
    return writer->take(bytes, length) ? 1 : 0;
}

int tolva_exchange_answer(const tolva_source_ops *ops, void *source, const tolva_exchange_settings *settings,
                          tolva_module module, void *data)
{
    const tolva_exchange_settings none{0, nullptr, nullptr};
    const tolva_exchange_settings &given = settings != nullptr ? *settings : none;
    pool *p = tolva_pool_create();
    // An allocation that fails anywhere in the request unwinds to here.
    tolva_pool_on_failure(p, throw_bad_alloc, nullptr);
    bool destroyed = false;
    try {
        return answer_in(ops, source, given, module, data, p, destroyed);
    } catch (...) {
        if (!destroyed) tolva_pool_destroy(p);
        return -1;
    }
}
