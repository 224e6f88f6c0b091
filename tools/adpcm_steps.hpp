// Prediction steps to check the emulation of the ADPCM arithmetic against the exact paths: the
// steps of decoding blocks, random steps, and steps made to be hard. For the tests and the long
// exactness check.
#pragma once

#include <cstdint>
#include <vector>

#include "adpcm/probes.hpp"
#include "archive_builder.hpp"

namespace kwq {

// The steps the decoder takes through the blocks, with the history the exact path gives.
std::vector<druvisk::AdpcmStep> decoding_steps(const Bytes& blocks);

// Steps of any filter and scale, with history of every magnitude from far below the emulation's
// window to past its top, the bits all over the significand.
std::vector<druvisk::AdpcmStep> random_steps(std::size_t count, std::uint64_t seed);

// Steps made to be hard: each sum rounded to 64 bits lands on, or next to, a tie, and a tie of the
// 53-bit rounding after it (where rounding the exact sum once gives another double); sums that
// cancel, sums at powers of two, history at the window's edges and past them.
std::vector<druvisk::AdpcmStep> hard_steps(std::size_t count, std::uint64_t seed);

// Steps whose last sum ends within a few last places of a power of two, after a partial
// cancellation between k0 s1 + n and k1 s2: where the emulation's last rounding takes the grid of
// a binade the sum has just left. About one in six million is a step the emulation alone gets
// wrong, which its guard must turn away.
std::vector<druvisk::AdpcmStep> edge_steps(std::size_t count, std::uint64_t seed);

}  // namespace kwq
