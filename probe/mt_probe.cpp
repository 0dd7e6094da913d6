// _quorvex_probe: a test-only module (not part of the plug-in) that reaches
// the generator kernels of every instruction set this machine offers, so
// that the tests can hold each against the others and against the
// interpreter's own generator, and the benchmark can time the generator on
// its own; and the state machine of a run in hundredths, so that the tests
// can hold each of its spins against the plain-Python model.
#include <Python.h>

#include "bet_model.hpp"
#include "cents.hpp"
#include "cents_levels.hpp"
#include "cents_machine.hpp"
#include "dispatch.hpp"
#include "isa.hpp"
#include "mt_kernels.hpp"
#include "ref.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using quorvex::mt::Kernels;
using quorvex::mt::kN;
using quorvex::mt::kSlack;

const Kernels* kernels_named(PyObject* name) {
    const char* text = PyUnicode_AsUTF8(name);
    if (!text) return nullptr;
    const quorvex::dispatch::Implementation* set = quorvex::dispatch::offered(text);
    if (!set) {
        PyErr_Format(PyExc_ValueError, "instruction set %R not offered here", name);
        return nullptr;
    }
    return &set->code->generator;
}

bool words_from(PyObject* seq, std::uint32_t* words) {
    PyObject* fast = PySequence_Fast(seq, "words must be a sequence");
    if (!fast) return false;
    bool ok = PySequence_Fast_GET_SIZE(fast) == kN;
    if (!ok) PyErr_SetString(PyExc_ValueError, "624 words expected");
    for (Py_ssize_t i = 0; ok && i < kN; ++i) {
        const unsigned long w = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(fast, i));
        if (w == static_cast<unsigned long>(-1) && PyErr_Occurred()) ok = false;
        words[i] = static_cast<std::uint32_t>(w);
    }
    Py_DECREF(fast);
    return ok;
}

PyObject* list_of(const std::uint32_t* values, int n) {
    PyObject* out = PyList_New(n);
    for (int i = 0; out && i < n; ++i) {
        PyObject* v = PyLong_FromUnsignedLong(values[i]);
        if (!v) {
            Py_CLEAR(out);
            break;
        }
        PyList_SET_ITEM(out, i, v);
    }
    return out;
}

// offered() -> the instruction sets this machine offers, narrowest first.
PyObject* probe_offered(PyObject*, PyObject*) {
    PyObject* out = PyList_New(0);
    for (int level = 0; out && level < quorvex::dispatch::built_count(); ++level) {
        const char* name = quorvex::dispatch::built(level).name;
        if (quorvex::dispatch::offered(name)) {
            PyObject* s = PyUnicode_FromString(name);
            if (!s || PyList_Append(out, s) < 0) Py_CLEAR(out);
            Py_XDECREF(s);
        }
    }
    return out;
}

// chosen() -> the set active in this module's copy of the core: the one the
// plug-in chooses in this process, until use() switches it.
PyObject* probe_chosen(PyObject*, PyObject*) { return PyUnicode_FromString(quorvex::dispatch::active().name); }

// use(name) -> None: makes the named set active in this module's copy of the
// core; ValueError where the machine does not offer it.
PyObject* probe_use(PyObject*, PyObject* arg) {
    const char* text = PyUnicode_AsUTF8(arg);
    if (!text) return nullptr;
    if (!quorvex::dispatch::use_for_tests(text)) {
        PyErr_Format(PyExc_ValueError, "instruction set %R not offered here", arg);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// level_for(leaf1_ecx, leaf7_ebx, ext1_ecx, saved_state) -> the set the
// plug-in would choose on a processor and system that report these.
PyObject* probe_level_for(PyObject*, PyObject* args) {
    unsigned int ecx, ebx, ext_ecx;
    unsigned long long saved;
    if (!PyArg_ParseTuple(args, "IIIK", &ecx, &ebx, &ext_ecx, &saved)) return nullptr;
    const int level = quorvex::isa::level_for(ecx, ebx, ext_ecx, saved);
    return PyUnicode_FromString(level == quorvex::isa::kPlain ? "scalar" : quorvex::isa::kSets[level - 1].name);
}

// twist(name, words) -> the 624 words after one regeneration.
PyObject* probe_twist(PyObject*, PyObject* args) {
    PyObject *name, *seq;
    if (!PyArg_ParseTuple(args, "UO", &name, &seq)) return nullptr;
    const Kernels* k = kernels_named(name);
    std::vector<std::uint32_t> words(kN);
    if (!k || !words_from(seq, words.data())) return nullptr;
    k->twist(words.data());
    return list_of(words.data(), kN);
}

// listing(name, words, start) -> the entries a spin keeps from word `start` on.
PyObject* probe_listing(PyObject*, PyObject* args) {
    PyObject *name, *seq;
    int start;
    if (!PyArg_ParseTuple(args, "UOi", &name, &seq, &start)) return nullptr;
    if (start < 0 || start > kN) {
        PyErr_SetString(PyExc_ValueError, "start out of range");
        return nullptr;
    }
    const Kernels* k = kernels_named(name);
    std::vector<std::uint32_t> words(kN), kept(kN + kSlack);
    if (!k || !words_from(seq, words.data())) return nullptr;
    return list_of(kept.data(), k->list(words.data(), start, kept.data()));
}

// floor(name, regenerations) -> (seconds, spins): the generator alone, its
// regenerations and listings one after the other, as a long run draws them.
PyObject* probe_floor(PyObject*, PyObject* args) {
    PyObject* name;
    long rounds;
    if (!PyArg_ParseTuple(args, "Ul", &name, &rounds)) return nullptr;
    const Kernels* k = kernels_named(name);
    if (!k) return nullptr;
    std::vector<std::uint32_t> words(kN), kept(kN + kSlack);
    std::uint32_t x = 5489u;
    for (int i = 0; i < kN; ++i) words[i] = x = 1812433253u * (x ^ (x >> 30)) + static_cast<std::uint32_t>(i);
    long long spins = 0;
    std::uint32_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long r = 0; r < rounds; ++r) {
        k->twist(words.data());
        const int n = k->list(words.data(), 0, kept.data());
        spins += n;
        sink += kept[static_cast<std::size_t>(n > 0 ? n - 1 : 0)];
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Py_BuildValue("(dLk)", seconds, spins, static_cast<unsigned long>(sink));
}

// An int or float argument as the native path holds it.
bool amount_of(PyObject* x, quorvex::Amount& out) {
    if (PyLong_Check(x)) {
        const long long n = PyLong_AsLongLong(x);
        if (n == -1 && PyErr_Occurred()) return false;
        out = quorvex::DoubleKind::integer(n);
        return true;
    }
    const double v = PyFloat_AsDouble(x);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = quorvex::DoubleKind::argument(v);
    return true;
}

// cents_machine(base_unit, initial_balance, goal, max_loss) -> (states, next)
// or None: the states (balance and last_balance in hundredths, level) that
// runs of these settings reach, the start first, and per state the state
// each score (miss, single hit, double hit) leads to, or "goal" or "floor"
// where it ends the run. None where the settings leave no such machine.
PyObject* probe_cents_machine(PyObject*, PyObject* args) {
    PyObject* in[4];
    if (!PyArg_ParseTuple(args, "OOOO", &in[0], &in[1], &in[2], &in[3])) return nullptr;
    quorvex::Amount a[4];
    for (int i = 0; i < 4; ++i) {
        if (!amount_of(in[i], a[i])) return nullptr;
    }
    quorvex::Run<quorvex::DoubleKind> start;
    if (!start.start(a[0], a[1], a[2], a[3]) || start.may_continue() <= 0) Py_RETURN_NONE;
    quorvex::CentsLevels table(start);
    quorvex::CentsMachine machine;
    if (!table.usable() || !machine.map(table)) Py_RETURN_NONE;
    using frame::Ref;
    Ref states = Ref::steal(PyList_New(0)), next = Ref::steal(PyList_New(0));
    if (!states || !next) return nullptr;
    for (std::size_t s = 0; s < machine.size(); ++s) {
        const auto& state = machine.state(static_cast<quorvex::CentsMachine::Id>(s));
        Ref item = Ref::steal(Py_BuildValue("(LLL)", state.balance, state.last_balance, state.level));
        if (!item || PyList_Append(states.get(), item.get()) < 0) return nullptr;
        Ref to[3];
        for (int score = 0; score < 3; ++score) {
            const auto id = machine.next()[4 * s + static_cast<std::size_t>(score)];
            to[score] = Ref::steal(id == quorvex::CentsMachine::kEndedAtGoal  ? PyUnicode_FromString("goal")
                                   : id == quorvex::CentsMachine::kEndedShort ? PyUnicode_FromString("floor")
                                                                              : PyLong_FromLong(id));
            if (!to[score]) return nullptr;
        }
        item = Ref::steal(PyTuple_Pack(3, to[0].get(), to[1].get(), to[2].get()));
        if (!item || PyList_Append(next.get(), item.get()) < 0) return nullptr;
    }
    return PyTuple_Pack(2, states.get(), next.get());
}

PyMethodDef methods[] = {
    {"offered", probe_offered, METH_NOARGS, nullptr},
    {"chosen", probe_chosen, METH_NOARGS, nullptr},
    {"use", probe_use, METH_O, nullptr},
    {"level_for", probe_level_for, METH_VARARGS, nullptr},
    {"twist", probe_twist, METH_VARARGS, nullptr},
    {"listing", probe_listing, METH_VARARGS, nullptr},
    {"floor", probe_floor, METH_VARARGS, nullptr},
    {"cents_machine", probe_cents_machine, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_quorvex_probe", nullptr, 0, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__quorvex_probe() { return PyModuleDef_Init(&module); }
