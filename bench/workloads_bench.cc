// The workloads of bench/workloads.h through tolva's own host from memory:
// throughput (bytes_per_second) and the resident memory the parse adds
// (peak_MiB), each result checked once against what the body holds.  W1,
// W3 and W5 also run at 10x and 100x their size or count, to show how the
// cost grows; W1's largest body is generated while it is read (1 GiB and
// 10 GiB would not fit in memory twice).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "generated_body.h"
#include "memory.h"
#include "tolva_run.h"
#include "workloads.h"

namespace
{

constexpr long kMiB = 1 << 20;

// Bodies are made once per workload and scale, and kept for the next run.
const workloads::Body &body_of(const std::string &name, long scale)
{
    static std::map<std::pair<std::string, long>, workloads::Body> made;
    auto key = std::make_pair(name, scale);
    auto at = made.find(key);
    if (at == made.end()) {
        made.clear();  // one at a time: the largest are a GiB
        at = made.emplace(key, workloads::make(name, scale)).first;
    }
    return at->second;
}

class TempDir
{
public:
    TempDir()
    {
        path_ = (std::filesystem::temp_directory_path() / "tolva_bench.XXXXXX").string();
        if (!mkdtemp(path_.data())) path_.clear();
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const char *path() const { return path_.empty() ? nullptr : path_.c_str(); }
    bool empty() const
    {
        std::error_code ignored;
        return std::filesystem::is_empty(path_, ignored);
    }

private:
    std::string path_;
};

void run(benchmark::State &state, const std::string &name, bool to_files)
{
    const workloads::Body &body = body_of(name, state.range(0));
    TempDir dir;
    const char *where = to_files ? dir.path() : nullptr;
    tolva_run::Result checked = tolva_run::run(body, where, true);
    if (checked.status != 0 || checked.digest != body.digest) {
        state.SkipWithError(
            ("status " + std::to_string(checked.status) + ", the result differs from the body").c_str());
        return;
    }
    long peak_kib = 0;
    long items = 0;
    for (auto _ : state) {
        bench_memory::Peak peak;
        tolva_run::Result result = tolva_run::run(body, where, false);
        peak_kib = std::max(peak_kib, peak.above_baseline_kib());
        items = result.items;
    }
    if (items != checked.items) state.SkipWithError("a timed parse found other items than the checked one");
    if (to_files && !dir.empty()) state.SkipWithError("a temporary file was left behind");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.bytes.size()));
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["body_MiB"] = static_cast<double>(body.bytes.size()) / kMiB;
}

void BM_W1_BinaryHook(benchmark::State &state)
{
    run(state, "W1", false);
}
void BM_W1_BinaryFile(benchmark::State &state)
{
    run(state, "W1", true);
}
void BM_W2_TextHook(benchmark::State &state)
{
    run(state, "W2", false);
}
void BM_W2_TextFile(benchmark::State &state)
{
    run(state, "W2", true);
}
void BM_W3_SmallFields(benchmark::State &state)
{
    run(state, "W3", false);
}
void BM_W4_SmallFiles(benchmark::State &state)
{
    run(state, "W4", false);
}
void BM_W5_Urlencoded(benchmark::State &state)
{
    run(state, "W5", false);
}
void BM_W6_Cookies(benchmark::State &state)
{
    run(state, "W6", false);
}
void BM_W7_FieldLookups(benchmark::State &state)
{
    run(state, "W7", false);
}

#define TOLVA_WORKLOAD(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)
TOLVA_WORKLOAD(BM_W1_BinaryHook)->Arg(100 * kMiB)->Arg(1000 * kMiB);
TOLVA_WORKLOAD(BM_W1_BinaryFile)->Arg(100 * kMiB);
TOLVA_WORKLOAD(BM_W2_TextHook)->Arg(100 * kMiB);
TOLVA_WORKLOAD(BM_W2_TextFile)->Arg(100 * kMiB);
TOLVA_WORKLOAD(BM_W3_SmallFields)->Arg(100000)->Arg(1000000)->Arg(10000000);
TOLVA_WORKLOAD(BM_W4_SmallFiles)->Arg(10000);
TOLVA_WORKLOAD(BM_W5_Urlencoded)->Arg(10 * kMiB)->Arg(100 * kMiB)->Arg(1000 * kMiB);
TOLVA_WORKLOAD(BM_W6_Cookies)->Arg(200)->Unit(benchmark::kMicrosecond);
TOLVA_WORKLOAD(BM_W7_FieldLookups)->Arg(100000);

// W1 at 100x: one upload generated while it is read, to the hook.
void BM_W1_GeneratedHook(benchmark::State &state)
{
    GeneratedBody body(state.range(0));
    long peak_kib = 0;
    long long size = 0;
    for (auto _ : state) {
        bench_memory::Peak peak;
        pool *p = tolva_pool_create();
        request_rec *r = tolva_request_new(p, "POST", "/upload", nullptr);
        body.attach(r);
        TiberaRequest *req = TiberaRequest_new(r);
        tolva_run::HookState hook{nullptr};
        req->upload_hook = tolva_run::hook;
        req->hook_data = &hook;
        int status = TiberaRequest___parse(req);
        size = status == 0 && req->upload ? static_cast<long long>(req->upload->size) : -1;
        peak_kib = std::max(peak_kib, peak.above_baseline_kib());
        tolva_pool_destroy(p);
    }
    if (size != state.range(0)) state.SkipWithError("the upload lost bytes");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * body.total());
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_W1_GeneratedHook)
    ->Arg(100 * kMiB)
    ->Arg(1000 * kMiB)
    ->Arg(10000 * kMiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

}  // namespace
