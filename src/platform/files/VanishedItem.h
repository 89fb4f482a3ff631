#pragma once

#include <system_error>

namespace kestrova {

// Whether a step on a served item failed because the item is no longer there as it was known: gone
// (ENOENT), a symbolic link at it or on its path (ELOOP, as the walk beneath a root refuses one), or
// a file where a folder on its path was (ENOTDIR). Callers answer such an item as not found.
bool isVanishedItemError(const std::system_error& failure);

}  // namespace kestrova
