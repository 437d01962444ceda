// The three commands of brimor-batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace batch {

struct CommandLine {
    std::string command;
    std::string cert;
    std::string key;
    std::string wosignConf;
    bool noTimestamp = false;
    int64_t timeout = 0;
    bool force = false;
    int type = 0;
    unsigned jobs = 1;
    std::string report;
    bool requireSigned = false;
    bool skipSigned = false;
    bool dryRun = false;
    std::vector<std::string> exclude;
    std::vector<std::string> paths;
};

// Each returns the exit status: 0 when every file went well or was skipped,
// 1 otherwise.
int Sign(const CommandLine& line);
int Verify(const CommandLine& line);
int SignDigests(const CommandLine& line);

}  // namespace batch
