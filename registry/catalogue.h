#pragma once
// The variant catalogue: every runnable (representation, work mode, lane group) combination, its name,
// the keywords that select it, and whether its result may be quoted as a full chess-legal count.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "encodings/variant_kinds.h"

namespace varnhold {

struct Variant {
    std::string name;
    Representation rep;
    WorkMode mode;
    uint32_t lanes;
};

inline void PrintTo(const Variant& variant, std::ostream* out) {
    *out << variant.name;
}

// The variant with its generated name "rep-mode-lNN", e.g. bp-pawn-l04.
Variant makeVariant(Representation rep, WorkMode mode, uint32_t lanes);

// The catalogue entries that selection picks, in catalogue order: "all", an exact variant name or a
// keyword; "smoke" gives the fixed smoke list. Nothing matches gives an empty list.
std::vector<Variant> selectVariants(const std::string& selection);

// True when the variant counts every board's legal moves exactly, under full chess rules.
bool isFullChessLegal(const Variant& variant);

// "full_chess_legal", "partial_or_restricted_not_quoted" (other legal modes) or
// "pseudo_or_component_not_quoted".
const char* scopeText(const Variant& variant);

}  // namespace varnhold
