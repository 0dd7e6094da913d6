// A native mirror of the interpreter's shared random generator: the same
// Mersenne Twister (MT19937), its state taken from the generator and handed
// back to it, so that spins drawn here continue the interpreter's own stream
// word for word.
#pragma once

#include "mt_kernels.hpp"
#include "ref.hpp"

#include <array>
#include <cstdint>

namespace quorvex {

class MtStream {
public:
    static constexpr int kWords = mt::kN;

    // The generator state as its getstate gives it: 624 words and an index
    // (the next word to use; 624 means a regeneration comes first).
    void set_state(const std::array<std::uint32_t, kWords>& words, int index) {
        words_ = words;
        list_from(index);
    }
    const std::array<std::uint32_t, kWords>& words() const { return words_; }
    int index() const { return next_ > 0 ? static_cast<int>((kept_[next_ - 1] >> 8) & 0xffffu) : from_; }

    // The score of random.randint(0, 36) (0 a miss, 1 a single hit, 2 a
    // double hit): the top six bits of one word, drawn again while they are
    // 37 or more. The words a spin would keep are listed in advance, once
    // per regeneration, so a spin is one step along that list.
    int spin_score() {
        while (next_ == count_) regenerate();
        return static_cast<int>(kept_[next_++] & 0xffu);
    }

    // The listed spins still ahead (at least one), for a caller that steps
    // through several before saying how many it took: each entry holds its
    // spin's score in the low eight bits.
    const std::uint32_t* ahead() {
        while (next_ == count_) regenerate();
        return kept_.data() + next_;
    }
    int ahead_count() const { return count_ - next_; }
    void take(int n) { next_ += n; }

private:
    void regenerate();
    // Lists the spin values of the words from `index` on.
    void list_from(int index);

    std::array<std::uint32_t, kWords> words_;  // set before any use
    // The words still ahead that a spin keeps (below 37): the spin value in
    // the low eight bits, above them the index just after the word (and the
    // top bit set). One entry a word, so listing a word is one store.
    std::array<std::uint32_t, kWords + mt::kSlack> kept_;  // entries below count_ written before use
    int from_ = kWords;  // index at which the list starts
    int count_ = 0;      // length of the list
    int next_ = 0;       // next entry of the list
    const mt::Kernels* kernels_ = &mt::chosen();
};

// The interpreter's shared generator, when it is provably the one that
// `random.randint(0, 36)` draws from in the ordinary way: the object to hand
// state to and from, and the generator type's own getstate, setstate and
// getrandbits.
struct SharedGenerator {
    frame::Ref instance, getstate, setstate, getrandbits;
    // getrandbits' own C function when it takes its one argument as is
    // (what calling the method comes to, without the call's dispatch).
    PyCFunction getrandbits_o = nullptr;
};

// 1 when `random_module` (the module-level `random`) is the interpreter's own
// random module with its shared generator in its ordinary state, filling
// `out`; 0 otherwise. Runs no interpreter code and raises nothing.
int find_shared_generator(PyObject* random_module, SharedGenerator& out);

// randint(0, 36) drawn straight from the generator's instance memory, word
// for word as its own getrandbits(6) draws it, the generator up to date after
// each word: the number, -2 when its memory layout is not proven (draw
// through its method instead), -1 with an error set.
int draw_number_in_memory(const SharedGenerator& gen);

// Takes the generator's state into `stream`, and hands it back.
bool load_state(const SharedGenerator& gen, MtStream& stream);
bool store_state(const SharedGenerator& gen, const MtStream& stream);

}  // namespace quorvex
