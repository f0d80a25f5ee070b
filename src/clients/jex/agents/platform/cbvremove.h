// agents/platform/cbvremove.h: removal of the directory signatures of a volume, when its tier is
// taken apart or its shadow volume becomes a tier.
#pragma once

#include <string>

namespace agents {

// Removes the ".cbvsig" attribute from every directory of `volume` (a volume name, or a mount
// path ending in it): depth first, entries in name order, directories before their contents,
// links not followed. A directory whose removal is refused has its read-only bits cleared for
// the moment and the removal tried again; its attribute word is then written back. A
// directory without the attribute counts as cleared. The walk stops at the first entry that
// cannot be read and at the first directory whose read-only bits cannot be cleared or
// restored. Files keep their ".cbvsig". The outcome is only logged.
void RemoveCBVAttributesForDelete(const std::string& volume);

}  // namespace agents
