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
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return f;
    const unsigned max_leaf = eax;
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
        const unsigned base = (eax >> 8) & 0xFu, ext = (eax >> 20) & 0xFFu;
        f.family = base == 0xFu ? base + ext : base;
        f.model = ((eax >> 4) & 0xFu) | ((base == 0x6u || base == 0xFu) ? ((eax >> 16) & 0xFu) << 4 : 0u);
    }
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        f.bmi2 = (ebx >> 8) & 1u;
    }
#endif
    f.avx2 = has_avx2_fma();
    return f;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

unsigned read_disabled() {
    const char* v = std::getenv("LODVEN_DISABLE_CPU_FEATURES");
    return v ? parse_cpu_feature_list(v) : 0u;
}

// Read while the module loads (static initialisation of this library), so
// a later change of the environment does not move a running process
// between paths.
const unsigned g_disabled = read_disabled();

}  // namespace

const CpuFacts& cpu_facts() {
    static const CpuFacts facts = read_cpu_facts();
    return facts;
}

unsigned parse_cpu_feature_list(std::string_view text) {
    unsigned set = 0;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view name = trim(text.substr(0, comma));
        if (same_name(name, "avx2")) set |= kCpuAvx2;
        if (same_name(name, "bmi2")) set |= kCpuBmi2;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return set;
}

unsigned disabled_cpu_features() { return g_disabled; }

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
    return false;
}

}  // namespace lodven
