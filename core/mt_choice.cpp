// Which generator kernels run: those of the level chosen for this machine
// (isa.hpp).
#include "isa.hpp"
#include "mt_kernels.hpp"

namespace quorvex::mt {

namespace {

// The kernels by level; the wider ones are built on x86-64 only.
const Kernels* const kByLevel[] = {
    &kScalar,
#if defined(__x86_64__) || defined(_M_X64)
    &kAvx2,
    &kAvx512,
#endif
};
static_assert(sizeof(kByLevel) / sizeof(kByLevel[0]) == 1 ||
                  sizeof(kByLevel) / sizeof(kByLevel[0]) == isa::kWidest + 1,
              "a kernel for every instruction set of the table");

}  // namespace

const Kernels& chosen() {
    static const Kernels& kernels = *kByLevel[isa::chosen_level()];
    return kernels;
}

const Kernels* offered(const char* name) {
    const int level = isa::level_named(name);
    return level >= 0 && level <= isa::offered_level() ? kByLevel[level] : nullptr;
}

}  // namespace quorvex::mt
