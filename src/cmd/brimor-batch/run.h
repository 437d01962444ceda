// Running one command over many files: the files are found by a producer
// and worked on by a pool of threads, each file's outcome goes to the report
// as soon as it is known, and the progress is shown on a terminal. SIGINT,
// SIGTERM and SIGHUP stop a run cleanly: no new file is started, the files
// in progress are finished, and the report so far is written and closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <semaphore>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/budget.h"
#include "cmd/brimor-batch/walk.h"
#include "log/log.h"
#include "pkcs7/build.h"

namespace batch {

// What became of one file.
struct FileResult {
    // One of the command's outcome names.
    std::string outcome;
    bool failed = false;
    // The report object (path, kind, outcome, reason, ...).
    nlohmann::ordered_json object;
};

// Holds the processor slots of the pool: a worker holds one while it works,
// and gives it up while it waits for the timestamp authority, taking one of
// the bounded exchange slots instead, and while it waits for the disk to
// take what it wrote (DiskWaits). A worker at work also holds a place in
// the process's work budget (base/budget.h), which the digests of its file
// share: they take helpers only from the places no worker holds.
class Slots : public pkcs7::TimestampGate {
public:
    // `away` hears of every worker that starts (+1) and stops (-1) waiting
    // for the authority.
    Slots(unsigned jobs, unsigned exchanges, std::function<void(int)> away = nullptr);
    void Enter() override;
    void Leave() override;
    void Begin();
    void End();
    // The gate of the waits for the disk: the slot is given up as for the
    // authority, but no exchange slot is taken (the number of workers is
    // bounded anyway), so that a file waiting for the disk never waits for
    // the authority's answers to other files.
    pkcs7::TimestampGate& DiskWaits() { return disk_; }

    // A worker's turn at work: its slot, from the moment it has what it
    // waits for (the file's lock) until its file is done. No worker waits
    // for a lock holding a slot.
    class Turn {
    public:
        explicit Turn(Slots& slots) : slots_(slots) { slots_.Begin(); }
        ~Turn() { slots_.End(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        Slots& slots_;
    };

private:
    class Disk : public pkcs7::TimestampGate {
    public:
        explicit Disk(Slots& slots) : slots_(slots) {}
        void Enter() override;
        void Leave() override;

    private:
        Slots& slots_;
    };

    std::counting_semaphore<> work_;
    std::counting_semaphore<> exchanges_;
    Disk disk_{*this};
    base::WorkBudget& budget_;
    std::function<void(int)> away_;
};

struct RunOptions {
    std::string command;                    // "sign", "verify", "sign-digests"
    std::vector<std::string> outcomeNames;  // in the order the summary gives them
    unsigned jobs = 1;
    // Timestamp exchanges in flight at once at most; 0 when there are none.
    // A worker is started for each only while one is in flight.
    unsigned exchanges = 0;
    std::string reportPath;  // empty: no report; "-": standard output
};

// Calls its argument for every file to work on. The argument throws when
// the run is stopped, to end the walk there: a producer lets it through,
// releasing what it holds on the way (descriptors as base::UniqueFd).
using Producer = std::function<void(const std::function<void(Found&&)>&)>;
// Works on one file, holding a Slots::Turn while it works (taken after any
// wait for the file's lock); `slots` is also the gate to hand to the
// signing.
using Worker = std::function<FileResult(const Found&, Slots& slots)>;

struct Summary {
    std::map<std::string, uint64_t> counts;
    uint64_t files = 0;
    uint64_t failed = 0;
    bool reportFailed = false;
    // The signal that stopped the run; 0 when it ran to its end.
    int stopSignal = 0;
};

// How the run talks to its user, from the command line (--quiet,
// --no-progress, --syslog). Set by main before the run, and the same for
// every run of the process.
struct Console {
    // No summary line.
    bool quiet = false;
    // A progress line on standard error when it is a terminal.
    bool progress = true;
    // Where the failures and the summary are logged too; null: nowhere.
    logging::Logger* systemLog = nullptr;
};
void SetConsole(const Console& console);

// Holds back SIGINT, SIGTERM and SIGHUP (those the program was not started
// ignoring) in the calling thread, and so in every thread started after it:
// called by main before any thread starts, so that they are waited for in
// one thread of their own.
void HoldStopSignals();

// Starts that thread. The first stop signal during a run stops the run;
// one outside a run, or a second one, ends the program at once, as if
// nothing held it back.
void WatchStopSignals();

// Runs `work` on every file `produce` gives. A file with other names (hard
// links) is worked on once, under the first name found; every other name
// is reported with its outcome as a hard link of it ("link_of"). Failed
// files are named on
// standard error with their reason, control characters shown as \xNN; the
// summary line goes to standard output (standard error when the report
// does) and, with the report, into it. Each file object of the report has
// every field of its kind, in one order; a path that is not UTF-8 is given
// with U+FFFD in place of what is not, and its bytes in Base64 beside it.
// A run that finds no file says so on standard error. A stop signal ends
// the walk: the files found and not started are dropped, unreported, and
// the summary says "interrupted".
Summary Run(const RunOptions& options, const Producer& produce, const Worker& work);

// The program's exit status once its command returned `status`: 128 plus
// the number of the signal that stopped the run, 1 when the run found no
// file at all, else `status`.
int ProgramStatus(int status);

// The report object of a file that is not worked on.
FileResult Skipped(const Found& found, const std::string& kind, const std::string& reason);

// A time as "YYYY-MM-DDThh:mm:ssZ".
std::string Rfc3339(int64_t seconds);

}  // namespace batch
