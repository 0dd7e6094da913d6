// The registry of the code built per instruction set (dispatch.hpp), written
// from the one table, and the choice of the active implementation.
#include "dispatch.hpp"

#include "isa.hpp"

#include <atomic>

namespace quorvex::dispatch {

// Each build of core/set_kernels.cpp defines one: code_scalar, and on
// x86-64 code_<set> for each set of the table.
extern const Code code_scalar;
#if defined(__x86_64__) || defined(_M_X64)
#define QUORVEX_ISA(name, level, flags, msvc_flags, leaf1_ecx, leaf7_ebx, ext1_ecx, saved_state) \
    extern const Code code_##name;
#include "instruction_sets.def"
#undef QUORVEX_ISA
#endif

namespace {

constexpr Implementation kBuilt[] = {
    {"scalar", isa::kPlain, &code_scalar},
#if defined(__x86_64__) || defined(_M_X64)
#define QUORVEX_ISA(name, level, flags, msvc_flags, leaf1_ecx, leaf7_ebx, ext1_ecx, saved_state) \
    {#name, level, &code_##name},
#include "instruction_sets.def"
#undef QUORVEX_ISA
#endif
};
constexpr int kBuiltCount = static_cast<int>(sizeof(kBuilt) / sizeof(kBuilt[0]));

constexpr bool levels_in_order() {
    for (int level = 0; level < kBuiltCount; ++level) {
        if (kBuilt[level].level != level) return false;
    }
    return true;
}
static_assert(levels_in_order(), "the table lists its sets by level, narrowest first, from 1");
static_assert(kBuiltCount == 1 || kBuiltCount == isa::kWidest + 1, "code for every instruction set of the table");

// Null until the first use (or a test's switch) sets it.
std::atomic<const Implementation*> g_active{nullptr};

}  // namespace

int built_count() { return kBuiltCount; }

const Implementation& built(int level) { return kBuilt[level]; }

const Implementation& active() {
    const Implementation* now = g_active.load(std::memory_order_acquire);
    if (now) return *now;
    const Implementation* chosen = &kBuilt[isa::chosen_level()];
    // A test's switch made meanwhile stands.
    if (g_active.compare_exchange_strong(now, chosen, std::memory_order_acq_rel)) return *chosen;
    return *now;
}

const Implementation* offered(const char* name) {
    const int level = isa::level_named(name);
    return level >= 0 && level <= isa::offered_level() && level < kBuiltCount ? &kBuilt[level] : nullptr;
}

bool use_for_tests(const char* name) {
    const Implementation* wanted = offered(name);
    if (!wanted) return false;
    g_active.store(wanted, std::memory_order_release);
    return true;
}

}  // namespace quorvex::dispatch

namespace quorvex::odds {

const WalkKernels& walk_kernels() { return dispatch::active().code->walks; }

}  // namespace quorvex::odds
