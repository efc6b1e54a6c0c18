// Tables (ordered multimaps with keys matched without regard to case) and
// growable arrays, both entirely in their pool: nothing to free, no cleanup.
//
// Entries of the same key are linked in table order.  A table of more than a
// few entries also keeps an open-addressing index from key to its first
// entry, so a lookup does not scan the table: a request with 100,000
// parameters stays fast.  A small table (a part's headers) is scanned.
//
// The index hashes with SipHash under a key drawn once per process: with a
// hash that anyone can compute, a client could send names that all share one
// probe chain and make each insertion walk all the entries before it.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "host_internal.h"

namespace
{

constexpr int kNone = -1;
// Up to this many entries a table is scanned; beyond, it is indexed.
constexpr int kScanLimit = 8;

unsigned char fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

uint64_t rotate_left(uint64_t x, int bits)
{
    return (x << bits) | (x >> (64 - bits));
}

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round()
    {
        v0 += v1;
        v1 = rotate_left(v1, 13);
        v1 ^= v0;
        v0 = rotate_left(v0, 32);
        v2 += v3;
        v3 = rotate_left(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotate_left(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotate_left(v1, 17);
        v1 ^= v2;
        v2 = rotate_left(v2, 32);
    }
    void compress(uint64_t m)
    {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

// count (at most 8) bytes as a little-endian word.
uint64_t word_at(const unsigned char *bytes, size_t count, bool folded)
{
    uint64_t w = 0;
    for (size_t i = 0; i < count; ++i) w |= static_cast<uint64_t>(folded ? fold(bytes[i]) : bytes[i]) << (8 * i);
    return w;
}

struct HashKey {
    unsigned char bytes[16];
};

HashKey draw_hash_key()
{
    HashKey key;
    if (getentropy(key.bytes, sizeof key.bytes) == 0) return key;
    // No random source (a kernel before getrandom): the clock and where this
    // process was loaded still keep the key from being known in advance.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t parts[2] = {static_cast<uint64_t>(now.tv_sec) * 1000000007u ^ static_cast<uint64_t>(now.tv_nsec),
                         reinterpret_cast<uintptr_t>(&key) ^ static_cast<uint64_t>(getpid()) << 32};
    std::memcpy(key.bytes, parts, sizeof key.bytes);
    return key;
}

// The process's secret key, drawn the first time a table hashes (a static
// local is initialised once, whatever the threads).
const unsigned char *hash_key()
{
    static const HashKey key = draw_hash_key();
    return key.bytes;
}

uint32_t folded_hash(const char *s)
{
    return static_cast<uint32_t>(tolva_host::siphash24(hash_key(), s, std::strlen(s), true));
}

bool folded_equal(const char *a, const char *b)
{
    for (; *a && fold(static_cast<unsigned char>(*a)) == fold(static_cast<unsigned char>(*b)); ++a, ++b) {
    }
    return *a == '\0' && *b == '\0';
}

struct Entry {
    const char *key;
    const char *val;
    uint32_t hash;
    int next_same;  // the next entry with the same key, or kNone
    int last_same;  // in the first entry of a key: the last one of that key
};

template <typename T>
T *grow(pool *p, T *old, int used, int wanted)
{
    auto *fresh = static_cast<T *>(tb_palloc(p, sizeof(T) * static_cast<size_t>(wanted)));
    if (used) std::memcpy(fresh, old, sizeof(T) * static_cast<size_t>(used));
    return fresh;
}

}  // namespace

struct table {
    pool *p;
    Entry *entries;
    int nelts;
    int nalloc;
    int *slots;  // entry index of a key's first entry, or kNone; nslots a power of two
    int nslots;  // 0 while the table is scanned
};

namespace
{

// The first entry of key, or kNone.
int first_of(const table *t, const char *key, uint32_t hash)
{
    if (t->nslots == 0) {
        for (int i = 0; i < t->nelts; ++i)
            if (t->entries[i].hash == hash && folded_equal(t->entries[i].key, key)) return i;
        return kNone;
    }
    for (uint32_t s = hash & static_cast<uint32_t>(t->nslots - 1);;
         s = (s + 1) & static_cast<uint32_t>(t->nslots - 1)) {
        int at = t->slots[s];
        if (at == kNone) return kNone;
        if (t->entries[at].hash == hash && folded_equal(t->entries[at].key, key)) return at;
    }
}

// Puts the first entry at index `at` into the index (its key is not there yet).
void index_first(table *t, int at)
{
    uint32_t s = t->entries[at].hash & static_cast<uint32_t>(t->nslots - 1);
    while (t->slots[s] != kNone) s = (s + 1) & static_cast<uint32_t>(t->nslots - 1);
    t->slots[s] = at;
}

// A fresh index of twice as many slots as entries, at the least.
void reindex(table *t)
{
    int n = 16;
    while (n < t->nelts * 2 + 2) n *= 2;
    t->slots = static_cast<int *>(tb_palloc(t->p, sizeof(int) * static_cast<size_t>(n)));
    t->nslots = n;
    for (int i = 0; i < n; ++i) t->slots[i] = kNone;
    for (int i = 0; i < t->nelts; ++i)
        if (first_of(t, t->entries[i].key, t->entries[i].hash) == kNone) index_first(t, i);
}

}  // namespace

extern "C" {

table *tb_make_table(pool *p, int nelts)
{
    auto *t = static_cast<table *>(tb_pcalloc(p, sizeof(table)));
    t->p = p;
    // The caller's count is a hint; most tables (a part's headers) stay
    // smaller, and the entries double as they come.
    t->nalloc = nelts > 4 ? 4 : nelts > 0 ? nelts : 1;
    t->entries = static_cast<Entry *>(tb_palloc(p, sizeof(Entry) * static_cast<size_t>(t->nalloc)));
    return t;
}

const char *tb_table_get(const table *t, const char *key)
{
    if (!t || !key) return nullptr;
    int at = first_of(t, key, folded_hash(key));
    return at == kNone ? nullptr : t->entries[at].val;
}

void tb_table_add(table *t, const char *key, const char *val)
{
    if (!key) key = "";
    if (t->nelts == t->nalloc) {
        t->entries = grow(t->p, t->entries, t->nelts, t->nalloc * 2);
        t->nalloc *= 2;
    }
    uint32_t hash = folded_hash(key);
    int first = first_of(t, key, hash);
    int at = t->nelts++;
    t->entries[at] = Entry{tb_pstrdup(t->p, key), tb_pstrdup(t->p, val ? val : ""), hash, kNone, at};
    if (first != kNone) {
        t->entries[t->entries[first].last_same].next_same = at;
        t->entries[first].last_same = at;
    }
    if (t->nslots == 0) {
        if (t->nelts > kScanLimit) reindex(t);
    } else if (t->nelts * 2 > t->nslots) {
        reindex(t);
    } else if (first == kNone) {
        index_first(t, at);
    }
}

void tb_table_do(int (*fn)(void *rec, const char *key, const char *val), void *rec, const table *t, ...)
{
    if (!t) return;
    va_list ap;
    va_start(ap, t);
    const char *key = va_arg(ap, const char *);
    if (!key) {
        // Entries that fn adds during the walk are visited too.
        for (int i = 0; i < t->nelts; ++i)
            if (!fn(rec, t->entries[i].key, t->entries[i].val)) break;
        va_end(ap);
        return;
    }
    for (; key; key = va_arg(ap, const char *)) {
        for (int i = first_of(t, key, folded_hash(key)); i != kNone; i = t->entries[i].next_same) {
            if (!fn(rec, t->entries[i].key, t->entries[i].val)) {
                va_end(ap);
                return;
            }
        }
    }
    va_end(ap);
}

array_header *tb_make_array(pool *p, int nelts, int elt_size)
{
    auto *a = static_cast<array_header *>(tb_pcalloc(p, sizeof(array_header)));
    if (nelts < 1) nelts = 1;
    a->pool = p;
    a->elt_size = elt_size;
    a->nelts = 0;
    a->nalloc = nelts;
    a->elts = static_cast<char *>(tb_pcalloc(p, static_cast<size_t>(nelts) * static_cast<size_t>(elt_size)));
    return a;
}

void *tb_push_array(array_header *a)
{
    if (a->nelts == a->nalloc) {
        int grown = a->nalloc > 0 ? a->nalloc * 2 : 1;
        size_t bytes = static_cast<size_t>(grown) * static_cast<size_t>(a->elt_size);
        auto *elts = static_cast<char *>(tb_pcalloc(a->pool, bytes));
        std::memcpy(elts, a->elts, static_cast<size_t>(a->nalloc) * static_cast<size_t>(a->elt_size));
        a->elts = elts;
        a->nalloc = grown;
    }
    return a->elts + static_cast<size_t>(a->nelts++) * static_cast<size_t>(a->elt_size);
}

}  // extern "C"

namespace tolva_host
{

uint64_t siphash24(const unsigned char key[16], const void *data, size_t len, bool fold)
{
    const uint64_t k0 = word_at(key, 8, false), k1 = word_at(key + 8, 8, false);
    SipState s{k0 ^ 0x736f6d6570736575u, k1 ^ 0x646f72616e646f6du, k0 ^ 0x6c7967656e657261u, k1 ^ 0x7465646279746573u};
    const auto *bytes = static_cast<const unsigned char *>(data);
    const size_t whole = len - len % 8;
    for (size_t at = 0; at < whole; at += 8) s.compress(word_at(bytes + at, 8, fold));
    s.compress(static_cast<uint64_t>(len) << 56 | word_at(bytes + whole, len - whole, fold));
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

int table_longest_probe(const table *t)
{
    const uint32_t mask = static_cast<uint32_t>(t->nslots - 1);
    int longest = 0;
    for (int s = 0; s < t->nslots; ++s) {
        if (t->slots[s] == kNone) continue;
        uint32_t home = t->entries[t->slots[s]].hash & mask;
        int probes = static_cast<int>((static_cast<uint32_t>(s) - home) & mask) + 1;
        if (probes > longest) longest = probes;
    }
    return longest;
}

}  // namespace tolva_host
