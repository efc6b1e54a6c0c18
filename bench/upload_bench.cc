// One upload of 1 GiB through the parse, to an upload hook and to a
// temporary file.  The body is generated while it is read, so the only
// memory that grows is what the parse itself holds; it is reported as
// peak_MiB, the resident memory above the process's baseline.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "generated_body.h"
#include "memory.h"
#include "tolva/tibera_request.h"

namespace
{

constexpr long long kUpload = 1LL << 30;

int swallow(void *hook_data, const char *data, int length, TiberaUpload *)
{
    // Touch the data, as a hook that checksums or forwards it would.
    auto *sum = static_cast<unsigned long *>(hook_data);
    *sum += static_cast<unsigned char>(data[0]) + static_cast<unsigned char>(data[length - 1]);
    return length;
}

void run(benchmark::State &state, bool hook)
{
    GeneratedBody body(kUpload);
    std::string dir = (std::filesystem::temp_directory_path() / "upload_bench.XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        state.SkipWithError("no temporary directory");
        return;
    }
    long peak_kib = 0;
    long long size = 0;
    unsigned long sum = 0;
    for (auto _ : state) {
        bench_memory::Peak peak;
        pool *p = tolva_pool_create();
        request_rec *r = tolva_request_new(p, "POST", "/upload", nullptr);
        body.attach(r);
        TiberaRequest *req = TiberaRequest_new(r);
        req->temp_dir = tb_pstrdup(p, dir.c_str());
        if (hook) {
            req->upload_hook = swallow;
            req->hook_data = &sum;
        }
        int status = TiberaRequest___parse(req);
        size = req->upload ? static_cast<long long>(req->upload->size) : -1;
        peak_kib = std::max(peak_kib, peak.above_baseline_kib());
        tolva_pool_destroy(p);
        if (status != 0 || size != kUpload) {
            state.SkipWithError(("parse gave " + std::to_string(status) + ", size " + std::to_string(size)).c_str());
            break;
        }
    }
    benchmark::DoNotOptimize(sum);
    std::error_code ignored;
    bool left = !std::filesystem::is_empty(dir, ignored);
    std::filesystem::remove_all(dir, ignored);
    if (left) state.SkipWithError("a temporary file was left behind");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kUpload);
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}

void BM_Upload1GiB_Hook(benchmark::State &state)
{
    run(state, true);
}
void BM_Upload1GiB_TempFile(benchmark::State &state)
{
    run(state, false);
}

BENCHMARK(BM_Upload1GiB_Hook)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Upload1GiB_TempFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
