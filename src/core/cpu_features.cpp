/*
 * Reads the processor's vendor, family, model, BMI2 and AVX2/FMA support through CPUID and parses
 * LODVEN_DISABLE_CPU_FEATURES into target bits plus unknown names. The CPU facts are computed
 * lazily on the first cpu_facts call, while the variable is parsed during static initialisation
 * into g_setting. pext_is_fast combines vendor, family and BMI2 to decide whether PEXT and PDEP
 * are worth using.
 */
#include "cpu_features.hpp"

#include <cstdlib>
#include <cstring>

#include "kernels.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace lodven {

namespace {

CpuFacts read_cpu_facts() {
    CpuFacts f;
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // If leaf 0 is unavailable the defaults return at once, so avx2 stays false even where
    // has_avx2_fma would report true.
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return f;
    const unsigned max_leaf = eax;
    // The vendor string is EBX, EDX, ECX in that order, twelve bytes plus a terminator for strcmp.
    char vendor[13];
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    vendor[12] = 0;
    if (std::strcmp(vendor, "GenuineIntel") == 0)
        f.vendor = CpuVendor::intel;
    else if (std::strcmp(vendor, "AuthenticAMD") == 0)
        f.vendor = CpuVendor::amd;
    else if (std::strcmp(vendor, "HygonGenuine") == 0)
        f.vendor = CpuVendor::hygon;
    if (max_leaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        const CpuSignature sig = decode_cpu_signature(eax);
        f.family = sig.family;
        f.model = sig.model;
    }
    if (max_leaf >= 7) {
        // Subleaf 0 of leaf 7; bit 8 of EBX is BMI2.
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        f.bmi2 = (ebx >> 8) & 1u;
    }
#endif
    // Off x86-64 this is the only fact set.
    f.avx2 = has_avx2_fma();
    return f;
}

// Only a is lowercased, so b must already be lowercase ASCII; "AVX2" matches "avx2".
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// White space as the C locale has it: blank, tab, newline, vertical tab,
// form feed, carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

CpuFeatureList read_setting() {
    // An unset variable yields an empty list, as does a set but empty one through the parser.
    const char* v = std::getenv("LODVEN_DISABLE_CPU_FEATURES");
    return v ? parse_cpu_feature_list(v) : CpuFeatureList{};
}

// Read while the module loads (static initialisation of this library), so
// a later change of the environment does not move a running process
// between paths. Nothing reads it before main or the module's import ends.
const CpuFeatureList g_setting = read_setting();

}  // namespace

CpuSignature decode_cpu_signature(std::uint32_t eax) {
    const unsigned base = (eax >> 8) & 0xFu, ext_family = (eax >> 20) & 0xFFu;
    const unsigned model = (eax >> 4) & 0xFu, ext_model = (eax >> 16) & 0xFu;
    CpuSignature s;
    // Example: eax 0x00A20F10 has base 0xF, extended family 0x0A, model 1, extended model 2,
    // giving family 0x19 and model 0x21.
    s.family = base == 0xFu ? base + ext_family : base;
    s.model = (base == 0x6u || base == 0xFu) ? (ext_model << 4) | model : model;
    return s;
}

const CpuFacts& cpu_facts() {
    // A function-local static, initialised once on the first call, and thread-safe under C++11
    // rules.
    static const CpuFacts facts = read_cpu_facts();
    return facts;
}

CpuFeatureList parse_cpu_feature_list(std::string_view text) {
    CpuFeatureList list;
    while (!text.empty()) {
        // Without a comma, find returns npos and substr takes the rest of the text.
        const std::size_t comma = text.find(',');
        const std::string_view name = trim(text.substr(0, comma));
        if (same_name(name, "avx2"))
            list.targets |= kCpuAvx2;
        else if (same_name(name, "bmi2"))
            list.targets |= kCpuBmi2;
        else if (!name.empty())
            list.unknown.append(list.unknown.empty() ? "" : " ").append(name);
        if (comma == std::string_view::npos) break;
        // A trailing comma leaves text empty, which ends the loop.
        text.remove_prefix(comma + 1);
    }
    return list;
}

const CpuFeatureList& cpu_feature_setting() { return g_setting; }

bool pext_is_fast(const CpuFacts& cpu) {
    if (!cpu.bmi2) return false;
    switch (cpu.vendor) {
    case CpuVendor::intel:
        return true;
    case CpuVendor::amd:
        return cpu.family >= 0x19;
    case CpuVendor::hygon:
    case CpuVendor::other:
        return false;
    }
    // Reached only for a value outside the listed enumerators.
    return false;
}

}  // namespace lodven
