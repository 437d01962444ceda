// The timestamp package: RFC 3161 requests, the exchange with an authority,
// and the checks of the tokens it returns.
#pragma once

#include "time3161/cryptohashoid.h"
#include "time3161/entropy.h"
#include "time3161/errors.h"
#include "time3161/status.h"
#include "time3161/timestamp.h"
#include "time3161/tsclient.h"
