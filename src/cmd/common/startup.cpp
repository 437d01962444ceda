#include "cmd/common/startup.h"

#include <chrono>

#include "cert/cert.h"
#include "log/log.h"
#include "time3161/entropy.h"

namespace startup {

void Run(Program program) {
    (void)program;
    logging::Init();
    cert::Init();
    cert::LoadTrustList();
    time3161::Startup();
}

long long NowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace startup
