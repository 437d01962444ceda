// What every program does before it reads its command line.
#pragma once

namespace startup {

enum class Program { ElfSign, DebSign, DebVerify, Batch };

// Creates the process-wide loggers (brimor-batch's silent and without the
// system log), prepares the certificate library, waits for entropy and
// registers the timestamp media types, then loads what the program's
// verifier needs. False, with the fatal error written to standard
// error, when the entropy or the media types fail: the program then ends
// with status 2.
[[nodiscard]] bool Run(Program program);

// Unix time in milliseconds.
long long NowMillis();

}  // namespace startup
