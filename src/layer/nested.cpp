/*
 * Goes through one level of nested signatures without recursing; a visit callback that wants
 * deeper levels must call WalkNested again with the depth it received.
 */
#include "layer/nested.h"

namespace layer {

bool WalkNested(const SignerInfo& signer, int depth, const NestedWalk& walk) {
    for (const attribute& a : signer.UnauthenticatedAttributes) {
        if (a.Type == kOidTimestampToken && !walk.tokens) continue;
        auto value = der::ParseElement(a.Value);
        auto nested = value ? ParseNestedSignedData(value->contents) : base::Result<RawSignedData>(value.error());
        if (!nested) {
            if (walk.unreadable) walk.unreadable(a);
            continue;
        }
        // Records under a signer at depth 31 are visited as depth 32; those under depth 32 are
        // only reported.
        if (depth >= kMaxNesting) {
            if (walk.tooDeep) walk.tooDeep();
            continue;
        }
        if (walk.visit(*nested, depth + 1)) return true;
    }
    return false;
}

}  // namespace layer
