// What every program does before it reads its command line.
#pragma once

namespace startup {

enum class Program { ElfSign, DebSign, DebVerify };

// Creates the process-wide loggers, prepares the certificate library, waits
// for entropy and registers the timestamp media types (a failure ends the
// process with status 2), then loads what the program's verifier needs.
void Run(Program program);

// Unix time in milliseconds.
long long NowMillis();

}  // namespace startup
