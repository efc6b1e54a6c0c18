// A url-encoded body of 65,536 names that share one FNV-1a hash, the body a
// client would send against an index with an unkeyed hash, beside one of as
// many random names of the same length.  The parse of the colliding body
// should take at most about 2x the time of the random one; with the unkeyed
// hash it took some 800 times as long (26 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "colliding_names.h"
#include "memory.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"

namespace
{

constexpr int kStages = 16;  // 2^16 names

const std::vector<std::string> &names(bool colliding)
{
    static const std::vector<std::string> kColliding = colliding_names::make(kStages);
    static const std::vector<std::string> kRandom = colliding_names::random(kColliding.size(), kColliding[0].size());
    return colliding ? kColliding : kRandom;
}

void BM_UrlencodedNames(benchmark::State &state)
{
    const std::vector<std::string> &fields = names(state.range(0) != 0);
    std::string body;
    for (size_t i = 0; i < fields.size(); ++i) body += (i ? "&" : "") + fields[i] + "=" + std::to_string(i);
    const std::string length = std::to_string(body.size());
    const std::string last_value = std::to_string(fields.size() - 1);
    bool found = false;
    long peak_kib = 0;
    for (auto _ : state) {
        bench_memory::Peak peak;
        pool *p = tolva_pool_create();
        request_rec *r = tolva_request_new(p, "POST", "/names", nullptr);
        tb_table_add(r->headers_in, "Content-Type", "application/x-www-form-urlencoded");
        tb_table_add(r->headers_in, "Content-Length", length.c_str());
        tolva_request_body_memory(r, body.data(), body.size());
        TiberaRequest *req = TiberaRequest_new(r);
        const char *value = TiberaRequest___parse(req) == 0 ? TiberaRequest_param(req, fields.back().c_str()) : nullptr;
        found = value && last_value == value;
        peak_kib = std::max(peak_kib, peak.above_baseline_kib());
        tolva_pool_destroy(p);
    }
    if (!found) state.SkipWithError("the last name was not found");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["per_name"] =
        benchmark::Counter(static_cast<double>(fields.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_UrlencodedNames)->Arg(0)->Arg(1)->ArgName("colliding")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
