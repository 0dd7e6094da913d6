// What the installer module keeps in its module's state (frame/kept_state.hpp
// says why there): the builtin open, looked up once when the module
// initialises, and the builtins' print, found at its first print.
#pragma once

#include "ref.hpp"

namespace installer {

struct InstallerState {
    frame::Ref open;   // every edit opens its files with it
    frame::Ref print;  // every line the editor reports goes through it

    // Calls `visit(ref)` on every reference held, for the module's traverse
    // and clear steps.
    template <class Visit>
    int each(Visit&& visit) {
        for (frame::Ref* r : {&open, &print})
            if (int e = visit(*r)) return e;
        return 0;
    }
};

}  // namespace installer
