// The work that bench/compare's hash rows give every parser's hook: the
// CRC-32C or the SHA-256 of each file, taken as its bytes arrive, and the
// digests compared with those taken once from the body itself, so that a
// parser that loses or reorders a byte cannot look fast.
//
// CRC-32C uses the processor's crc32 instruction (SSE4.2), eight bytes at a
// time in one stream, where the processor has it, and a table otherwise;
// SHA-256 is nettle's, which picks the processor's SHA extensions itself.
#ifndef TOLVA_BENCH_FILE_HASH_H
#define TOLVA_BENCH_FILE_HASH_H

#include <nettle/sha2.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TOLVA_BENCH_CRC32_INSTRUCTION 1
#endif

namespace file_hash
{

inline std::string hex(const uint8_t *bytes, size_t n)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += kHex[bytes[i] >> 4], out += kHex[bytes[i] & 15];
    return out;
}

// CRC-32C (Castagnoli, reflected polynomial 0x82f63b78), the running value
// without its final inversion, so that pieces chain.
inline uint32_t crc32c_table_update(uint32_t crc, const unsigned char *at, size_t n)
{
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82f63b78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ at[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

#if defined(TOLVA_BENCH_CRC32_INSTRUCTION)
__attribute__((target("sse4.2"))) inline uint32_t crc32c_instruction_update(uint32_t crc, const unsigned char *at,
                                                                            size_t n)
{
    uint64_t c = crc;
    for (; n >= 8; n -= 8, at += 8) {
        uint64_t word;
        std::memcpy(&word, at, 8);
        c = _mm_crc32_u64(c, word);
    }
    auto c32 = static_cast<uint32_t>(c);
    for (; n > 0; --n, ++at) c32 = _mm_crc32_u8(c32, *at);
    return c32;
}

inline bool has_crc32_instruction()
{
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}
#else
inline bool has_crc32_instruction()
{
    return false;
}
#endif

inline uint32_t crc32c_update(uint32_t crc, const void *data, size_t n)
{
    const auto *at = static_cast<const unsigned char *>(data);
#if defined(TOLVA_BENCH_CRC32_INSTRUCTION)
    if (has_crc32_instruction()) return crc32c_instruction_update(crc, at, n);
#endif
    return crc32c_table_update(crc, at, n);
}

enum class Kind { none, crc32c, sha256 };

inline Kind kind_of(const std::string &name)
{
    return name == "crc32c" ? Kind::crc32c : name == "sha256" ? Kind::sha256 : Kind::none;
}

// One file's digest as it arrives: begin, update with each piece, then the
// digest as lower-case hex (CRC-32C as its eight digits).
class Running
{
public:
    explicit Running(Kind kind) : kind_(kind) {}
    void begin()
    {
        crc_ = 0xffffffffu;
        if (kind_ == Kind::sha256) sha256_init(&sha_);
    }
    void update(const void *data, size_t n)
    {
        if (kind_ == Kind::crc32c)
            crc_ = crc32c_update(crc_, data, n);
        else if (kind_ == Kind::sha256)
            sha256_update(&sha_, n, static_cast<const uint8_t *>(data));
    }
    std::string digest()
    {
        if (kind_ == Kind::crc32c) {
            const uint32_t value = ~crc_;
            const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                      static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
            return hex(bytes, 4);
        }
        if (kind_ == Kind::sha256) {
            uint8_t bytes[SHA256_DIGEST_SIZE];
            sha256_digest(&sha_, sizeof bytes, bytes);
            return hex(bytes, sizeof bytes);
        }
        return "";
    }

private:
    Kind kind_;
    uint32_t crc_ = 0xffffffffu;
    sha256_ctx sha_{};
};

inline std::string of(Kind kind, const void *data, size_t n)
{
    Running running(kind);
    running.begin();
    running.update(data, n);
    return running.digest();
}

// The published check values of both, and one split across pieces: a hash
// that chains wrongly would agree with the references taken by the same code.
inline bool self_test()
{
    const char *text = "123456789";
    Running split(Kind::crc32c);
    split.begin();
    split.update(text, 4);
    split.update(text + 4, 5);
    return of(Kind::crc32c, text, 9) == "e3069283" && split.digest() == "e3069283" &&
           of(Kind::sha256, "abc", 3) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
}

// Each file's digest, in the order the files came.
class Files
{
public:
    explicit Files(Kind kind) : running_(kind) {}
    void begin() { running_.begin(); }
    void update(const void *data, size_t n) { running_.update(data, n); }
    void end() { digests_.push_back(running_.digest()); }
    const std::vector<std::string> &digests() const { return digests_; }

private:
    Running running_;
    std::vector<std::string> digests_;
};

}  // namespace file_hash

#endif
