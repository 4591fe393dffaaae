#include "registry/families.h"

#include "nsym/nsym_family.h"
#include "oldperft/old_family.h"
#include "planes/plane_family.h"
#include "slices/slice_family.h"
#include "square_bytes/square_byte_family.h"

namespace varnhold {

const std::vector<const Family*>& families() {
    static const std::vector<const Family*> rows = {&SQUARE_BYTE_FAMILY, &SLICE_FAMILY, &NSYM_FAMILY, &PLANE_FAMILY,
                                                    &OLD_PERFT_FAMILY};
    return rows;
}

const Family* familyOf(Representation rep) {
    for (const Family* family : families()) {
        if (family->serves(rep)) return family;
    }
    return nullptr;
}

bool hasKernel(const Variant& variant) {
    const Family* family = familyOf(variant.rep);
    return family != nullptr && family->hasKernel(variant.rep, variant.mode);
}

PackSelection selectionOf(const std::vector<Variant>& variants) {
    PackSelection selection;
    for (const Variant& variant : variants) {
        selection.add(variant.rep, variant.mode);
        if (familyOf(variant.rep)->readsOtherFamilies(variant.rep)) selection.addSharedViews();
    }
    return selection;
}

}  // namespace varnhold
