/*
 * Computes the digests of the signed data on demand, from a byte view or from a stream reader, and
 * keeps each result, so that the verifier's repeated requests for nested signatures hash the data
 * once.
 */
#include "verify/verify.h"

namespace verify {

CodeData::CodeData(der::ByteView bytes) : size_(bytes.size()), bytes_(bytes) {}

CodeData::CodeData(uint64_t size, sha256::StreamReader read, uint64_t fileOffset)
    : size_(size), read_(std::move(read)), fileOffset_(fileOffset) {}

base::Result<der::Bytes> CodeData::Sha256() {
    if (!whole_) {
        if (!read_) {
            whole_ = sha256::Sha256(bytes_);
        } else {
            auto digests = sha256::DigestStream(size_, read_, false, fileOffset_);
            if (digests) {
                whole_ = std::move(digests->whole);
            } else {
                // The error is kept like a digest: later calls return it without reading the
                // stream again.
                whole_ = digests.error();
            }
        }
    }
    return *whole_;
}

base::Result<der::Bytes> CodeData::ChunkSha256() {
    if (!chunked_) chunked_ = read_ ? sha256::ChunkSha256Stream(size_, read_, fileOffset_) : sha256::ChunkSha256(bytes_);
    return *chunked_;
}

base::Result<der::Bytes> CodeData::ImageDigest() {
    if (!image_) return base::Error("the signed data is not a program");
    if (!imageDigest_) imageDigest_ = image_();
    return *imageDigest_;
}

}  // namespace verify
