// Tables (ordered multimaps with keys matched without regard to case) and
// growable arrays, in their pool; only a large table's index is malloc'd,
// so that its old copies do not pile up in the pool, and a pool cleanup
// frees it.
//
// Entries of the same key are linked in table order.  A table of more than a
// few entries also keeps an open-addressing index from key to its first
// entry, so a lookup does not scan the table: a request with 100,000
// parameters stays fast.  A small table (a part's headers) is scanned.
//
// The index hashes with SipHash under a key drawn once per process: with a
// hash that anyone can compute, a client could send names that all share one
// probe chain and make each insertion walk all the entries before it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host_internal.h"

namespace
{

// Up to this many entries a table is scanned; beyond, it is indexed.
constexpr int kScanLimit = 8;
constexpr uint32_t kNone = 0xffffffffu;
// In Entry::next: the entry's value is empty (the NUL that ends its key).
constexpr uint32_t kEmptyValue = 0x80000000u;
// Entries past the first chunk come in chunks of this many, which never move.
constexpr int kChunkShift = 10;
constexpr uint32_t kChunk = 1u << kChunkShift;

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

// The bytes A-Z of a little-endian word as a-z, eight at a time: a byte gets
// 0x20 where it is at least 'A', at most 'Z', and below 0x80.
uint64_t fold_word(uint64_t w)
{
    constexpr uint64_t kHigh = 0x8080808080808080u;
    const uint64_t low7 = w & ~kHigh;
    const uint64_t at_least_a = low7 + 0x3f3f3f3f3f3f3f3fu;  // 'A' + 0x3f == 0x80
    const uint64_t above_z = low7 + 0x2525252525252525u;     // 'Z' + 0x26 == 0x80
    return w | ((at_least_a & ~above_z & ~w & kHigh) >> 2);
}

// count (at most 8) bytes as a little-endian word.
uint64_t word_at(const unsigned char *bytes, size_t count, bool folded)
{
    // The bytes that are there, taken as a word of their own; the zero bytes
    // above a short one fold to themselves.
    unsigned char part[8] = {};
    std::memcpy(part, bytes, count);
    uint64_t w;
    std::memcpy(&w, part, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return folded ? fold_word(w) : w;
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

uint32_t folded_hash(const char *s, size_t len)
{
    return static_cast<uint32_t>(tolva_host::siphash24(hash_key(), s, len, true));
}

bool folded_equal(const char *a, const char *b)
{
    for (; *a && fold(static_cast<unsigned char>(*a)) == fold(static_cast<unsigned char>(*b)); ++a, ++b) {
    }
    return *a == '\0' && *b == '\0';
}

// One entry in 12 bytes, so that a body of tiny pairs ("a&a&...") costs a
// few words per pair.  The value lies right behind the NUL of the key, or is
// that NUL (kEmptyValue).  Entries of one key are linked in table order, the
// last back to the first.
struct __attribute__((packed, aligned(4))) Entry {
    const char *key;
    uint32_t next;  // the next entry of the key, and kEmptyValue
};
static_assert(sizeof(Entry) == 12, "an entry is a pointer and an index");

// A slot of the index: the last entry of a key and the key's hash.
struct Slot {
    uint32_t last;
    uint32_t hash;
};

}  // namespace

// A table: the entries (the first chunk grows by doubling, later ones hold
// kChunk entries each and never move, so a large table leaves no old copies
// behind), and from kScanLimit entries on an index of its keys, malloc'd and
// freed as it grows, so that old indexes do not pile up in the pool either.
struct tb_table {
    pool *p;
    Entry *first;    // entries [0, cap0)
    Entry **chunks;  // chunk i holds entries [i * kChunk, (i + 1) * kChunk); chunks[0] is first
    uint32_t nelts;
    uint32_t cap0;     // capacity of first (a hint while first is null)
    uint32_t nchunks;  // room in chunks
    uint32_t nslots;   // 0 while the table is scanned
    uint32_t keys;     // keys in the index
    uint32_t linked;   // entries [0, linked) are in their rings and the index
    Slot *slots;
    uint64_t scanned;  // entries that lookups compared since the last linking
};

namespace
{

Entry &entry(const table *t, uint32_t i)
{
    return i < kChunk ? t->first[i] : t->chunks[i >> kChunkShift][i & (kChunk - 1)];
}

uint32_t next_of(const Entry &e)
{
    return e.next & ~kEmptyValue;
}

const char *value_of(const Entry &e)
{
    const size_t len = std::strlen(e.key);
    return e.next & kEmptyValue ? e.key + len : e.key + len + 1;
}

// The slot where a key of this hash is looked for first.  The index may
// have any number of slots, so that it can be sized to its keys: the hash
// scaled to [0, nslots), not masked.
uint32_t home_of(const table *t, uint32_t hash)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(hash) * t->nslots) >> 32);
}

uint32_t next_slot(const table *t, uint32_t s)
{
    return s + 1 == t->nslots ? 0 : s + 1;
}

// The slot of key, or of the empty slot where it would go; the index exists.
uint32_t slot_of(const table *t, const char *key, uint32_t hash)
{
    for (uint32_t s = home_of(t, hash);; s = next_slot(t, s)) {
        const Slot &slot = t->slots[s];
        if (slot.last == kNone) return s;
        if (slot.hash == hash && folded_equal(entry(t, slot.last).key, key)) return s;
    }
}

// Room for one more entry.
void reserve_entry(table *t)
{
    const uint32_t at = t->nelts;
    if (at < kChunk) {
        if (t->first && at < t->cap0) return;
        const uint32_t grown = !t->first ? (t->cap0 ? t->cap0 : 1) : t->cap0 * 2 < kChunk ? t->cap0 * 2 : kChunk;
        auto *fresh = static_cast<Entry *>(tb_palloc(t->p, sizeof(Entry) * grown));
        if (at) std::memcpy(static_cast<void *>(fresh), t->first, sizeof(Entry) * at);
        t->first = fresh;
        t->cap0 = grown;
        return;
    }
    if ((at & (kChunk - 1)) != 0) return;
    const uint32_t chunk = at >> kChunkShift;
    if (chunk >= t->nchunks) {
        const uint32_t room = t->nchunks ? t->nchunks * 2 : 8;
        auto **chunks = static_cast<Entry **>(tb_palloc(t->p, sizeof(Entry *) * room));
        if (t->nchunks) std::memcpy(chunks, t->chunks, sizeof(Entry *) * t->nchunks);
        chunks[0] = t->first;
        t->chunks = chunks;
        t->nchunks = room;
    }
    t->chunks[chunk] = static_cast<Entry *>(tb_palloc(t->p, sizeof(Entry) * kChunk));
}

// A large index is probed at random: on huge pages a probe costs one cache
// miss, not a page walk as well.
void *allocate_slots(size_t bytes)
{
    constexpr size_t kHuge = size_t{2} << 20;
    if (bytes < kHuge) return std::malloc(bytes);
    void *block = nullptr;
    if (posix_memalign(&block, kHuge, bytes) != 0) return nullptr;
    madvise(block, bytes, MADV_HUGEPAGE);
    return block;
}

void free_slots(void *data)
{
    std::free(static_cast<table *>(data)->slots);
}

// A fresh index for at least keys keys, two thirds full with them; the keys
// of the old one move over by their stored hashes.  Linking grows it to
// twice the keys, so that one key at a time costs amortised constant time.
void reindex(table *t, uint32_t keys)
{
    const uint64_t wanted = static_cast<uint64_t>(keys) * 3 / 2 + 2;
    const uint32_t n = wanted < 16 ? 16 : static_cast<uint32_t>(wanted);
    auto *slots = static_cast<Slot *>(allocate_slots(sizeof(Slot) * n));
    if (!slots) {
        std::fprintf(stderr, "tolva host: out of memory allocating %zu bytes\n", sizeof(Slot) * n);
        std::abort();
    }
    for (uint32_t i = 0; i < n; ++i) slots[i] = Slot{kNone, 0};
    Slot *old = t->slots;
    const uint32_t old_slots = t->nslots;
    if (!old) tb_register_cleanup(t->p, t, free_slots, tb_null_cleanup);
    t->slots = slots;
    t->nslots = n;
    for (uint32_t s = 0; s < old_slots; ++s) {
        if (old[s].last == kNone) continue;
        uint32_t at = home_of(t, old[s].hash);
        while (slots[at].last != kNone) at = next_slot(t, at);
        slots[at] = old[s];
    }
    std::free(old);
}

// Links entry at, hashed, to the end of its key's ring.
void link(table *t, uint32_t at, uint32_t hash)
{
    uint32_t s = slot_of(t, entry(t, at).key, hash);
    if (t->slots[s].last == kNone && (static_cast<uint64_t>(t->keys) + 1) * 4 > static_cast<uint64_t>(t->nslots) * 3) {
        reindex(t, (t->keys + 1) * 4 / 3 + 1);
        s = slot_of(t, entry(t, at).key, hash);
    }
    Entry &added = entry(t, at);
    const uint32_t last = t->slots[s].last;
    if (last == kNone) {
        ++t->keys;
        added.next = at | (added.next & kEmptyValue);
    } else {
        Entry &before = entry(t, last);
        added.next = next_of(before) | (added.next & kEmptyValue);
        before.next = at | (before.next & kEmptyValue);
    }
    t->slots[s] = Slot{at, hash};
}

// Links the entries added since the last lookup.  A large table takes its
// entries unlinked and links them here in a batch, so that the hashes of
// the next few are known and their slots fetched while one is linked: adding
// does not wait on a cache miss per entry.
void settle(const table *constant)
{
    auto *t = const_cast<table *>(constant);
    if (t->linked == t->nelts) return;
    if (!t->slots) {
        // The entries of the scanned table are linked once more, into the
        // index this time.
        reindex(t, t->nelts < 64 ? t->nelts : 64);
        for (uint32_t i = 0; i < t->linked; ++i) entry(t, i).next = i | (entry(t, i).next & kEmptyValue);
        t->linked = 0;
    }
    // Room for every key the batch may bring, at once: growing by doubling
    // as they are linked would move the index over again and again.
    const uint64_t most_keys = static_cast<uint64_t>(t->keys) + (t->nelts - t->linked);
    if (most_keys * 4 > static_cast<uint64_t>(t->nslots) * 3) reindex(t, static_cast<uint32_t>(most_keys));
    constexpr uint32_t kAhead = 8;
    uint32_t hashes[kAhead];
    const uint32_t from = t->linked;
    for (uint32_t i = from; i < t->nelts && i < from + kAhead; ++i) {
        const char *key = entry(t, i).key;
        hashes[i % kAhead] = folded_hash(key, std::strlen(key));
    }
    for (uint32_t i = from; i < t->nelts; ++i) {
        const uint32_t hash = hashes[i % kAhead];
        const uint32_t ahead = i + kAhead;
        if (ahead + kAhead < t->nelts) __builtin_prefetch(entry(t, ahead + kAhead).key);
        if (ahead < t->nelts) {
            const char *key = entry(t, ahead).key;
            hashes[ahead % kAhead] = folded_hash(key, std::strlen(key));
            __builtin_prefetch(&t->slots[home_of(t, hashes[ahead % kAhead])]);
        }
        link(t, i, hash);
    }
    t->linked = t->nelts;
    t->scanned = 0;
}

// The last entry of key, or kNone.
uint32_t last_of(const table *t, const char *key)
{
    if (t->nslots == 0 && t->linked == t->nelts) {
        for (uint32_t i = t->nelts; i-- > 0;)
            if (folded_equal(entry(t, i).key, key)) return i;
        return kNone;
    }
    settle(t);
    return t->slots[slot_of(t, key, folded_hash(key, std::strlen(key)))].last;
}

// Lookups by tb_table_get that scan the entries added since the last linking,
// at most this many times their count in all, before they are linked: a
// scan compares a key in a few instructions where linking hashes and places
// it, so a table looked up a few times (an application that reads the
// fields it knows of 100,000 sent) never pays for its index, and one looked
// up often pays for it once, early.
constexpr uint64_t kScanRounds = 4;

bool scans_pending(const table *t)
{
    const uint64_t pending = t->nelts - t->linked;
    return pending > kScanLimit && t->scanned + pending <= kScanRounds * pending;
}

// The last linked entry of key, or kNone, whatever is pending.
uint32_t linked_last(const table *t, const char *key)
{
    if (t->linked == 0) return kNone;
    if (t->nslots == 0) {
        for (uint32_t i = t->linked; i-- > 0;)
            if (folded_equal(entry(t, i).key, key)) return i;
        return kNone;
    }
    return t->slots[slot_of(t, key, folded_hash(key, std::strlen(key)))].last;
}

// The first pending entry of key, or kNone; counted against the scans.
uint32_t first_pending(const table *constant, const char *key)
{
    auto *t = const_cast<table *>(constant);
    t->scanned += t->nelts - t->linked;
    for (uint32_t i = t->linked; i < t->nelts; ++i)
        if (folded_equal(entry(t, i).key, key)) return i;
    return kNone;
}

// Adds an entry whose key text lies at kv, its value behind it or empty.  A
// small table links it at once by a scan; a large one later, in settle.
void add_entry(table *t, const char *kv, bool empty_value)
{
    reserve_entry(t);
    const uint32_t at = t->nelts;
    const uint32_t flag = empty_value ? kEmptyValue : 0;
    if (t->nslots == 0 && t->linked == at && at < kScanLimit) {
        const uint32_t last = last_of(t, kv);
        Entry &added = entry(t, at);
        added.key = kv;
        if (last == kNone) {
            added.next = at | flag;
        } else {
            Entry &before = entry(t, last);
            added.next = next_of(before) | flag;
            before.next = at | (before.next & kEmptyValue);
        }
        t->linked = ++t->nelts;
        return;
    }
    Entry &added = entry(t, at);
    added.key = kv;
    added.next = at | flag;
    ++t->nelts;
}

}  // namespace

extern "C" {

table *tb_make_table(pool *p, int nelts)
{
    auto *t = static_cast<table *>(tb_pcalloc(p, sizeof(table)));
    t->p = p;
    // The caller's count is a hint for the first entries, allocated with the
    // first of them: most tables (a part's headers) stay small, many empty.
    t->cap0 = nelts > 4 ? 4 : nelts > 0 ? static_cast<uint32_t>(nelts) : 1;
    return t;
}

const char *tb_table_get(const table *t, const char *key)
{
    if (!t || !key || t->nelts == 0) return nullptr;
    if (scans_pending(t)) {
        // The linked entries come first in the table, then the pending ones.
        const uint32_t last = linked_last(t, key);
        if (last != kNone) return value_of(entry(t, next_of(entry(t, last))));
        const uint32_t first = first_pending(t, key);
        return first == kNone ? nullptr : value_of(entry(t, first));
    }
    const uint32_t last = last_of(t, key);
    return last == kNone ? nullptr : value_of(entry(t, next_of(entry(t, last))));
}

void tb_table_add(table *t, const char *key, const char *val)
{
    if (!key) key = "";
    if (!val) val = "";
    const size_t key_len = std::strlen(key), val_len = std::strlen(val);
    // Key and value in one block: key, NUL, value, NUL (no value: no second NUL).
    char *block = tolva_host::pool_string(t->p, key_len + 1 + (val_len ? val_len + 1 : 0));
    std::memcpy(block, key, key_len + 1);
    if (val_len) std::memcpy(block + key_len + 1, val, val_len + 1);
    add_entry(t, block, val_len == 0);
}

void tb_table_addn(table *t, const char *key, const char *val)
{
    // Only a value that lies behind the key's NUL, or an empty one, can be
    // kept where it is.
    if (!key || !val || (*val && val != key + std::strlen(key) + 1)) {
        tb_table_add(t, key, val);
        return;
    }
    add_entry(t, key, *val == '\0');
}

void tb_table_do(int (*fn)(void *rec, const char *key, const char *val), void *rec, const table *t, ...)
{
    if (!t) return;
    va_list ap;
    va_start(ap, t);
    const char *key = va_arg(ap, const char *);
    if (!key) {
        // Entries that fn adds during the walk are visited too.
        for (uint32_t i = 0; i < t->nelts; ++i) {
            const Entry &e = entry(t, i);
            if (!fn(rec, e.key, value_of(e))) break;
        }
        va_end(ap);
        return;
    }
    for (; key; key = va_arg(ap, const char *)) {
        if (t->nelts == 0) continue;
        const uint32_t last = last_of(t, key);
        if (last == kNone) continue;
        // Round the ring from the first entry; one that fn adds under this
        // key joins it before the first, and is visited too.
        const uint32_t start = next_of(entry(t, last));
        uint32_t i = start;
        do {
            const Entry &e = entry(t, i);
            if (!fn(rec, e.key, value_of(e))) {
                va_end(ap);
                return;
            }
            i = next_of(entry(t, i));
        } while (i != start);
    }
    va_end(ap);
}

array_header *tb_make_array(pool *p, int nelts, int elt_size)
{
    if (nelts < 1) nelts = 1;
    // The header and its first elements in one block: most arrays (a cookie's
    // values, a part's list) never grow.
    constexpr size_t kHead =
        (sizeof(array_header) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
    const size_t bytes = static_cast<size_t>(nelts) * static_cast<size_t>(elt_size);
    auto *block = static_cast<char *>(tb_palloc(p, kHead + bytes));
    auto *a = reinterpret_cast<array_header *>(block);
    a->pool = p;
    a->elt_size = elt_size;
    a->nelts = 0;
    a->nalloc = nelts;
    a->elts = block + kHead;
    std::memset(a->elts, 0, bytes);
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
    settle(t);
    int longest = 0;
    for (uint32_t s = 0; s < t->nslots; ++s) {
        if (t->slots[s].last == kNone) continue;
        const uint32_t home = home_of(t, t->slots[s].hash);
        const int probes = static_cast<int>(s >= home ? s - home : s + t->nslots - home) + 1;
        if (probes > longest) longest = probes;
    }
    return longest;
}

}  // namespace tolva_host
