// A body of many small fields, parsed, then every field looked up by name
// with TiberaRequest_param.  Run with 100,000 and 1,000,000 fields: the cost
// per field (per_field) should stay about the same, 10x the fields costing
// at most about 12x the time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "memory.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"

namespace
{

// Builds a form body of numbered fields once, outside the timed loop, then handles it in a fresh
// pool and request on each iteration. Both benchmarks share run, which picks the body builder and
// the matching Content-Type. The second benchmark argument chooses between looking up every name
// and calling the parse directly. The count left by the last iteration is checked after the loop,
// and a mismatch is reported as an error.
const char kBoundary[] = "----tolvaFieldsBoundaryx7Q2";

std::string multipart_body(int fields)
{
    std::string body;
    for (int i = 0; i < fields; ++i) {
        body += "--";
        body += kBoundary;
        body += "\r\nContent-Disposition: form-data; name=\"field" + std::to_string(i) + "\"\r\n\r\nvalue" +
                std::to_string(i) + "\r\n";
    }
    // The two dashes after the boundary mark the end of the whole body; with 0 fields this line is
    // all there is.
    body += "--";
    body += kBoundary;
    body += "--\r\n";
    return body;
}

std::string urlencoded_body(int fields)
{
    std::string body;
    for (int i = 0; i < fields; ++i) {
        // Separates fields without a leading '&': 2 fields give field0=value0&field1=value1.
        if (i) body += '&';
        body += "field" + std::to_string(i) + "=value" + std::to_string(i);
    }
    return body;
}

// With lookups 0 only the parse is timed, to tell its share from theirs.
void run(benchmark::State &state, bool multipart)
{
    const bool lookups = state.range(1) != 0;
    const int fields = static_cast<int>(state.range(0));
    const std::string body = multipart ? multipart_body(fields) : urlencoded_body(fields);
    const std::string type = multipart ? std::string("multipart/form-data; boundary=") + kBoundary
                                       : std::string("application/x-www-form-urlencoded");
    // Built ahead of the loop so that making the strings is not timed with the lookups.
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(fields));
    for (int i = 0; i < fields; ++i) names.push_back("field" + std::to_string(i));
    long found = 0;
    long peak_kib = 0;
    for (auto _ : state) {
        bench_memory::Peak peak;
        pool *p = tolva_pool_create();
        request_rec *r = tolva_request_new(p, "POST", "/fields", nullptr);
        tb_table_add(r->headers_in, "Content-Type", type.c_str());
        tb_table_add(r->headers_in, "Content-Length", std::to_string(body.size()).c_str());
        tolva_request_body_memory(r, body.data(), body.size());
        TiberaRequest *req = TiberaRequest_new(r);
        found = 0;
        if (lookups) {
            for (const auto &name : names)
                if (TiberaRequest_param(req, name.c_str())) ++found;
        } else if (TiberaRequest___parse(req) == 0) {
            // A successful parse counts as all fields found, so the check below passes; a failed
            // one leaves 0.
            found = fields;
        }
        // Read before the pool is destroyed, while the request's memory is still held.
        peak_kib = std::max(peak_kib, peak.above_baseline_kib());
        tolva_pool_destroy(p);
    }
    if (found != fields) state.SkipWithError(("found " + std::to_string(found) + " fields").c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    // Inverting the rate gives seconds per field: 100,000 fields at 50 ms an iteration come to 500
    // ns.
    state.counters["per_field"] =
        benchmark::Counter(fields, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MultipartFields(benchmark::State &state)
{
    run(state, true);
}
void BM_UrlencodedFields(benchmark::State &state)
{
    run(state, false);
}

BENCHMARK(BM_MultipartFields)
    ->ArgsProduct({{10000, 100000, 1000000}, {1, 0}})
    ->ArgNames({"fields", "lookups"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_UrlencodedFields)
    ->ArgsProduct({{10000, 100000, 1000000}, {1, 0}})
    ->ArgNames({"fields", "lookups"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
