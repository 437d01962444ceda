// Status and failure texts of timestamp responses.
#include <gtest/gtest.h>

#include "time3161/status.h"

namespace {

using time3161::PKIFailedStatus;
using time3161::PKIStatus;
using time3161::PKIStatusInfo;

// Maps the numeric status and failure codes of a response to texts and decides which statuses
// count as errors. A status info joins status text, failure text and the authority's own words
// with ": ". Codes without a text of their own get a fixed "Invalid" text, and an unknown status
// counts as an error. Statuses 0, 1 and 3 are not errors, which also decides whether the failure
// text appears at all.
TEST(Status, TextsAndErrorFlag) {
    struct Case {
        int64_t code;
        const char* text;
        bool isError;
    } cases[] = {
        {0, "A TimeStampToken exists", false},      {1, "A TimestampToken is modified", false},
        {2, "Invalid or rejected request", true},   {3, "Request processing", false},
        {4, "Revoke immediately", true},            {5, "The revocation was withdrawn", true},
        {6, "Invalid PKI Status", true},            {-1, "Invalid PKI Status", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Negative and too large codes go through the same call, so the lookup may not use the
        // code as an unchecked index.
        EXPECT_EQ(PKIStatus{c.code}.Error(), c.text);
        EXPECT_EQ(PKIStatus{c.code}.IsError(), c.isError);
    }
}

// The known failure codes have gaps. Code 1 lies in a gap and 26 just past the last one, and both
// get the same fallback text.
TEST(Status, FailureTexts) {
    struct Case {
        int64_t code;
        const char* text;
    } cases[] = {
        {0, "Unrecognized or unsupported Algorithm Identifier"},
        {1, "Invalid PKIFailureInfo"},
        {2, "Transaction not permitted or supported"},
        {5, "The data submitted has the wrong format"},
        {14, "The TSA's time source is not available"},
        {15, "The requested TSA policy is not supported by the TSA"},
        {16, "The requested extension is not supported by the TSA"},
        {17, "The additional information requested could not be understood or is not available"},
        {25, "The request cannot be handled due to system failure"},
        {26, "Invalid PKIFailureInfo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(PKIFailedStatus{c.code}.Error(), c.text);
    }
}

// The failure text is added just for error statuses: status 0 with failure 5 yields the status
// text alone. An empty free text adds no separator. Failure 0 is a real code, so status 2 with
// failure 0 still names the algorithm problem.
TEST(Status, StatusInfoText) {
    struct Case {
        PKIStatusInfo info;
        const char* text;
    } cases[] = {
        {{{2}, "", {0}}, "Invalid or rejected request: Unrecognized or unsupported Algorithm Identifier"},
        {{{2}, "bad request", {5}},
         "Invalid or rejected request: The data submitted has the wrong format: bad request"},
        {{{0}, "", {5}}, "A TimeStampToken exists"},
        {{{3}, "later", {0}}, "Request processing: later"},
        {{{4}, "", {25}}, "Revoke immediately: The request cannot be handled due to system failure"},
        {{{9}, "x", {3}}, "Invalid PKI Status: Invalid PKIFailureInfo: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.info.Error(), c.text);
        // AsError carries the same text even for status 0, so its message does not tell success
        // from failure. That takes IsError.
        EXPECT_EQ(c.info.AsError().message(), c.text);
    }
}

}  // namespace
