// What the processor says about itself (vendor, family, the instruction
// sets the wide kernels need), read once per process, and the dispatch
// targets a user has turned off.
//
// LODVEN_DISABLE_CPU_FEATURES holds a comma-separated list of targets
// (`avx2`, `bmi2`; case does not matter, an entry is trimmed of white space
// at both ends, empty entries are skipped), read once when the module
// loads. An entry it does not know is ignored, and the module warns of it
// once as it loads (the binding's module_exec). It steers the itemset
// miners' bitset kernels only (see tid_kernels.hpp), whose every path gives
// the same output: it exists to measure and test each path on any machine.
// The float kernels of the recommenders follow has_avx2_fma() alone.
#pragma once

#include <cstdint>
#include <string>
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

// Family and model from the processor signature (CPUID leaf 1, EAX:
// stepping in bits 0-3, model 4-7, family 8-11, extended model 16-19,
// extended family 20-27). The family is the base family, plus the extended
// family where the base is 0xF; the model takes the extended model as its
// high nibble where the base family is 6 or 0xF (Intel's SDM, vol. 2A,
// CPUID; AMD's CPUID Specification, Fn0000_0001_EAX).
struct CpuSignature {
    unsigned family = 0;
    unsigned model = 0;
};
CpuSignature decode_cpu_signature(std::uint32_t eax);

// The facts of this processor, read once (CPUID); all false off x86-64.
const CpuFacts& cpu_facts();

// Dispatch targets, as bits of a set.
inline constexpr unsigned kCpuAvx2 = 1u;
inline constexpr unsigned kCpuBmi2 = 2u;

// A LODVEN_DISABLE_CPU_FEATURES value read: the targets it names, and the
// entries that name no target (trimmed, in order, space-separated; empty
// when every entry is known).
struct CpuFeatureList {
    unsigned targets = 0;
    std::string unknown;
};
CpuFeatureList parse_cpu_feature_list(std::string_view text);
// The names of the targets the variable knows, space-separated.
inline constexpr std::string_view kCpuFeatureNames = "avx2 bmi2";

// The variable as this process read it at load.
const CpuFeatureList& cpu_feature_setting();
// The targets turned off for this process.
inline unsigned disabled_cpu_features() { return cpu_feature_setting().targets; }

// Whether PEXT and PDEP run in hardware at about a cycle: Intel since
// Haswell and AMD from family 0x19 (Zen 3) on. AMD's families before it
// (Excavator, Zen 1 and 2, and Hygon's Zen-based parts) run them as
// microcode, a loop over the mask's set bits: 15 to 60 ns a call, where
// the bit extract's log-step twin takes a few. Other vendors are not known
// to be fast, so they count as slow.
bool pext_is_fast(const CpuFacts& cpu);

}  // namespace lodven
