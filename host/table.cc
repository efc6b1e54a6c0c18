// Tables (ordered multimaps with keys matched without regard to case) and
// growable arrays.  A table keeps an index from key to its first and last
// entry, and each entry links to the next one of the same key, so a lookup
// does not scan the table: a request with 100,000 parameters stays fast.
#include <cstdarg>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host_internal.h"

namespace {

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

struct FoldedHash {
    size_t operator()(std::string_view s) const
    {
        size_t h = 1469598103934665603ull;  // FNV-1a over the folded bytes
        for (unsigned char c : s) {
            h ^= fold(c);
            h *= 1099511628211ull;
        }
        return h;
    }
};

struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const
    {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
        return true;
    }
};

constexpr int kNone = -1;

struct Entry {
    const char *key;
    const char *val;
    int next_same;  // next entry with the same key, or kNone
};

struct Chain {
    int first;
    int last;
};

}  // namespace

struct table {
    pool *p;
    std::vector<Entry> entries;
    // Keys point at the pool copies of the entries' keys.
    std::unordered_map<std::string_view, Chain, FoldedHash, FoldedEqual> index;
};

namespace {

void destroy_table(void *data) { delete static_cast<table *>(data); }

}  // namespace

extern "C" {

table *tb_make_table(pool *p, int nelts)
{
    auto *t = new table;
    t->p = p;
    if (nelts > 0) t->entries.reserve(static_cast<size_t>(nelts));
    tb_register_cleanup(p, t, destroy_table, tb_null_cleanup);
    return t;
}

const char *tb_table_get(const table *t, const char *key)
{
    if (!t || !key) return nullptr;
    auto found = t->index.find(std::string_view(key));
    return found == t->index.end() ? nullptr : t->entries[static_cast<size_t>(found->second.first)].val;
}

void tb_table_add(table *t, const char *key, const char *val)
{
    const char *k = tb_pstrdup(t->p, key ? key : "");
    const char *v = tb_pstrdup(t->p, val ? val : "");
    int at = static_cast<int>(t->entries.size());
    t->entries.push_back(Entry{k, v, kNone});
    auto inserted = t->index.try_emplace(std::string_view(k), Chain{at, at});
    if (!inserted.second) {
        Chain &chain = inserted.first->second;
        t->entries[static_cast<size_t>(chain.last)].next_same = at;
        chain.last = at;
    }
}

void tb_table_do(int (*fn)(void *rec, const char *key, const char *val), void *rec, const table *t, ...)
{
    va_list ap;
    va_start(ap, t);
    const char *key = va_arg(ap, const char *);
    if (!key) {
        // Entries added by fn during the walk are visited too.
        for (size_t i = 0; i < t->entries.size(); ++i)
            if (!fn(rec, t->entries[i].key, t->entries[i].val)) break;
        va_end(ap);
        return;
    }
    for (; key; key = va_arg(ap, const char *)) {
        auto found = t->index.find(std::string_view(key));
        if (found == t->index.end()) continue;
        for (int i = found->second.first; i != kNone; i = t->entries[static_cast<size_t>(i)].next_same) {
            const Entry &e = t->entries[static_cast<size_t>(i)];
            if (!fn(rec, e.key, e.val)) {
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
