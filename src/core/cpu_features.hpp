// What the processor says about itself (vendor, family, the instruction
// sets the wide kernels need), read once per process, and the dispatch
// targets a user has turned off.
//
// LODVEN_DISABLE_CPU_FEATURES holds a comma-separated list of targets
// (`avx2`, `bmi2`; case and spaces do not matter, other names are ignored),
// read once when the module loads. It steers the itemset miners' bitset
// kernels only (see tid_kernels.hpp), whose every path gives the same
// output: it exists to measure and test each path on any machine. The float
// kernels of the recommenders follow has_avx2_fma() alone.
#pragma once

#include <string_view>

namespace lodven {

enum class CpuVendor { other, intel, amd, hygon };

struct CpuFacts {
    CpuVendor vendor = CpuVendor::other;
    // The family as CPUID reports it: the base family, plus the extended
    // family where the base is 0xF (AMD Zen 1 and 2: 0x17, Zen 3 and 4:
    // 0x19, Zen 5: 0x1A; Hygon Dhyana: 0x18; Intel Core: 6).
    unsigned family = 0;
    unsigned model = 0;
    bool avx2 = false;  // AVX2 and FMA, and the OS saves the YMM state (has_avx2_fma)
    bool bmi2 = false;
};

// The facts of this processor, read once (CPUID); all false off x86-64.
const CpuFacts& cpu_facts();

// Dispatch targets, as bits of a set.
inline constexpr unsigned kCpuAvx2 = 1u;
inline constexpr unsigned kCpuBmi2 = 2u;

// The targets named in a LODVEN_DISABLE_CPU_FEATURES value.
unsigned parse_cpu_feature_list(std::string_view text);
// The targets turned off for this process (the variable read at load).
unsigned disabled_cpu_features();

// Whether PEXT and PDEP run in hardware at about a cycle: Intel since
// Haswell and AMD from family 0x19 (Zen 3) on. AMD's families before it
// (Excavator, Zen 1 and 2, and Hygon's Zen-based parts) run them as
// microcode, a loop over the mask's set bits: 15 to 60 ns a call, where
// the bit extract's log-step twin takes a few. Other vendors are not known
// to be fast, so they count as slow.
bool pext_is_fast(const CpuFacts& cpu);

}  // namespace lodven
