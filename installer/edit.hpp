// The edit of the host's page: the strategy's option line goes in after the
// anchor line, on one read of the page, under its lock.
#pragma once

#include "installer_state.hpp"
#include "ref.hpp"

#include <string_view>

namespace installer {

// The host's "Orvandel" option line; the one trailing space is part of it.
inline constexpr std::string_view kAnchor = "<option value=\"Orvandel\">Orvandel</option> ";
// The strategy's own option line, and the text that puts it on a line of its
// own after the anchor line, indented like the host's options (48 spaces).
inline constexpr std::string_view kOption = "<option value=\"Quorvex\">Quorvex</option>";
inline constexpr std::string_view kOptionEntry =
    "\n                                                <option value=\"Quorvex\">Quorvex</option>\n";
static_assert(kAnchor.size() == 43 && kOption.size() == 40);
static_assert(kOptionEntry.size() == 1 + 48 + 40 + 1 &&
              kOptionEntry.substr(49, 40) == kOption &&
              kOptionEntry.find_first_not_of(' ', 1) == 49);

// Adds `code_to_add` after the first line of the file that holds
// `target_line`, or prints that no line holds it, with what the installer
// module `module` keeps in `state`. With `unless_listed`, a page that
// already lists the strategy is left alone. False with the exception set
// when any step fails.
bool edit(InstallerState& state, PyObject* module, PyObject* file_path, PyObject* code_to_add,
          PyObject* target_line, bool unless_listed);

}  // namespace installer
