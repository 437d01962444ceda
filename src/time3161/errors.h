// The error values of the timestamp package. Callers compare them with the
// error they receive (by text).
#pragma once

#include "base/result.h"

namespace time3161 {

inline const base::Error ErrTrailingData{"timesign: Got unrecognized data and end of DER"};
inline const base::Error ErrNoTSTInfo{"timesign: response: Response does not contain TSTInfo"};
inline const base::Error ErrSingleSignerInfo{
    "timesign: response: package only supports responses with a single SignerInfo"};
inline const base::Error ErrSignerInfoSid{"timesign: response: Unable to parse SignerInfo.sid"};
inline const base::Error ErrNoCertificates{"timesign: response: No certificates provided"};
inline const base::Error ErrKeyUsage{"timesign: response: certificate: Invalid KeyUsage field"};
inline const base::Error ErrExtKeyUsage{"timesign: response: certificate: Invalid ExtKeyUsage field"};
inline const base::Error ErrUnknownCryptosystem{
    "timesign cryptoid: Unable to find cryptosystem with that identifier"};
// The word is spelled this way in the system's message.
inline const base::Error ErrVerification{"timesign: response: Verfication error"};
inline const base::Error ErrInvalidOid{"timesign: response: Invalid OID"};
inline const base::Error ErrInvalidDigest{"timesign: Invalid Message Digest."};

}  // namespace time3161
