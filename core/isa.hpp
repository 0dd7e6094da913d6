// Which instruction sets this machine runs the plug-in's code for: the sets
// of instruction_sets.def, each offered where the processor has every
// instruction its files' flags let the compiler use and the system saves
// the registers it needs. The registry of the code per set (dispatch.hpp)
// starts on the level chosen here.
#pragma once

namespace quorvex::isa {

// Level 0: plain C++ (SSE2 on x86-64), on every processor.
inline constexpr int kPlain = 0;

struct Set {
    const char* name;
    int level;
    unsigned leaf1_ecx, leaf7_ebx, ext1_ecx;
    unsigned long long saved_state;
};

inline constexpr Set kSets[] = {
#define QUORVEX_ISA(name, level, flags, msvc_flags, leaf1_ecx, leaf7_ebx, ext1_ecx, saved_state) \
    {#name, level, leaf1_ecx, leaf7_ebx, ext1_ecx, saved_state},
#include "instruction_sets.def"
#undef QUORVEX_ISA
};

inline constexpr int kWidest = static_cast<int>(sizeof(kSets) / sizeof(kSets[0]));

// The widest level a processor and system allow, from cpuid leaf 1's ecx,
// leaf 7's ebx, extended leaf 1's ecx and the saved-state mask of xgetbv(0).
constexpr int level_for(unsigned leaf1_ecx, unsigned leaf7_ebx, unsigned ext1_ecx,
                        unsigned long long saved_state) {
    int level = kPlain;
    for (const Set& set : kSets) {
        if ((leaf1_ecx & set.leaf1_ecx) != set.leaf1_ecx || (leaf7_ebx & set.leaf7_ebx) != set.leaf7_ebx ||
            (ext1_ecx & set.ext1_ecx) != set.ext1_ecx || (saved_state & set.saved_state) != set.saved_state)
            break;
        level = set.level;
    }
    return level;
}

// The widest level this machine offers (plain C++ on any processor but
// x86-64), found once.
int offered_level();

// The level used: the offered one, narrowed by the environment variable
// QUORVEX_MT_ISA (scalar, avx2, avx512), read once, for tests; a level the
// machine does not offer is never chosen.
int chosen_level();

// A level by its name ("scalar" for plain C++); -1 for an unknown name.
int level_named(const char* name);

}  // namespace quorvex::isa
