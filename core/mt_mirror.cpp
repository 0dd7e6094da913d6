/*
 * Regenerates the state words and relists the spins they keep.
 */
#include "mt_mirror.hpp"

namespace quorvex {

void MtStream::regenerate() {
    kernels_->twist(words_.data());
    list_from(0);
}

void MtStream::list_from(int index) {
    from_ = index;
    count_ = kernels_->list(words_.data(), index, kept_.data());
    // At 0, index() answers from_.
    next_ = 0;
}

}  // namespace quorvex
