#include "shared_generator.hpp"

#include "cpython_internals.hpp"
#include "dispatch.hpp"
#include "environment.hpp"
#include "mt_steps.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quorvex {

constexpr int kN = MtStream::kWords;

namespace {

// A plain function of the random module (its globals are that module's
// namespace) still running the code that the module's own class had for it
// when this module was imported (a code object's names never change).
bool is_module_function(PyObject* f, PyObject* module_dict, const frame::Ref& original_code) {
    return f && PyFunction_Check(f) && PyFunction_GET_GLOBALS(f) == module_dict && original_code &&
           PyFunction_GET_CODE(f) == original_code.get();
}

// A method that the generator type itself defines in C. Its name is interned
// as `name` is, so the same text is mostly the same object.
bool is_own_method(PyObject* d, PyTypeObject* type, PyObject* name) {
    return d && Py_IS_TYPE(d, &PyMethodDescr_Type) && PyDescr_TYPE(d) == type &&
           PyUnicode_Check(PyDescr_NAME(d)) &&
           (PyDescr_NAME(d) == name || PyUnicode_Compare(PyDescr_NAME(d), name) == 0);
}

// Looks `name` up in a dict without running code: borrowed, or null.
PyObject* peek(PyObject* dict, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (!found) PyErr_Clear();
    return found;
}

// Raised by the dict watcher at every change of a watched dict. A watcher's
// callback is told nothing of whose proof it guards, so the count is the
// process's own: a kept proof holds while the count is the one it was made
// at. It is only ever read and raised with the interpreter lock held, and,
// being a plain number, stays safe to raise while the interpreter finalises.
std::uint64_t g_dict_changes = 0;

int count_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++g_dict_changes;
    return 0;
}

// Keeps the proof just made, when the dicts it rests on can be watched.
void keep_proof(KeptProof& kept, const KeptProof& proof, PyObject* const (&dicts)[4]) {
    if (kept.watcher == KeptProof::kNotAsked) {
        kept.watcher = PyDict_AddWatcher(count_dict_change);
        if (kept.watcher < 0) {
            PyErr_Clear();
            kept.watcher = KeptProof::kNone;
        }
    }
    if (kept.watcher < 0) return;
    for (PyObject* d : dicts) {
        if (PyDict_Watch(kept.watcher, d) < 0) {
            PyErr_Clear();
            return;
        }
    }
    const int watcher = kept.watcher;
    kept = proof;
    kept.watcher = watcher;
    kept.changes = g_dict_changes;
    kept.valid = true;
}

// The kept proof, for `random_module`: 1 when it still holds (and `out` is
// filled), 0 when the whole proof must be made again.
int use_kept_proof(const KeptProof& k, const RandomNames& c, PyObject* random_module, SharedGenerator& out) {
    if (!k.valid || k.changes != g_dict_changes || random_module != k.random_module ||
        !PyModule_CheckExact(random_module) || PyModule_GetDict(random_module) != k.module_dict ||
        Py_TYPE(k.instance) != k.cls ||
        k.cls->tp_mro != k.mro || k.cls->tp_base != k.base ||
        k.cls->tp_getattro != PyObject_GenericGetAttr || k.base->tp_getattro != PyObject_GenericGetAttr)
        return 0;
    if (PyFunction_GET_CODE(k.randint) != c.code_randint.get() ||
        PyFunction_GET_CODE(k.randrange) != c.code_randrange.get() ||
        PyFunction_GET_CODE(k.randbelow) != c.code_randbelow.get() ||
        PyFunction_GET_DEFAULTS(k.randrange) != k.randrange_defaults)
        return 0;
    frame::Ref own = frame::Ref::steal(PyObject_GenericGetDict(k.instance, nullptr));
    if (own.get() != k.instance_dict) {
        if (!own) PyErr_Clear();
        return 0;
    }
    out.instance = frame::Ref::borrow(k.instance);
    out.getstate = frame::Ref::borrow(k.getstate);
    out.setstate = frame::Ref::borrow(k.setstate);
    out.getrandbits = frame::Ref::borrow(k.getrandbits);
    const PyMethodDef* def = frame::internals::method_descriptor_def(k.getrandbits);
    out.getrandbits_o = def->ml_flags == METH_O ? def->ml_meth : nullptr;
    return 1;
}

}  // namespace

namespace {

// The code of `cls.name` when it is a plain function whose code is named as
// the class's own method; null otherwise. Looks up without allocating.
frame::Ref method_code(PyObject* cls_dict, PyObject* name, const char* qualname) {
    PyObject* fn = PyDict_GetItemWithError(cls_dict, name);  // borrowed
    if (!fn || !PyFunction_Check(fn)) return {};
    PyObject* code = PyFunction_GET_CODE(fn);
    PyObject* code_name = frame::internals::code_qualname(code);
    if (!PyUnicode_Check(code_name) || PyUnicode_CompareWithASCIIString(code_name, qualname) != 0) return {};
    return frame::Ref::borrow(code);
}

}  // namespace

bool RandomNames::make() {
    for (auto [slot, s] : {std::pair{&n_random, "random"}, std::pair{&a_randint, "randint"},
                           std::pair{&a_Random, "Random"}, std::pair{&a_randrange, "randrange"},
                           std::pair{&a_randbelow, "_randbelow"},
                           std::pair{&a_randbelow_with_getrandbits, "_randbelow_with_getrandbits"},
                           std::pair{&a_getrandbits, "getrandbits"}, std::pair{&a_getstate, "getstate"},
                           std::pair{&a_setstate, "setstate"}, std::pair{&n_index, "_index"}}) {
        *slot = frame::Ref::steal(PyUnicode_InternFromString(s));
        if (!*slot) return false;
    }
    i6 = frame::Ref::steal(PyLong_FromLong(6));
    return static_cast<bool>(i6);
}

bool RandomNames::remember_code(PyObject* random_module) {
    PyObject* cls = random_module && PyModule_Check(random_module)
                        ? PyDict_GetItemWithError(PyModule_GetDict(random_module), a_Random.get())
                        : nullptr;  // borrowed
    if (!cls || !PyType_Check(cls)) return !PyErr_Occurred();
    frame::Ref cls_dict = frame::Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
    if (!cls_dict) return false;
    code_randint = method_code(cls_dict.get(), a_randint.get(), "Random.randint");
    code_randrange = method_code(cls_dict.get(), a_randrange.get(), "Random.randrange");
    code_randbelow = method_code(cls_dict.get(), a_randbelow_with_getrandbits.get(),
                                 "Random._randbelow_with_getrandbits");
    return !PyErr_Occurred();
}

void release_watcher(KeptProof& kept) {
    kept.valid = false;
    if (kept.watcher >= 0) {
        // Called as the module goes, perhaps with its import's error pending.
        PyObject* pending = PyErr_GetRaisedException();
        if (PyDict_ClearWatcher(kept.watcher) < 0) PyErr_Clear();
        PyErr_SetRaisedException(pending);
    }
    kept.watcher = KeptProof::kNotAsked;
}

int find_shared_generator(KeptProof& kept, const RandomNames& c, PyObject* random_module, SharedGenerator& out) {
    if (use_kept_proof(kept, c, random_module, out)) return 1;
    kept.valid = false;
    if (!random_module || !PyModule_CheckExact(random_module)) return 0;
    PyObject* mdict = PyModule_GetDict(random_module);  // borrowed
    if (!mdict) return 0;

    // random.randint: a method bound to an instance of the module's own class.
    PyObject* bound = peek(mdict, c.a_randint.get());
    if (!bound || !PyMethod_Check(bound)) return 0;
    PyObject* instance = PyMethod_GET_SELF(bound);
    PyObject* randint = PyMethod_GET_FUNCTION(bound);
    PyObject* cls_obj = peek(mdict, c.a_Random.get());
    if (!cls_obj || !Py_IS_TYPE(cls_obj, &PyType_Type)) return 0;
    auto* cls = reinterpret_cast<PyTypeObject*>(cls_obj);
    if (Py_TYPE(instance) != cls || cls->tp_getattro != PyObject_GenericGetAttr) return 0;

    // Its only bases: the C generator type, then object.
    PyTypeObject* base = cls->tp_base;
    PyObject* mro = cls->tp_mro;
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

    if (lookup(c.a_randint.get()) != randint ||
        !is_module_function(randint, mdict, c.code_randint))
        return 0;
    PyObject* randrange = lookup(c.a_randrange.get());
    if (!is_module_function(randrange, mdict, c.code_randrange)) return 0;
    // randint leaves randrange's step at its default, which must be 1.
    PyObject* defaults = PyFunction_GET_DEFAULTS(randrange);
    if (!defaults || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 2 ||
        PyTuple_GET_ITEM(defaults, 0) != Py_None ||
        !PyLong_CheckExact(PyTuple_GET_ITEM(defaults, 1)))
        return 0;
    int overflow = 0;
    if (PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(defaults, 1), &overflow) != 1 || overflow)
        return 0;
    PyObject* randbelow = lookup(c.a_randbelow.get());
    if (randbelow != lookup(c.a_randbelow_with_getrandbits.get()) ||
        !is_module_function(randbelow, mdict, c.code_randbelow))
        return 0;
    PyObject* getrandbits = lookup(c.a_getrandbits.get());
    if (!is_own_method(getrandbits, base, c.a_getrandbits.get())) return 0;
    PyObject* getstate = peek(base_dict.get(), c.a_getstate.get());
    PyObject* setstate = peek(base_dict.get(), c.a_setstate.get());
    if (!is_own_method(getstate, base, c.a_getstate.get()) || !is_own_method(setstate, base, c.a_setstate.get()))
        return 0;
    // randrange turns its arguments into ints with operator.index.
    PyObject* index_fn = peek(mdict, c.n_index.get());
    if (!index_fn || !PyCFunction_CheckExact(index_fn) ||
        std::strcmp(frame::internals::builtin_function_def(index_fn)->ml_name, "index") != 0)
        return 0;

    // Nothing of the instance shadows the methods that randint goes through.
    frame::Ref own = frame::Ref::steal(PyObject_GenericGetDict(instance, nullptr));
    if (!own || !PyDict_Check(own.get())) {
        PyErr_Clear();
        return 0;
    }
    for (PyObject* name : {c.a_randrange.get(), c.a_randbelow.get(), c.a_getrandbits.get()}) {
        const int has = PyDict_Contains(own.get(), name);
        if (has != 0) {
            if (has < 0) PyErr_Clear();
            return 0;
        }
    }

    out.instance = frame::Ref::borrow(instance);
    out.getstate = frame::Ref::borrow(getstate);
    out.setstate = frame::Ref::borrow(setstate);
    out.getrandbits = frame::Ref::borrow(getrandbits);
    const PyMethodDef* def = frame::internals::method_descriptor_def(getrandbits);
    out.getrandbits_o = def->ml_flags == METH_O ? def->ml_meth : nullptr;

    KeptProof proof;
    proof.random_module = random_module;
    proof.module_dict = mdict;
    proof.instance = instance;
    proof.instance_dict = own.get();
    proof.cls = cls;
    proof.base = base;
    proof.mro = mro;
    proof.randint = randint;
    proof.randrange = randrange;
    proof.randbelow = randbelow;
    proof.randrange_defaults = defaults;
    proof.getstate = getstate;
    proof.setstate = setstate;
    proof.getrandbits = getrandbits;
    PyObject* const dicts[4] = {mdict, cls_dict.get(), base_dict.get(), own.get()};
    keep_proof(kept, proof, dicts);
    return 1;
}

namespace {

// The state through the generator's own getstate and setstate: 624 words and
// the index as interpreter ints, both ways.
bool load_state_by_call(const SharedGenerator& gen, MtStream& stream) {
    frame::Ref state = frame::Ref::steal(PyObject_CallOneArg(gen.getstate.get(), gen.instance.get()));
    if (!state) return false;
    if (!PyTuple_Check(state.get()) || PyTuple_GET_SIZE(state.get()) != kN + 1) {
        PyErr_SetString(PyExc_SystemError, "unexpected random generator state");
        return false;
    }
    std::array<std::uint32_t, kN> words;
    for (int i = 0; i < kN; ++i) {
        const unsigned long w = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(state.get(), i));
        if (w == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
        words[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(w);
    }
    const long index = PyLong_AsLong(PyTuple_GET_ITEM(state.get(), kN));
    if (index == -1 && PyErr_Occurred()) return false;
    if (index < 0 || index > kN) {
        PyErr_SetString(PyExc_SystemError, "unexpected random generator state");
        return false;
    }
    stream.set_state(words, static_cast<int>(index));
    return true;
}

frame::Ref state_tuple(const std::array<std::uint32_t, kN>& words, int index) {
    frame::Ref state = frame::Ref::steal(PyTuple_New(kN + 1));
    if (!state) return {};
    for (int i = 0; i < kN; ++i) {
        PyObject* w = PyLong_FromUnsignedLong(words[static_cast<std::size_t>(i)]);
        if (!w) return {};
        PyTuple_SET_ITEM(state.get(), i, w);
    }
    PyObject* at = PyLong_FromLong(index);
    if (!at) return {};
    PyTuple_SET_ITEM(state.get(), kN, at);
    return state;
}

bool store_state_by_call(const SharedGenerator& gen, const MtStream& stream) {
    frame::Ref state = state_tuple(stream.words(), stream.index());
    if (!state) return false;
    PyObject* args[] = {gen.instance.get(), state.get()};
    return static_cast<bool>(frame::Ref::steal(PyObject_Vectorcall(gen.setstate.get(), args, 2, nullptr)));
}

// The generator's instance memory, where its layout is proven (see
// cpython_internals.hpp).
static_assert(frame::internals::kGeneratorWords == kN);
constexpr std::size_t kIndexAt = frame::internals::kGeneratorIndexAt;
constexpr std::size_t kWordsAt = frame::internals::kGeneratorWordsAt;
constexpr std::size_t kWordsSize = sizeof(std::uint32_t) * kN;

enum class Layout { unproven, proven, refuted };
Layout g_layout = Layout::unproven;
PyTypeObject* g_proven_type = nullptr;  // the generator type the proof was made on

// QUORVEX_RANDOM_HANDOVER=calls keeps to getstate and setstate (for tests of
// that way); read once.
bool by_call_only() {
    static const bool only = [] {
        const char* way = environment_value("QUORVEX_RANDOM_HANDOVER");
        return way && std::strcmp(way, "calls") == 0;
    }();
    return only;
}

void read_memory(PyObject* instance, std::array<std::uint32_t, kN>& words, int& index) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(instance);
    std::memcpy(&index, bytes + kIndexAt, sizeof index);
    std::memcpy(words.data(), bytes + kWordsAt, kWordsSize);
}

void write_memory(PyObject* instance, const std::array<std::uint32_t, kN>& words, int index) {
    auto* bytes = reinterpret_cast<unsigned char*>(instance);
    std::memcpy(bytes + kIndexAt, &index, sizeof index);
    std::memcpy(bytes + kWordsAt, words.data(), kWordsSize);
}

// A state no seed gives by chance: every word and the index differ from a
// neighbour's, so a layout off by any offset shows.
std::array<std::uint32_t, kN> pattern(std::uint32_t salt) {
    std::array<std::uint32_t, kN> words;
    for (int i = 0; i < kN; ++i)
        words[static_cast<std::size_t>(i)] = (0x9E3779B9u * static_cast<std::uint32_t>(i + 1)) ^ salt;
    return words;
}

// 1 when the layout holds for `type`, 0 when it does not, -1 on error (a
// failed allocation: nothing learnt, tried again next time).
int prove_layout(const SharedGenerator& gen, PyTypeObject* type) {
    // The same interpreter series this module was built for, and room for
    // the layout in every instance of the type.
    if ((Py_Version >> 16) != (PY_VERSION_HEX >> 16) || type->tp_itemsize != 0 ||
        type->tp_basicsize < static_cast<Py_ssize_t>(kWordsAt + kWordsSize))
        return 0;
    frame::Ref seed = frame::Ref::steal(PyLong_FromLong(0));
    if (!seed) return -1;
    frame::Ref probe = frame::Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), seed.get()));
    if (!probe) return -1;
    if (Py_TYPE(probe.get()) != type) return 0;

    // What setstate puts in, the memory holds ...
    const std::array<std::uint32_t, kN> in = pattern(0x5BD1E995u);
    frame::Ref state = state_tuple(in, 397);
    if (!state) return -1;
    PyObject* args[] = {probe.get(), state.get()};
    if (!frame::Ref::steal(PyObject_Vectorcall(gen.setstate.get(), args, 2, nullptr))) return -1;
    std::array<std::uint32_t, kN> seen;
    int index = -1;
    read_memory(probe.get(), seen, index);
    if (seen != in || index != 397) return 0;

    // ... and what the memory holds, getstate gives out.
    const std::array<std::uint32_t, kN> out = pattern(0xC2B2AE35u);
    write_memory(probe.get(), out, 211);
    MtStream back;
    SharedGenerator probe_gen;
    probe_gen.instance = frame::Ref::borrow(probe.get());
    probe_gen.getstate = frame::Ref::borrow(gen.getstate.get());
    if (!load_state_by_call(probe_gen, back)) return -1;
    return back.words() == out && back.index() == 211 ? 1 : 0;
}

// True when the state may be copied from and to `gen`'s instance memory;
// false with an error set when the proof could not be made.
bool memory_layout_holds(const SharedGenerator& gen, bool& holds) {
    holds = false;
    if (by_call_only() || g_layout == Layout::refuted) return true;
    PyTypeObject* type = Py_TYPE(gen.instance.get())->tp_base;
    if (g_layout == Layout::unproven) {
        const int proof = prove_layout(gen, type);
        if (proof < 0) return false;
        g_layout = proof ? Layout::proven : Layout::refuted;
        g_proven_type = proof ? type : nullptr;
    }
    holds = g_layout == Layout::proven && type == g_proven_type;
    return true;
}

}  // namespace

int list_numbers_in_memory(const SharedGenerator& gen, int most, std::uint8_t* numbers, int* after) {
    bool in_memory = false;
    if (!memory_layout_holds(gen, in_memory)) return -1;
    if (!in_memory) return -2;
    auto* bytes = reinterpret_cast<unsigned char*>(gen.instance.get());
    int index = 0;
    std::memcpy(&index, bytes + kIndexAt, sizeof index);
    if (index < 0 || index > kN) {
        PyErr_SetString(PyExc_SystemError, "unexpected random generator state");
        return -1;
    }
    int listed = 0;
    while (listed < most) {
        if (index == kN) {
            if (listed > 0) break;
            // The generator regenerates its words before the next one, as
            // its own draw would (and the first number listed is drawn).
            std::array<std::uint32_t, kN> words;
            std::memcpy(words.data(), bytes + kWordsAt, kWordsSize);
            dispatch::active().code->generator.twist(words.data());
            std::memcpy(bytes + kWordsAt, words.data(), kWordsSize);
            index = 0;
            std::memcpy(bytes + kIndexAt, &index, sizeof index);
        }
        // Eight words at a time, the numbers kept marked in a mask: which
        // of them is kept decides no branch.
        const int group = std::min(8, kN - index);
        std::uint32_t tops[8];
        unsigned kept = 0;
        for (int k = 0; k < group; ++k) {
            std::uint32_t y = 0;
            std::memcpy(&y, bytes + kWordsAt + sizeof y * static_cast<std::size_t>(index + k), sizeof y);
            tops[k] = mt::top_six(y);
            kept |= static_cast<unsigned>(tops[k] < 37) << k;
        }
        for (; kept != 0 && listed < most; kept &= kept - 1) {
            const int k = std::countr_zero(kept);
            numbers[listed] = static_cast<std::uint8_t>(tops[k]);
            after[listed] = index + k + 1;
            ++listed;
        }
        index += group;
    }
    return listed;
}

void move_index_in_memory(const SharedGenerator& gen, int index) {
    std::memcpy(reinterpret_cast<unsigned char*>(gen.instance.get()) + kIndexAt, &index, sizeof index);
}

bool load_state(const SharedGenerator& gen, MtStream& stream) {
    bool in_memory = false;
    if (!memory_layout_holds(gen, in_memory)) return false;
    if (!in_memory) return load_state_by_call(gen, stream);
    std::array<std::uint32_t, kN> words;
    int index = -1;
    read_memory(gen.instance.get(), words, index);
    if (index < 0 || index > kN) {
        PyErr_SetString(PyExc_SystemError, "unexpected random generator state");
        return false;
    }
    stream.set_state(words, index);
    return true;
}

bool store_state(const SharedGenerator& gen, const MtStream& stream) {
    bool in_memory = false;
    if (!memory_layout_holds(gen, in_memory)) return false;
    if (!in_memory) return store_state_by_call(gen, stream);
    write_memory(gen.instance.get(), stream.words(), stream.index());
    return true;
}

}  // namespace quorvex
