// Which generator kernels this machine runs: the processor's instruction
// sets (cpuid) and whether the operating system saves the wider registers on
// a task switch (xgetbv). Compiled with the xgetbv intrinsic enabled; it is
// executed only where cpuid says the system offers it.
#include "mt_kernels.hpp"

#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#include <immintrin.h>

#include <cstdlib>
#include <cstring>

namespace quorvex::mt {

int level_for(unsigned leaf1_ecx, unsigned leaf7_ebx, unsigned ext1_ecx, unsigned long long saved_state) {
    const bool osxsave = (leaf1_ecx >> 27) & 1u, avx = (leaf1_ecx >> 28) & 1u;
    // The registers the system saves: SSE and AVX state (bits 1, 2), and for
    // AVX-512 the mask registers and both upper register halves (5, 6, 7).
    if (!osxsave || !avx || (saved_state & 0x6u) != 0x6u) return 0;
    // The AVX2 kernel is compiled for everything MSVC's /arch:AVX2 lets the
    // compiler use besides AVX2 itself: SSE3, SSSE3, SSE4.1, SSE4.2, POPCNT,
    // FMA, MOVBE and F16C (leaf 1), BMI1 and BMI2 (leaf 7) and LZCNT
    // (extended leaf 1). GCC and Clang are only allowed AVX2, which this
    // covers too.
    const unsigned leaf1_bits = (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20) | (1u << 23) | (1u << 12) |
                                (1u << 22) | (1u << 29);
    const unsigned avx2_bits = (1u << 3) | (1u << 5) | (1u << 8);
    const unsigned ext1_bits = 1u << 5;
    if ((leaf1_ecx & leaf1_bits) != leaf1_bits || (leaf7_ebx & avx2_bits) != avx2_bits ||
        (ext1_ecx & ext1_bits) != ext1_bits)
        return 0;
    // The AVX-512 kernel likewise for /arch:AVX512: F, CD, BW, DQ and VL.
    const unsigned avx512_bits = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
    if ((leaf7_ebx & avx512_bits) == avx512_bits && (saved_state & 0xe6u) == 0xe6u) return 2;
    return 1;
}

namespace {

enum Level { kScalarLevel = 0, kAvx2Level = 1, kAvx512Level = 2 };

const Kernels* const kByLevel[] = {&kScalar, &kAvx2, &kAvx512};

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

Level machine_level() {
    Registers one, seven, ext1;
    if (!cpuid(1, 0, one)) return kScalarLevel;
    const bool osxsave = (one.c >> 27) & 1u;
    if (!osxsave) return kScalarLevel;
    // xgetbv exists only where the system has turned it on (osxsave).
    const unsigned long long saved = _xgetbv(0);
    if (!cpuid(7, 0, seven)) seven = Registers{};
    if (!cpuid(0x80000001u, 0, ext1)) ext1 = Registers{};
    return static_cast<Level>(level_for(one.c, seven.b, ext1.c, saved));
}

Level offered_level() {
    static const Level level = machine_level();
    return level;
}

// A set's level by its name; -1 for an unknown name.
int level_named(const char* name) {
    for (int level = kScalarLevel; level <= kAvx512Level; ++level) {
        if (std::strcmp(kByLevel[level]->name, name) == 0) return level;
    }
    return -1;
}

const Kernels& choose() {
    int level = offered_level();
#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4996)  // getenv: read once, copied at once
#endif
    const char* narrowed = std::getenv("QUORVEX_MT_ISA");
#if defined(_MSC_VER)
#pragma warning(pop)
#endif
    if (narrowed) {
        const int wanted = level_named(narrowed);
        if (wanted >= 0 && wanted < level) level = wanted;
    }
    return *kByLevel[level];
}

}  // namespace

const Kernels& chosen() {
    static const Kernels& kernels = choose();
    return kernels;
}

const Kernels* offered(const char* name) {
    const int level = level_named(name);
    return level >= 0 && level <= offered_level() ? kByLevel[level] : nullptr;
}

}  // namespace quorvex::mt
