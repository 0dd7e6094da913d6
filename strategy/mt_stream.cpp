/*
 * Carries the Mersenne Twister state of Python's shared random generator into an MtStream and
 * back. find_shared_generator first establishes that random.randint still runs the standard
 * library's own path down to the C getrandbits, and fills a SharedGenerator with what it found.
 * load_state and store_state then work through the getstate and setstate kept there. A 0 from the
 * first is a plain "no" with no exception left pending, whereas false from the other two comes
 * with a Python exception set.
 */
#include "mt_stream.hpp"

#include "consts.hpp"

#include <cstring>

namespace quorvex {

constexpr int kN = MtStream::kWords;

// Twists the whole state in place, then lists again from word 0, since what kept_ held came from
// the words just overwritten.
void MtStream::regenerate() {
    kernels_->twist(words_.data());
    list_from(0);
}

// from_, count_ and next_ describe the current contents of kept_, so they change together whenever
// the kernel refills it.
void MtStream::list_from(int index) {
    from_ = index;
    count_ = kernels_->list(words_.data(), index, kept_.data());
    next_ = 0;
}

namespace {

// A plain function of the random module (its globals are that module's
// namespace) with the given name: what the module's own class defines, still
// running the code it had when this module was imported.
bool is_module_function(PyObject* f, PyObject* module_dict, const char* name,
                        const char* qualname, const frame::Ref& original_code) {
    // The globals test refuses a function defined in another module and assigned onto the class,
    // even under the same name.
    if (!f || !PyFunction_Check(f) || PyFunction_GET_GLOBALS(f) != module_dict) return false;
    // A function's __code__ can be replaced while its name and globals stay put, so the code
    // object is compared by identity. With no original to compare to, the answer is no.
    if (!original_code || PyFunction_GET_CODE(f) != original_code.get()) return false;
    const auto* code = reinterpret_cast<const PyCodeObject*>(PyFunction_GET_CODE(f));
    const auto* fn = reinterpret_cast<const PyFunctionObject*>(f);
    return PyUnicode_Check(code->co_name) &&
           PyUnicode_CompareWithASCIIString(code->co_name, name) == 0 &&
           fn->func_qualname && PyUnicode_Check(fn->func_qualname) &&
           PyUnicode_CompareWithASCIIString(fn->func_qualname, qualname) == 0;
}

// A method that the generator type itself defines in C.
bool is_own_method(PyObject* d, PyTypeObject* type, const char* name) {
    // The owner type is compared as well, so a descriptor of the same name taken from another type
    // does not pass.
    return d && Py_IS_TYPE(d, &PyMethodDescr_Type) && PyDescr_TYPE(d) == type &&
           PyUnicode_Check(PyDescr_NAME(d)) &&
           PyUnicode_CompareWithASCIIString(PyDescr_NAME(d), name) == 0;
}

// Looks `name` up in a dict without running code: borrowed, or null.
PyObject* peek(PyObject* dict, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(dict, name);
    // A failed lookup reads as an absent name, which callers treat as a mismatch.
    if (!found) PyErr_Clear();
    return found;
}

}  // namespace

// Returns 1 with `out` filled, or 0 at the first mismatch. `out` is written only after the last
// check, so a refusal leaves it as it was.
int find_shared_generator(PyObject* random_module, SharedGenerator& out) {
    if (!random_module || !PyModule_CheckExact(random_module)) return 0;
    PyObject* mdict = PyModule_GetDict(random_module);  // borrowed
    if (!mdict) return 0;

    // random.randint: a method bound to an instance of the module's own class.
    PyObject* bound = peek(mdict, C().a_randint.get());
    if (!bound || !PyMethod_Check(bound)) return 0;
    // Taking the instance from the bound method itself ensures that the state moved later belongs
    // to the generator behind random.randint.
    PyObject* instance = PyMethod_GET_SELF(bound);
    PyObject* randint = PyMethod_GET_FUNCTION(bound);
    PyObject* cls_obj = peek(mdict, C().a_Random.get());
    if (!cls_obj || !Py_IS_TYPE(cls_obj, &PyType_Type)) return 0;
    auto* cls = reinterpret_cast<PyTypeObject*>(cls_obj);
    // An exact type match rules out subclasses, and the generic getattr slot rules out a custom
    // __getattribute__ or __getattr__ that could redirect a lookup.
    if (Py_TYPE(instance) != cls || cls->tp_getattro != PyObject_GenericGetAttr) return 0;

    // Its only bases: the C generator type, then object.
    PyTypeObject* base = cls->tp_base;
    PyObject* mro = cls->tp_mro;
    // With exactly these three entries, searching the two dicts below covers the whole method
    // resolution order.
    if (!base || !mro || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) != 3 ||
        PyTuple_GET_ITEM(mro, 0) != cls_obj ||
        PyTuple_GET_ITEM(mro, 1) != reinterpret_cast<PyObject*>(base) ||
        PyTuple_GET_ITEM(mro, 2) != reinterpret_cast<PyObject*>(&PyBaseObject_Type) ||
        std::strcmp(base->tp_name, "_random.Random") != 0 ||
        base->tp_getattro != PyObject_GenericGetAttr)
        return 0;
    frame::Ref cls_dict = frame::Ref::steal(PyType_GetDict(cls));
    frame::Ref base_dict = frame::Ref::steal(PyType_GetDict(base));
    if (!cls_dict || !base_dict) {
        PyErr_Clear();
        return 0;
    }
    // Attribute lookup on the class, as the interpreter does it along that
    // order (object defines none of these names).
    auto lookup = [&](PyObject* name) -> PyObject* {
        PyObject* found = peek(cls_dict.get(), name);
        return found ? found : peek(base_dict.get(), name);
    };

    const Consts& c = C();
    // The module's randint was bound at import, so the class attribute may have been replaced
    // since; both must still be the same function.
    if (lookup(c.a_randint.get()) != randint ||
        !is_module_function(randint, mdict, "randint", "Random.randint", c.code_randint))
        return 0;
    PyObject* randrange = lookup(c.a_randrange.get());
    if (!is_module_function(randrange, mdict, "randrange", "Random.randrange", c.code_randrange))
        return 0;
    // randint leaves randrange's step at its default, which must be 1.
    PyObject* defaults = PyFunction_GET_DEFAULTS(randrange);
    // The two defaults belong to stop (None) and step. For example, randint(1, 6) calls
    // randrange(1, 7) and relies on the default step.
    if (!defaults || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 2 ||
        PyTuple_GET_ITEM(defaults, 0) != Py_None ||
        !PyLong_CheckExact(PyTuple_GET_ITEM(defaults, 1)))
        return 0;
    // An int too large for a long sets this flag instead of raising, so there is no exception to
    // clear.
    int overflow = 0;
    if (PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(defaults, 1), &overflow) != 1 || overflow)
        return 0;
    PyObject* randbelow = lookup(c.a_randbelow.get());
    // The standard library chooses per class which implementation _randbelow names. Equality shows
    // that it is the one drawing from getrandbits, not the one built on random().
    if (randbelow != lookup(c.a_randbelow_with_getrandbits.get()) ||
        !is_module_function(randbelow, mdict, "_randbelow_with_getrandbits",
                            "Random._randbelow_with_getrandbits", c.code_randbelow))
        return 0;
    PyObject* getrandbits = lookup(c.a_getrandbits.get());
    if (!is_own_method(getrandbits, base, "getrandbits")) return 0;
    // Read from the base dict on purpose: the Python class overrides both with versions that wrap
    // the state in a larger tuple, while the C methods exchange just the words and the index.
    PyObject* getstate = peek(base_dict.get(), c.a_getstate.get());
    PyObject* setstate = peek(base_dict.get(), c.a_setstate.get());
    if (!is_own_method(getstate, base, "getstate") || !is_own_method(setstate, base, "setstate"))
        return 0;
    // randrange turns its arguments into ints with operator.index.
    PyObject* index_fn = peek(mdict, c.n_index.get());
    if (!index_fn || !PyCFunction_CheckExact(index_fn) ||
        std::strcmp(reinterpret_cast<PyCFunctionObject*>(index_fn)->m_ml->ml_name, "index") != 0)
        return 0;

    // Nothing of the instance shadows the methods that randint goes through.
    frame::Ref own = frame::Ref::steal(PyObject_GenericGetDict(instance, nullptr));
    if (!own || !PyDict_Check(own.get())) {
        PyErr_Clear();
        return 0;
    }
    // Functions and method descriptors are non-data descriptors, so an instance attribute of the
    // same name would win over them. getstate and setstate need no such check, as they are called
    // through the kept descriptors.
    for (PyObject* name : {c.a_randrange.get(), c.a_randbelow.get(), c.a_getrandbits.get()}) {
        const int has = PyDict_Contains(own.get(), name);
        if (has != 0) {
            if (has < 0) PyErr_Clear();
            return 0;
        }
    }

    // The pointers so far are borrowed from dicts that later Python code may change, so strong
    // references are taken here.
    out.instance = frame::Ref::borrow(instance);
    out.getstate = frame::Ref::borrow(getstate);
    out.setstate = frame::Ref::borrow(setstate);
    out.getrandbits = frame::Ref::borrow(getrandbits);
    const PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(getrandbits)->d_method;
    // The raw C pointer is kept only when the flags are exactly METH_O, the (self, arg) signature;
    // otherwise it is null and must not be called.
    out.getrandbits_o = def->ml_flags == METH_O ? def->ml_meth : nullptr;
    return 1;
}

bool load_state(const SharedGenerator& gen, MtStream& stream) {
    frame::Ref state = frame::Ref::steal(PyObject_CallOneArg(gen.getstate.get(), gen.instance.get()));
    if (!state) return false;
    // The expected tuple holds the state words followed by the index, hence kN + 1 items.
    if (!PyTuple_Check(state.get()) || PyTuple_GET_SIZE(state.get()) != kN + 1) {
        PyErr_SetString(PyExc_SystemError, "unexpected random generator state");
        return false;
    }
    std::array<std::uint32_t, kN> words;
    for (int i = 0; i < kN; ++i) {
        const unsigned long w = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(state.get(), i));
        // The error value may also be a genuine word where unsigned long has 32 bits, so only
        // PyErr_Occurred settles it.
        if (w == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
        words[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(w);
    }
    const long index = PyLong_AsLong(PyTuple_GET_ITEM(state.get(), kN));
    if (index == -1 && PyErr_Occurred()) return false;
    // kN itself is valid: it means every word has been used and a twist is due before the next
    // output.
    if (index < 0 || index > kN) {
        PyErr_SetString(PyExc_SystemError, "unexpected random generator state");
        return false;
    }
    stream.set_state(words, static_cast<int>(index));
    return true;
}

// The generator is touched only by the final setstate call, so a failure while the tuple is being
// built leaves it unchanged.
bool store_state(const SharedGenerator& gen, const MtStream& stream) {
    frame::Ref state = frame::Ref::steal(PyTuple_New(kN + 1));
    if (!state) return false;
    for (int i = 0; i < kN; ++i) {
        PyObject* w = PyLong_FromUnsignedLong(stream.words()[static_cast<std::size_t>(i)]);
        if (!w) return false;
        // PyTuple_SET_ITEM takes over the reference to w; if a later word fails, releasing the
        // tuple frees those already stored.
        PyTuple_SET_ITEM(state.get(), i, w);
    }
    PyObject* index = PyLong_FromLong(stream.index());
    if (!index) return false;
    PyTuple_SET_ITEM(state.get(), kN, index);
    // setstate is an unbound descriptor, so the instance goes first as its self.
    PyObject* args[] = {gen.instance.get(), state.get()};
    return static_cast<bool>(frame::Ref::steal(PyObject_Vectorcall(gen.setstate.get(), args, 2, nullptr)));
}

}  // namespace quorvex
