// Pools: a block arena with cleanups.  In debug mode (TOLVA_POOL_DEBUG) every
// allocation is its own malloc, so that AddressSanitizer sees an overrun that
// would otherwise land silently inside a block.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_internal.h"

namespace
{

constexpr size_t kAlign = alignof(std::max_align_t);

struct Block {
    Block *next;
    size_t size;  // usable bytes after the header
    size_t used;
};

#ifndef TOLVA_POOL_DEBUG
// The first block's size; each further block is twice the one before, up to
// kMaxBlock, so a large request takes few mallocs.  An allocation of more than
// a quarter of the next block's size gets a block of its own.
constexpr size_t kFirstBlock = 8192;
constexpr size_t kMaxBlock = 1 << 20;
constexpr size_t kHeader = (sizeof(Block) + kAlign - 1) / kAlign * kAlign;
#endif

struct Cleanup {
    void *data;
    void (*fn)(void *);
    void (*child_fn)(void *);
};

}  // namespace

struct tb_pool {
    Block *blocks = nullptr;  // the current block first
#ifndef TOLVA_POOL_DEBUG
    size_t next_block = kFirstBlock;
#endif
    std::vector<Cleanup> cleanups;
#ifdef TOLVA_POOL_DEBUG
    std::vector<void *> allocations;
#endif
    tolva_pool_failure_fn on_failure = nullptr;
    void *failure_data = nullptr;
};

namespace
{

// The pool's failure handler, which does not return when it keeps its
// promise; else the process ends here.
[[noreturn]] void out_of_memory(pool *p, size_t n)
{
    if (p->on_failure != nullptr) p->on_failure(p->failure_data, n);
    std::fprintf(stderr, "tolva host: out of memory allocating %zu bytes\n", n);
    std::abort();
}

void *checked_malloc(pool *p, size_t n)
{
    void *m = std::malloc(n ? n : 1);
    if (!m) out_of_memory(p, n);
    return m;
}

// n bytes aligned to align (a power of two): strings need no alignment, so
// they pack tightly; everything else is aligned for any type.
void *pool_bytes(pool *p, size_t n, size_t align)
{
    if (n > SIZE_MAX / 2) out_of_memory(p, n);
#ifdef TOLVA_POOL_DEBUG
    (void)align;
    // Room first, so that a failure leaves nothing unowned; doubled, since
    // room for one more each time would copy the list at every allocation.
    if (p->allocations.size() == p->allocations.capacity())
        p->allocations.reserve(p->allocations.empty() ? 16 : 2 * p->allocations.size());
    void *m = checked_malloc(p, n);
    p->allocations.push_back(m);
    return m;
#else
    Block *b = p->blocks;
    if (b) {
        size_t start = (b->used + align - 1) & ~(align - 1);
        if (start <= b->size && b->size - start >= n) {
            b->used = start + n;
            return reinterpret_cast<char *>(b) + kHeader + start;
        }
    }
    if (b && n > p->next_block / 4) {
        // A large allocation goes behind the current block, which keeps
        // serving small ones.
        auto *own = static_cast<Block *>(checked_malloc(p, kHeader + n));
        own->size = own->used = n;
        own->next = b->next;
        b->next = own;
        return reinterpret_cast<char *>(own) + kHeader;
    }
    size_t size = n > p->next_block ? n : p->next_block;
    if (p->next_block < kMaxBlock) p->next_block *= 2;
    auto *fresh = static_cast<Block *>(checked_malloc(p, kHeader + size));
    fresh->size = size;
    fresh->used = n;
    fresh->next = b;
    p->blocks = fresh;
    return reinterpret_cast<char *>(fresh) + kHeader;
#endif
}

char *string_bytes(pool *p, size_t n)
{
    return static_cast<char *>(pool_bytes(p, n, 1));
}

}  // namespace

extern "C" {

pool *tolva_pool_create(void)
{
    return new pool;
}

void tolva_pool_destroy(pool *p)
{
    if (!p) return;
    // A cleanup may register or kill others (closing a stream drops its
    // descriptor's cleanup), so take them one at a time from the end.
    while (!p->cleanups.empty()) {
        Cleanup c = p->cleanups.back();
        p->cleanups.pop_back();
        // A cleanup whose log line found no memory (the failure handler
        // throws) must not keep the others from closing and removing.
        try {
            c.fn(c.data);
        } catch (...) {
        }
    }
#ifdef TOLVA_POOL_DEBUG
    for (void *m : p->allocations) std::free(m);
#endif
    for (Block *b = p->blocks; b;) {
        Block *next = b->next;
        std::free(b);
        b = next;
    }
    delete p;
}

void tolva_pool_on_failure(pool *p, tolva_pool_failure_fn fn, void *data)
{
    p->on_failure = fn;
    p->failure_data = data;
}

void *tb_palloc(pool *p, size_t n)
{
    return pool_bytes(p, n, kAlign);
}

void *tb_pcalloc(pool *p, size_t n)
{
    void *m = tb_palloc(p, n);
    std::memset(m, 0, n);
    return m;
}

char *tb_pstrndup(pool *p, const char *s, size_t n)
{
    if (!s) return nullptr;
    size_t len = strnlen(s, n);
    char *copy = string_bytes(p, len + 1);
    std::memcpy(copy, s, len);
    copy[len] = '\0';
    return copy;
}

char *tb_pstrdup(pool *p, const char *s)
{
    if (!s) return nullptr;
    return tb_pstrndup(p, s, std::strlen(s));
}

char *tb_pstrcat(pool *p, ...)
{
    va_list ap;
    size_t total = 0;
    va_start(ap, p);
    for (const char *s; (s = va_arg(ap, const char *)) != nullptr;) total += std::strlen(s);
    va_end(ap);

    char *out = string_bytes(p, total + 1);
    char *at = out;
    va_start(ap, p);
    for (const char *s; (s = va_arg(ap, const char *)) != nullptr;) {
        size_t len = std::strlen(s);
        std::memcpy(at, s, len);
        at += len;
    }
    va_end(ap);
    *at = '\0';
    return out;
}

char *tb_psprintf(pool *p, const char *fmt, ...)
{
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (len < 0) len = 0;
    char *out = string_bytes(p, static_cast<size_t>(len) + 1);
    if (len > 0)
        std::vsnprintf(out, static_cast<size_t>(len) + 1, fmt, again);
    else
        out[0] = '\0';
    va_end(again);
    return out;
}

void tb_register_cleanup(pool *p, void *data, void (*cleanup)(void *), void (*child_cleanup)(void *))
{
    p->cleanups.push_back(Cleanup{data, cleanup, child_cleanup});
}

void tb_kill_cleanup(pool *p, void *data, void (*cleanup)(void *))
{
    for (size_t i = p->cleanups.size(); i-- > 0;) {
        if (p->cleanups[i].data == data && p->cleanups[i].fn == cleanup) {
            p->cleanups.erase(p->cleanups.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void tb_null_cleanup(void *) {}

}  // extern "C"

char *tolva_host::pool_string(pool *p, size_t n)
{
    return string_bytes(p, n);
}
