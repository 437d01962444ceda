/*
 * Turns the numeric status and failure codes of a timestamp response into text and decides which
 * statuses count as failures. PKIStatusInfo::Error builds the whole message, asking IsError
 * whether the failure text belongs in it.
 */
#include "time3161/status.h"

#include "base/quote.h"

namespace time3161 {

bool PKIStatus::IsError() const {
    // The accepted codes are listed and the rest are errors, so a value outside the known range,
    // such as 6 or -1, is an error too.
    return !(value == kStatusGranted || value == kStatusGrantedWithMods || value == kStatusWaiting);
}

std::string PKIStatus::Error() const {
    switch (value) {
        case 0: return "A TimeStampToken exists";
        case 1: return "A TimestampToken is modified";
        case 2: return "Invalid or rejected request";
        case 3: return "Request processing";
        case 4: return "Revoke immediately";
        case 5: return "The revocation was withdrawn";
        default: return "Invalid PKI Status";
    }
}

std::string PKIFailedStatus::Error() const {
    switch (value) {
        case 0: return "Unrecognized or unsupported Algorithm Identifier";
        case 2: return "Transaction not permitted or supported";
        case 5: return "The data submitted has the wrong format";
        case 14: return "The TSA's time source is not available";
        case 15: return "The requested TSA policy is not supported by the TSA";
        case 16: return "The requested extension is not supported by the TSA";
        case 17: return "The additional information requested could not be understood or is not available";
        case 25: return "The request cannot be handled due to system failure";
        default: return "Invalid PKIFailureInfo";
    }
}

std::string PKIStatusInfo::Error() const {
    std::string text = Status.Error();
    // Status 2 with failure code 5 gives "Invalid or rejected request: The data submitted has the
    // wrong format"; with status 0 the failure code is left out.
    if (Status.IsError()) text += ": " + FailInfo.Error();
    // The authority's own words, shown safely: it speaks plain HTTP.
    if (!StatusString.empty()) text += ": " + base::DisplayText(StatusString);
    return text;
}

}  // namespace time3161
