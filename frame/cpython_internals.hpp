// What the modules take from the interpreter beyond its public, stable
// interface, in one place. Each entry says why it is needed; each rests on
// the 3.12 interpreter the modules are built for, so another version must
// have every entry checked again before the build is let through.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
#error "the interpreter internals below are checked for CPython 3.12 only"
#endif

namespace frame::internals {

// A traceback entry for a function written in C++, so that a failure shows
// the module's function by name, file and line as a Python function would
// show. The public interface has no way to add an entry without a frame.
inline void add_traceback_entry(const char* funcname, const char* filename, int line) {
    _PyTraceback_Add(funcname, filename, line);
}

// The qualified name of a code object, borrowed. Read from the structure so
// that the check of a method's code allocates nothing and runs no code; the
// attribute look-up would create a new reference through the type's getset.
inline PyObject* code_qualname(PyObject* code) {
    return reinterpret_cast<const PyCodeObject*>(code)->co_qualname;
}

// The method table entry of a built-in function (a C function of a module
// or bound to an object), borrowed. Its name tells whether a name still
// holds the interpreter's own function (the builtin round, operator.index):
// the public interface gives the entry's C function, not its name.
inline const PyMethodDef* builtin_function_def(PyObject* fn) {
    return reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
}

// The method table entry of a method descriptor (a C method of a type),
// borrowed. The native draws call the generator's getrandbits through its C
// function when it takes one argument (METH_O), as the interpreter's own
// call would, without building the call each spin.
inline const PyMethodDef* method_descriptor_def(PyObject* descriptor) {
    return reinterpret_cast<PyMethodDescrObject*>(descriptor)->d_method;
}

// The value of an int that fits in one digit, or -1 with an exception set
// (or a genuine -1) through the ordinary conversion otherwise. A spin drawn
// through the generator's own method is such a small int: reading it in
// place keeps the direct draws as cheap as the interpreter's own.
inline long small_int_value(PyObject* value) {
    if (PyLong_CheckExact(value) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value)))
        return static_cast<long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value)));
    return PyLong_AsLong(value);
}

// The instance memory of the interpreter's generator type (`_random.Random`)
// as it lays it out: the object header, the index, the 624 state words.
// Copying these bytes hands the state over without building 625 ints each
// way; it is used only once a probe generator has shown, in this process,
// that getstate and setstate see exactly these bytes.
inline constexpr int kGeneratorWords = 624;
struct GeneratorLayout {
    PyObject head;
    int index;
    std::uint32_t words[kGeneratorWords];
};
inline constexpr std::size_t kGeneratorIndexAt = offsetof(GeneratorLayout, index);
inline constexpr std::size_t kGeneratorWordsAt = offsetof(GeneratorLayout, words);

// A module's state block that the import machinery has forgotten. A module
// whose create step hands out a module object it made before gets a new,
// zeroed block from the machinery at each import (PyModule_FromDefAndSpec
// sets the object's state pointer to null without freeing it, and the exec
// step allocates afresh): the old block is no one's. The machinery allocates
// and frees state blocks with PyMem_Malloc and PyMem_Free.
inline void free_forgotten_state_block(void* block) { PyMem_Free(block); }

}  // namespace frame::internals
