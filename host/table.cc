// Tables (ordered multimaps with keys matched without regard to case) and
// growable arrays, both entirely in their pool: nothing to free, no cleanup.
//
// Entries of the same key are linked in table order.  A table of more than a
// few entries also keeps an open-addressing index from key to its first
// entry, so a lookup does not scan the table: a request with 100,000
// parameters stays fast.  A small table (a part's headers) is scanned.
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "host_internal.h"

namespace {

constexpr int kNone = -1;
// Up to this many entries a table is scanned; beyond, it is indexed.
constexpr int kScanLimit = 8;

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

uint32_t folded_hash(const char *s)
{
    uint32_t h = 2166136261u;  // FNV-1a over the folded bytes
    for (; *s; ++s) {
        h ^= fold(static_cast<unsigned char>(*s));
        h *= 16777619u;
    }
    return h;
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

namespace {

// The first entry of key, or kNone.
int first_of(const table *t, const char *key, uint32_t hash)
{
    if (t->nslots == 0) {
        for (int i = 0; i < t->nelts; ++i)
            if (t->entries[i].hash == hash && folded_equal(t->entries[i].key, key)) return i;
        return kNone;
    }
    for (uint32_t s = hash & static_cast<uint32_t>(t->nslots - 1);; s = (s + 1) & static_cast<uint32_t>(t->nslots - 1)) {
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
