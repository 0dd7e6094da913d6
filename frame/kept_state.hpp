// Where a plug-in module keeps what it finds once and holds from one call to
// the next: in its module's state, never in a process-wide reference.
//
// The create step hands one module object to every import in the process,
// in one interpreter (create_step), so that object's state is the record of
// the process: what it holds is made once and lasts as long as the process
// (the builtin `open` the installer looks up once, `print` found at a
// module's first print, the strategy's constants). Being the module's, it
// is visited and dropped with the module while the interpreter is still
// there, and never touched after the interpreter has gone.
//
// The import machinery gives that one object a new, zeroed state block at
// each import, forgetting the block before: the exec step moves the state's
// address into the new block (keep) and frees the old one; until it does,
// the state is found through the last block.
#pragma once

#include "cpython_internals.hpp"
#include "module_frame.hpp"

#include <new>

namespace frame {

template <class State>
class KeptState {
    // The module's state memory (its definition's m_size bytes): the state's
    // address, the state itself made by the exec step.
    struct Block {
        State* state;
    };

public:
    // The definition's m_size.
    static constexpr Py_ssize_t kSize = sizeof(Block);

    // The state of `module` (a function's own module), or the last block's
    // while an import has not moved it in yet; null when neither has one.
    State* find(PyObject* module) const {
        Block* block = module ? own_block(module) : nullptr;
        if (block && block->state) return block->state;
        return last_ ? last_->state : nullptr;
    }

    // The state in `module`'s own block, for its traverse and clear steps.
    static State* own(PyObject* module) {
        Block* block = own_block(module);
        return block ? block->state : nullptr;
    }

    // The exec step's start, the same for every such module: exec steps 1
    // and 2 (exec_prologue; a failure there is step 1's), and for the module
    // object handed out again its state moved into its new block. 1: the
    // module's own steps make the state now; 0: the module is ready; -1:
    // failed.
    int begin_exec(ModuleRecord& record, PyObject* module) {
        const int go_on = exec_prologue(record, module);
        if (go_on < 0) return exec_failed(record, module, 1);
        if (go_on == 0) keep(module);
        return go_on;
    }

    // Makes the state into the module's block; false with an error set.
    bool make(PyObject* module, const char* name) {
        Block* block = own_block(module);
        if (!block) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "the %s module has no state", name);
            return false;
        }
        block->state = new (std::nothrow) State;
        if (!block->state) {
            PyErr_NoMemory();
            return false;
        }
        last_ = block;
        return true;
    }

    // The module object handed out again: its state into the block it has now.
    void keep(PyObject* module) {
        Block* block = own_block(module);
        if (!block || !last_ || block == last_) return;
        block->state = last_->state;
        internals::free_forgotten_state_block(last_);
        last_ = block;
    }

    // The module's free step: the state goes (its references dropped by the
    // clear step before, or by its own members now); `release` runs first on
    // it for what it holds beyond references.
    template <class Release>
    void free(PyObject* module, Release&& release) {
        Block* block = own_block(module);
        if (!block || !block->state) return;
        release(*block->state);
        delete block->state;
        block->state = nullptr;
        if (last_ == block) last_ = nullptr;
    }

private:
    static Block* own_block(PyObject* module) { return static_cast<Block*>(PyModule_GetState(module)); }

    Block* last_ = nullptr;
};

}  // namespace frame
