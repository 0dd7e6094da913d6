// The one registry of the code built per instruction set: plain C++ and, on
// x86-64, each set of instruction_sets.def, narrowest first, each with its
// name, the processor and system bits it needs (its level, isa.hpp) and its
// code (one build of core/set_kernels.cpp): the generator's kernels and the
// walks' inner loops. One implementation is active at a time: the widest this
// machine offers, which QUORVEX_MT_ISA may narrow, chosen at the first use.
#pragma once

#include "mt_kernels.hpp"
#include "odds/walk_kernels.hpp"

namespace quorvex::dispatch {

// What one build of core/set_kernels.cpp holds.
struct Code {
    mt::Kernels generator;
    odds::WalkKernels walks;
};

struct Implementation {
    const char* name;  // "scalar" for plain C++, else the set's name in the table
    int level;         // the bits it needs: isa::kSets[level - 1]'s, none at level 0
    const Code* code;
};

// The implementations built, by level: 0 to built_count() - 1.
int built_count();
const Implementation& built(int level);

// The implementation in use. A caller that must stay on one set for a whole
// piece of work (a walk, a generator mirror) reads it once, at the start.
const Implementation& active();

// The implementation of a named set where this machine offers it, else null.
const Implementation* offered(const char* name);

// For tests only: makes the named set the active one, in this module's
// copy of the core (each extension module links its own); false, with no
// change, where this machine does not offer it.
bool use_for_tests(const char* name);

}  // namespace quorvex::dispatch
