// Parameter names that all share one 32-bit FNV-1a hash, the names a client
// would send against a table indexed by that unkeyed hash.
//
// Each stage finds two 4-byte blocks that take the hash state reached so far
// to one same next state (a birthday search: some hundreds of pairs collide
// among the 36^4 blocks); picking either block at each of n stages then gives
// 2^n names of one hash.  A pair found once mostly collides from the later
// states too, so few stages search.  Names are lower-case letters and digits:
// folding the case leaves them alone and a url-encoded body carries them as
// they are.
#ifndef TOLVA_COLLIDING_NAMES_H
#define TOLVA_COLLIDING_NAMES_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace colliding_names
{

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint32_t kAlphabetSize = sizeof kAlphabet - 1;
constexpr size_t kBlock = 4;

inline uint32_t fnv1a(const std::string &bytes, uint32_t h = 2166136261u)
{
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    return h;
}

// The block numbered n, in the alphabet's digits.
inline std::string block(uint32_t n)
{
    std::string b(kBlock, ' ');
    for (auto &c : b) {
        c = kAlphabet[n % kAlphabetSize];
        n /= kAlphabetSize;
    }
    return b;
}

// Two blocks that take state to one same next state.
inline std::pair<std::string, std::string> colliding_blocks(uint32_t state)
{
    const uint32_t blocks = kAlphabetSize * kAlphabetSize * kAlphabetSize * kAlphabetSize;
    std::vector<uint64_t> next_and_block(blocks);
    for (uint32_t n = 0; n < blocks; ++n) next_and_block[n] = uint64_t{fnv1a(block(n), state)} << 32 | n;
    std::sort(next_and_block.begin(), next_and_block.end());
    for (size_t i = 1; i < next_and_block.size(); ++i)
        if (next_and_block[i] >> 32 == next_and_block[i - 1] >> 32)
            return {block(static_cast<uint32_t>(next_and_block[i - 1])),
                    block(static_cast<uint32_t>(next_and_block[i]))};
    return {};  // never reached: the blocks are many more than 2^16
}

// 2^stages distinct names of kBlock * stages bytes, all of one FNV-1a hash.
inline std::vector<std::string> make(int stages)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    uint32_t state = 2166136261u;
    for (int s = 0; s < stages; ++s) {
        if (pairs.empty() || fnv1a(pairs.back().first, state) != fnv1a(pairs.back().second, state))
            pairs.push_back(colliding_blocks(state));
        else
            pairs.push_back(pairs.back());
        state = fnv1a(pairs.back().first, state);
    }
    std::vector<std::string> names(size_t{1} << stages);
    for (size_t i = 0; i < names.size(); ++i)
        for (int s = 0; s < stages; ++s) names[i] += (i >> s) & 1 ? pairs[s].second : pairs[s].first;
    return names;
}

// count names of length bytes from the same alphabet, drawn from a fixed seed.
inline std::vector<std::string> random(size_t count, size_t length)
{
    std::mt19937 draw(20240611);
    std::vector<std::string> names(count, std::string(length, ' '));
    for (auto &name : names)
        for (auto &c : name) c = kAlphabet[draw() % kAlphabetSize];
    return names;
}

}  // namespace colliding_names

#endif
