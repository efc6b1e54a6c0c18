// One CGI-style request, from its variables and channel to its response.
#include "cgi_exchange.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "cgi_variables.h"
#include "response.h"

namespace tolva_adapter
{
namespace
{

// The body as the adapter counts it: what the front server announced and
// what has been taken off the channel, whoever asked for it.
struct body_count {
    cgi_channel *channel;
    long announced;
    long delivered = 0;
    bool over = false;  // the channel ended, failed or timed out: nothing more to take
};

// The host's reader: never more than the announced body, so that the count
// stays exact even where the library lowers remaining itself.
long read_body(void *data, char *buf, long n, int timeout_ms)
{
    auto *body = static_cast<body_count *>(data);
    long left = body->announced - body->delivered;
    if (body->over || left <= 0 || n <= 0) return 0;
    long got = body->channel->read(buf, std::min(n, left), timeout_ms);
    if (got > 0) {
        body->delivered += got;
        return got;
    }
    body->over = true;
    return got == 0 ? 0 : -1;
}

// Takes what the module left of the body off the channel (all of it after a
// 413, which reads nothing), so that the front server sees its input read:
// one that still holds unread input may answer 502 instead of the response.
void drain(body_count &body, int timeout_seconds)
{
    char buf[16384];
    int wait_ms = timeout_seconds > 0 ? (timeout_seconds > INT_MAX / 1000 ? INT_MAX : timeout_seconds * 1000) : -1;
    while (!body.over && body.delivered < body.announced) {
        long want = std::min(static_cast<long>(sizeof buf), body.announced - body.delivered);
        long got = body.channel->read(buf, want, wait_ms);
        if (got <= 0) {
            body.over = true;
            break;
        }
        body.delivered += got;
    }
}

// The response, head and body, in memory of its own: the pool goes before
// it is written, so that the request's temporary files are gone by the time
// the front server has its answer.  A front server may end the program then
// (lighttpd sends a CGI program SIGTERM once the response is in), and no
// cleanup would run after that.
std::string response_of(request_rec *r, int status, const tolva_response_body &body)
{
    size_t head_length = 0;
    const char *head = tolva_response_head(r, status, TOLVA_HEAD_CGI, static_cast<long>(body.length), &head_length);
    std::string response(head, head_length);
    if (body.length > 0) response.append(body.data, body.length);
    return response;
}

int send(cgi_channel &channel, int status, const std::string &response)
{
    if (!channel.write(response.data(), response.size())) return -1;
    return status < 100 || status > 999 ? 500 : status;
}

// Variables that are not a request: the reason goes to the log, and the
// front server gets a 500 of ours instead of no answer at all; p is
// destroyed.
int refuse(pool *p, cgi_channel &channel, const char *error, const exchange_settings &settings)
{
    if (settings.log != nullptr)
        settings.log(settings.log_data, __FILE__, __LINE__, TB_LOG_ERR | TB_LOG_NOERRNO, error);
    else
        fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, error);
    request_rec *r = tolva_request_new_decoded(p, "GET", "/", nullptr, nullptr);
    tb_table_add(r->headers_out, "Content-Type", "text/plain");
    const char *text = tb_pstrcat(p, error, "\n", nullptr);
    std::string response = response_of(r, 500, tolva_response_body{text, std::strlen(text)});
    tolva_pool_destroy(p);
    return send(channel, 500, response);
}

}  // namespace

int answer_request(char *const *variables, cgi_channel &channel, tolva_module module, void *data,
                   const exchange_settings &settings)
{
    pool *p = tolva_pool_create();
    const char *error = nullptr;
    request_rec *r = tolva_cgi_request_new(p, variables, &error);
    if (r == nullptr) return refuse(p, channel, error, settings);
    int timeout = settings.timeout_seconds == 0 ? kDefaultTimeoutSeconds : settings.timeout_seconds;
    tolva_request_set_timeout(r, timeout);
    if (settings.log != nullptr) tolva_request_log_to(r, settings.log, settings.log_data);
    body_count body{&channel, tolva_cgi_body_length(r)};
    tolva_request_body_reader(r, read_body, &body);

    tolva_response_body out{nullptr, 0};
    int status = module(r, &out, data);
    if (status == 400 && tolva_request_timed_out(r)) status = 408;
    drain(body, timeout);
    std::string response = response_of(r, status, out);
    tolva_pool_destroy(p);
    return send(channel, status, response);
}

}  // namespace tolva_adapter
