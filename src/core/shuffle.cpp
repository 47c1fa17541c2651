/*
 * Prepares the parallel shuffle's buffers: draw_partners writes every step's partner from stream
 * states jumped block by block, and clear_owners sets every reservation slot to kFree before the
 * first round.
 */
#include "shuffle.hpp"

namespace lodven::shuffle_detail {

namespace {

// The jump over one draw block, built once per process.
const XorShift64Jump& block_jump() {
    static const XorShift64Jump jump(kDrawBlock);
    return jump;
}

}  // namespace

void draw_partners(std::uint64_t state, std::size_t n, ShuffleScratch& sc) {
    const std::size_t steps = n - 1;
    const std::size_t blocks = (steps + kDrawBlock - 1) / kDrawBlock;
    // Buffers only grow; a larger one from an earlier epoch is reused and only its first entries
    // are written.
    if (sc.partner.size() < steps) sc.partner = make_vec<std::uint32_t>(steps);
    if (sc.starts.size() < blocks) sc.starts = make_vec<std::uint64_t>(blocks);
    // The states before each block: eight table lookups per block.
    const XorShift64Jump& jump = block_jump();
    // Going through XorShift64 turns a zero state into FALLBACK_SEED, as shuffle_serial does.
    std::uint64_t x = XorShift64(state).state;
    for (std::size_t b = 0; b < blocks; ++b) {
        // Block 1 starts from the state 4096 steps on, so its first output is output 4097 of the
        // stream, the partner of step 4096.
        sc.starts[b] = x;
        x = jump(x);
    }
    std::uint32_t* partner = sc.partner.data();
    parallel_each(blocks, [&](std::size_t b) {
        XorShift64 rng(sc.starts[b]);  // never 0: a non-zero state stays non-zero
        const std::size_t begin = b * kDrawBlock, end = std::min(steps, begin + kDrawBlock);
        // Step s draws mod n - s, the j of the sequential loop.
        for (std::size_t s = begin; s < end; ++s)
            partner[s] = static_cast<std::uint32_t>(rng.next_u64() % (n - s));
    });
}

void clear_owners(std::size_t n, ShuffleScratch& sc) {
    if (sc.owner.size() < n) sc.owner = make_vec<std::uint32_t>(n);
    std::uint32_t* owner = sc.owner.data();
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    parallel_each((n + kBlock - 1) / kBlock, [&](std::size_t b) {
        const std::size_t begin = b * kBlock, end = std::min(n, begin + kBlock);
        std::fill(owner + begin, owner + end, kFree);
    });
}

}  // namespace lodven::shuffle_detail
