/*
 * Puts OpenSSL objects into owning handles, then makes a certificate parse fail and checks that
 * reading the error clears it for the next read.
 */
#include "ossl/ossl.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

TEST(Ossl, HandlesAreFreedAndErrorsRead) {
    OsslPtr<BIGNUM> n(BN_new());
    ASSERT_TRUE(n);
    OsslPtr<STACK_OF(X509)> stack(sk_X509_new_null());
    ASSERT_TRUE(stack);
    ASSERT_EQ(sk_X509_push(stack.get(), X509_new()), 1);
    // The header announces five content bytes but none follow.
    const unsigned char junk[] = {0x30, 0x05};
    const unsigned char* p = junk;
    OsslPtr<X509> cert(d2i_X509(nullptr, &p, sizeof junk));
    EXPECT_FALSE(cert);
    EXPECT_FALSE(ossl::LastError().empty());
    EXPECT_EQ(ossl::LastError(), "");
}
