// The signatures nested in a signature: complete signed-data records stored
// as unauthenticated attributes of its first signer information. Every
// walker of nested signatures goes through here, so that the signer, the
// verifier, the dump and the listing of signers see the same ones, to the
// same depth.
#pragma once

#include <functional>

#include "layer/envelope.h"
#include "layer/layer.h"

namespace layer {

// Signatures nested deeper than this are not visited: a crafted signature
// could otherwise nest thousands of levels and exhaust the stack. The
// outermost signature is at depth 0.
inline constexpr int kMaxNesting = 32;

// What a walk visits.
struct NestedWalk {
    // Called for each nested record, with its depth, in attribute order; the
    // walk stops when it returns true.
    std::function<bool(const RawSignedData& record, int depth)> visit;
    // Called for each attribute that is not a signed-data record (the chunk
    // signer information among them); may be empty.
    std::function<void(const attribute& a)> unreadable;
    // Called for each record not visited because it is nested too deeply;
    // may be empty.
    std::function<void()> tooDeep;
    // Whether timestamp tokens, which have the outer form of a nested
    // signature, are visited as well (the dump shows their certificates).
    bool tokens = false;
};

// Walks the records nested in `signer`, the first signer information of a
// record at `depth`: each attribute but the timestamp token (unless asked
// for) whose value is a ContentInfo holding a signed-data record in its [0]
// field, nothing following (ParseNestedSignedData). Returns true when a
// visit did.
bool WalkNested(const SignerInfo& signer, int depth, const NestedWalk& walk);

}  // namespace layer
