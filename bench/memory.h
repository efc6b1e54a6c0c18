// Peak resident memory of this process, from /proc/self/status, measured
// from a baseline: reset the high-water mark, note the resident size, run,
// and read the high-water mark again.
#ifndef TOLVA_BENCH_MEMORY_H
#define TOLVA_BENCH_MEMORY_H

#include <malloc.h>

#include <fstream>
#include <string>

namespace bench_memory
{

// A field of /proc/self/status ("VmRSS", "VmHWM") in KiB, or -1.
inline long status_kib(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line, key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// Makes VmHWM start again from the present VmRSS (Linux 4.0 and later).
inline void reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

class Peak
{
public:
    Peak()
    {
        // Hand memory freed by an earlier run back first, so that reusing it
        // does not hide this run's growth.
        malloc_trim(0);
        reset_peak();
        baseline_ = status_kib("VmRSS");
    }
    // KiB of resident memory above the baseline at the highest point so far.
    long above_baseline_kib() const { return status_kib("VmHWM") - baseline_; }

private:
    long baseline_;
};

}  // namespace bench_memory

#endif
