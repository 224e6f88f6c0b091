// The filters and shifts the encoder tries first for a unit, shared with the recovery so that of a
// unit's equal solutions it takes the one the encoder writes.
#pragma once

#include <array>
#include <cstdint>

#include "adpcm/adpcm.hpp"

namespace druvisk {

inline constexpr int LIKELY_SHIFTS = 4;

// For each filter, the first of the LIKELY_SHIFTS shifts around the one whose nibbles just reach
// the unit's largest residual, as the filter predicts each sample from the samples before it (from
// the history s1, s2 at the start).
std::array<int, ADPCM_PREDICTING_FILTERS> first_likely_shifts(const std::int16_t* x, double s1,
                                                              double s2);

}  // namespace druvisk
