// A pool and a request_rec for tests: method, target, headers and a body,
// with the log lines the request produced.
#ifndef TOLVA_TEST_SUPPORT_H
#define TOLVA_TEST_SUPPORT_H

#include <string>
#include <utility>
#include <vector>

#include "tolva/tolva_host.h"

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every entry of a table in its order, as the table's walk gives them.
Pairs table_pairs(const table *t);

struct TestRequest {
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // A request with a body and, unless the headers give a length or a
    // transfer coding, a "Content-Length" of the body's size.
    TestRequest(const char *method, const char *target, Headers headers = {}, std::string body = {},
                const char *path_info = nullptr);
    ~TestRequest();
    TestRequest(const TestRequest &) = delete;
    TestRequest &operator=(const TestRequest &) = delete;

    // Serves the body through a reader that hands over at most piece bytes
    // per call, as a slow client would.
    void body_in_pieces(long piece);

    // Destroys the pool now (running its cleanups); later calls see no pool.
    void release();

    pool *p = nullptr;
    request_rec *r = nullptr;
    std::string body;
    long piece = 0;        // most bytes handed over per read
    size_t delivered = 0;  // body bytes handed to the host so far
    std::vector<std::string> log;
};

#endif
