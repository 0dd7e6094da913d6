// Settings read from the process's environment (each narrows a choice, for
// tests).
#pragma once

#include <cstdlib>

namespace quorvex {

// The environment variable `name`, or null where it is unset. The text may
// change with the environment: the caller reads it at once.
inline const char* environment_value(const char* name) {
#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4996)  // getenv: the caller reads the value at once
#endif
    return std::getenv(name);
#if defined(_MSC_VER)
#pragma warning(pop)
#endif
}

}  // namespace quorvex
