// The native mirror of the interpreter's Mersenne Twister (MT19937): the
// state words as the generator's getstate gives them, regenerated and listed
// with the kernels of mt_kernels.hpp (the active implementation's when
// the mirror is made), so that spins drawn here continue the
// interpreter's own stream word for word. No Python: the strategy module
// takes the state in from its shared generator, the exact-odds package from
// random.getstate().
#pragma once

#include "dispatch.hpp"
#include "mt_kernels.hpp"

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
    const mt::Kernels* kernels_ = &dispatch::active().code->generator;
};

}  // namespace quorvex
