/*
 * Splits DER input into signed-data records whose parts stay as raw encoded elements, and writes
 * such a record back as DER. Both parsing entry points go through one reader of the ContentInfo
 * contents, which enforces the content type and version for only one of them. The elements are
 * copied out, so a record does not depend on the input buffer. Writing sorts the sets, so elements
 * may come out in another order than they were read.
 */
#include "layer/envelope.h"

#include "layer/layer.h"

namespace layer {

using base::Error;
using base::Result;
using der::ByteView;
using der::Bytes;
using der::Reader;

namespace {

constexpr der::Tag kContext0 = der::ContextTag(0, true);
constexpr der::Tag kContext1 = der::ContextTag(1, true);

Bytes toBytes(ByteView view) { return Bytes(view.begin(), view.end()); }

// The elements of a constructed element's contents, each whole.
Result<std::vector<Bytes>> elementsOf(Reader contents) {
    std::vector<Bytes> out;
    while (!contents.empty()) {
        ASSIGN_OR_RETURN(der::Element e, contents.ReadElement());
        // The identifier and length are kept with the contents, so that the writer can put the
        // element back with AddRaw.
        out.push_back(toBytes(e.encoding));
    }
    return out;
}

// The SignedData inside the contents of a ContentInfo. `strict`: the
// content type must be signedData and the version 1.
Result<RawSignedData> readSignedData(Reader contentInfo, bool strict) {
    ASSIGN_OR_RETURN(der::Oid type, contentInfo.ReadOid());
    if (strict && !(type == kOidSignedData))
        return Error("pkcs7: content type " + type.ToString() + " is not signedData");
    ASSIGN_OR_RETURN(Reader explicitContent, contentInfo.ReadConstructed(kContext0));
    RETURN_IF_ERROR(contentInfo.ExpectEnd());
    ASSIGN_OR_RETURN(Reader sd, explicitContent.ReadSequence());
    RETURN_IF_ERROR(explicitContent.ExpectEnd());

    RawSignedData out;
    ASSIGN_OR_RETURN(out.Version, sd.ReadInt64());
    if (strict && out.Version != 1)
        return Error("pkcs7: signed data version " + std::to_string(out.Version) + " is not 1");
    ASSIGN_OR_RETURN(Reader digestAlgorithms, sd.ReadSet());
    ASSIGN_OR_RETURN(out.DigestAlgorithms, elementsOf(digestAlgorithms));
    ASSIGN_OR_RETURN(der::Element content, sd.ReadElement(der::kSequence));
    out.ContentInfo = toBytes(content.encoding);
    // Certificates and revocation lists are optional. An absent field and an empty one both give
    // an empty list, which MarshalEnvelope leaves out.
    if (sd.Peek(kContext0)) {
        ASSIGN_OR_RETURN(Reader certificates, sd.ReadConstructed(kContext0));
        ASSIGN_OR_RETURN(out.Certificates, elementsOf(certificates));
    }
    if (sd.Peek(kContext1)) {
        ASSIGN_OR_RETURN(Reader crls, sd.ReadConstructed(kContext1));
        ASSIGN_OR_RETURN(out.CRLs, elementsOf(crls));
    }
    // The signer SET must be present, though it may hold no elements.
    ASSIGN_OR_RETURN(Reader signerInfos, sd.ReadSet());
    ASSIGN_OR_RETURN(out.SignerInfos, elementsOf(signerInfos));
    RETURN_IF_ERROR(sd.ExpectEnd());
    return out;
}

// The tag is a parameter because an implicit [0] or [1] takes the place of the SET tag while the
// elements inside are still sorted as a set.
void addSorted(der::Writer& w, der::Tag tag, const std::vector<Bytes>& elements) {
    w.AddSortedConstructed(tag, [&](der::Writer& set) {
        for (const Bytes& e : elements) set.AddRaw(e);
    });
}

}  // namespace

Result<std::vector<RawSignedData>> ParseEnvelopes(ByteView data) {
    // Without this check the loop would not run and empty input would succeed with an empty list.
    if (data.empty()) return Error("pkcs7: no signed data");
    std::vector<RawSignedData> out;
    Reader r(data);
    while (!r.empty()) {
        ASSIGN_OR_RETURN(Reader contentInfo, r.ReadSequence());
        // One bad envelope fails the whole call, and those already read before it are dropped.
        ASSIGN_OR_RETURN(RawSignedData envelope, readSignedData(contentInfo, true));
        out.push_back(std::move(envelope));
    }
    return out;
}

Result<RawSignedData> ParseNestedSignedData(ByteView data) {
    Reader top(data);
    ASSIGN_OR_RETURN(Reader contentInfo, top.ReadSequence());
    RETURN_IF_ERROR(top.ExpectEnd());
    return readSignedData(contentInfo, false);
}

Result<Bytes> MarshalEnvelope(const RawSignedData& sd) {
    der::Writer w;
    w.AddSequence([&](der::Writer& contentInfo) {
        contentInfo.AddOid(kOidSignedData);
        contentInfo.AddConstructed(kContext0, [&](der::Writer& explicitContent) {
            explicitContent.AddSequence([&](der::Writer& s) {
                s.AddInteger(sd.Version);
                addSorted(s, der::kSet, sd.DigestAlgorithms);
                s.AddRaw(sd.ContentInfo);
                if (!sd.Certificates.empty()) addSorted(s, kContext0, sd.Certificates);
                if (!sd.CRLs.empty()) addSorted(s, kContext1, sd.CRLs);
                addSorted(s, der::kSet, sd.SignerInfos);
            });
        });
    });
    return std::move(w).Finish();
}

}  // namespace layer
