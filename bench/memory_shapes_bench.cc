// The memory one parse adds for bodies of the shapes that cost the most per
// byte: tiny url-encoded pairs, empty parts, empty file parts to a hook, one
// long field, tiny fields, many tiny header lines, one long url-encoded
// value, names of 4 KiB.  Each body is 16 MiB; the parse should add at most
// 8 times the body and 16 MiB (ratio = peak / body, bound_ok = 1 when it
// holds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "memory.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"

namespace
{

// 16 MiB is 16777216 bytes. No shape's body is longer, and the two shapes with a single long value
// are exactly this long.
constexpr size_t kBody = size_t{16} << 20;
const std::string kBoundary = "B";

// Only whole units are added, so the body ends less than one unit short of kBody. For "a=&" with
// the tail "a=", 5592404 units and the tail make 16777214 bytes, as one more unit would pass the
// limit.
std::string repeat_to_size(const std::string &head, const std::string &unit, const std::string &tail)
{
    std::string body = head;
    body.reserve(kBody + unit.size() + tail.size());
    while (body.size() + unit.size() + tail.size() <= kBody) body += unit;
    return body + tail;
}

// The body is made by a function, not stored, so that a run holds only its own 16 MiB and not
// those of the other shapes.
struct Shape {
    const char *name;
    bool multipart;
    std::string (*make)();
};

// The boundary here, in the parts of kShapes and in the Content-Type header must stay the same
// "B".
const std::string kClose = "--B--\r\n";

const Shape kShapes[] = {
    {"urlencoded a=&", false, [] { return repeat_to_size("", "a=&", "a="); }},
    {"urlencoded a&", false, [] { return repeat_to_size("", "a&", "a"); }},
    {"urlencoded one long value", false, [] { return "v=" + std::string(kBody - 2, 'x'); }},
    {"urlencoded names of 4 KiB", false, [] { return repeat_to_size("", std::string(4096, 'n') + "=1&", "z=1"); }},
    {"multipart empty parts", true, [] { return repeat_to_size("", "--B\r\n\r\n", kClose); }},
    {"multipart empty file parts to a hook", true,
     [] {
         return repeat_to_size("", "--B\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n\r\n", kClose);
     }},
    {"multipart one long field", true,
     [] {
         std::string head = "--B\r\nContent-Disposition: form-data; name=v\r\n\r\n";
         // The value fills what the framing leaves: 16777216 less 47 for the head, 2 for the line
         // end and 7 for kClose is 16777160 bytes.
         return head + std::string(kBody - head.size() - 2 - kClose.size(), 'x') + "\r\n" + kClose;
     }},
    {"multipart tiny fields", true,
     [] { return repeat_to_size("", "--B\r\nContent-Disposition: form-data; name=a\r\n\r\nb\r\n", kClose); }},
    {"multipart many tiny header lines", true,
     [] {
         // The repeated lines all fall in the header block of one part; the blank line that ends
         // it comes only with the tail.
         return repeat_to_size("--B\r\nContent-Disposition: form-data; name=f; filename=x\r\n", "a:\r\n",
                               "\r\nx\r\n" + kClose);
     }},
    {"multipart names of 4 KiB", true,
     [] {
         return repeat_to_size(
             "", "--B\r\nContent-Disposition: form-data; name=" + std::string(4096, 'n') + "\r\n\r\nv\r\n", kClose);
     }},
};

// data must point to a long. Nothing of the block is kept, so the hook adds no memory of its own
// to the peak.
int count_hook(void *data, const char *, int length, TiberaUpload *)
{
    *static_cast<long *>(data) += length;
    return length;
}

void BM_MemoryShape(benchmark::State &state)
{
    const Shape &shape = kShapes[state.range(0)];
    state.SetLabel(shape.name);
    // Built before the loop, so the body is already resident when Peak takes its baseline.
    const std::string body = shape.make();
    long peak_kib = 0;
    int status = -1;
    for (auto _ : state) {
        // Must come before the pool is made, or the pool's first memory would count as baseline.
        bench_memory::Peak peak;
        pool *p = tolva_pool_create();
        request_rec *r = tolva_request_new(p, "POST", "/", nullptr);
        tb_table_add(r->headers_in, "Content-Type",
                     shape.multipart ? "multipart/form-data; boundary=B" : "application/x-www-form-urlencoded");
        tb_table_add(r->headers_in, "Content-Length", std::to_string(body.size()).c_str());
        tolva_request_body_memory(r, body.data(), body.size());
        TiberaRequest *req = TiberaRequest_new(r);
        long bytes = 0;
        req->upload_hook = count_hook;
        req->hook_data = &bytes;
        status = TiberaRequest___parse(req);
        // A lookup builds the table's index, which a parse leaves to it.
        TiberaRequest_param(req, "a");
        peak_kib = std::max(peak_kib, peak.above_baseline_kib());
        tolva_pool_destroy(p);
    }
    if (status != 0) state.SkipWithError(("parse gave " + std::to_string(status)).c_str());
    const double body_mib = static_cast<double>(body.size()) / (1 << 20);
    const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    state.counters["body_MiB"] = body_mib;
    state.counters["peak_MiB"] = peak_mib;
    state.counters["ratio"] = peak_mib / body_mib;
    // For a body of 16 MiB the limit is 8 * 16 + 16 = 144 MiB, so a ratio of up to 9 still passes.
    state.counters["bound_ok"] = peak_mib <= 8 * body_mib + 16 ? 1 : 0;
}

// DenseRange includes its last value, hence the - 1: ten shapes give 0 to 9, and a new entry in
// kShapes is run without a change here.
BENCHMARK(BM_MemoryShape)
    ->DenseRange(0, static_cast<int>(sizeof kShapes / sizeof kShapes[0]) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
