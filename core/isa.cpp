// What this machine offers: the processor's instruction sets (cpuid) and
// whether the system saves the wider registers on a task switch (xgetbv).
// Compiled with the xgetbv intrinsic enabled on x86-64; it is executed only
// where cpuid says the system offers it.
#include "isa.hpp"

#include "environment.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#define QUORVEX_X86_64 1
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#include <immintrin.h>
#endif

#include <cstring>

namespace quorvex::isa {

namespace {

#if defined(QUORVEX_X86_64)
struct Registers {
    unsigned a = 0, b = 0, c = 0, d = 0;
};

// cpuid leaf `leaf`, sub-leaf `sub`; false when the processor has no such leaf.
bool cpuid(unsigned leaf, unsigned sub, Registers& out) {
#if defined(_MSC_VER)
    int r[4];
    __cpuid(r, static_cast<int>(leaf & 0x80000000u));  // the highest leaf of that range
    if (static_cast<unsigned>(r[0]) < leaf) return false;
    __cpuidex(r, static_cast<int>(leaf), static_cast<int>(sub));
    out = Registers{static_cast<unsigned>(r[0]), static_cast<unsigned>(r[1]), static_cast<unsigned>(r[2]),
                    static_cast<unsigned>(r[3])};
    return true;
#else
    return __get_cpuid_count(leaf, sub, &out.a, &out.b, &out.c, &out.d) != 0;
#endif
}

int machine_level() {
    Registers one, seven, ext1;
    if (!cpuid(1, 0, one)) return kPlain;
    const bool osxsave = (one.c >> 27) & 1u;
    if (!osxsave) return kPlain;
    // xgetbv exists only where the system has turned it on (osxsave).
    const unsigned long long saved = _xgetbv(0);
    if (!cpuid(7, 0, seven)) seven = Registers{};
    if (!cpuid(0x80000001u, 0, ext1)) ext1 = Registers{};
    return level_for(one.c, seven.b, ext1.c, saved);
}
#else
int machine_level() { return kPlain; }
#endif

int choose() {
    int level = offered_level();
    const char* narrowed = environment_value("QUORVEX_MT_ISA");
    if (narrowed) {
        const int wanted = level_named(narrowed);
        if (wanted >= 0 && wanted < level) level = wanted;
    }
    return level;
}

}  // namespace

int offered_level() {
    static const int level = machine_level();
    return level;
}

int chosen_level() {
    static const int level = choose();
    return level;
}

int level_named(const char* name) {
    if (std::strcmp(name, "scalar") == 0) return kPlain;
    for (const Set& set : kSets) {
        if (std::strcmp(set.name, name) == 0) return set.level;
    }
    return -1;
}

}  // namespace quorvex::isa
