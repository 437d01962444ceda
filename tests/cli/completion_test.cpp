// Bash completion of the four programs, typed into an interactive bash that
// runs in a private tmux server: bash-completion finds the completion by the
// program's name, as it does once the package is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/testsupport.h"

namespace {

using testsupport::Lines;
using testsupport::RunResult;
using testsupport::TestDir;

const char* const kTmux = "/usr/bin/tmux";
const char* const kBashCompletion = "/usr/share/bash-completion/bash_completion";
const char* const kPrompt = "ready> ";

std::string directoryOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// An interactive bash in a detached tmux session of a server of its own.
class Terminal {
public:
    Terminal() {
        socket_ = dir_ / "tmux.sock";
        // The completions directory as the package installs it: one file per
        // program name.
        std::filesystem::create_directories(dir_ / "user/completions");
        for (const char* name : {"brimor-elf-sign", "brimor-deb-sign", "brimor-deb-verify", "brimor-batch"})
            std::filesystem::create_symlink(std::string(BRIMOR_SOURCE_DIR) + "/completion/brimor-sign-tools.bash",
                                            dir_ / ("user/completions/" + std::string(name)));
        std::filesystem::create_directories(dir_ / "work");
        env_["PATH"] = directoryOf(BRIMOR_ELF_SIGN) + ":" + directoryOf(BRIMOR_DEB_SIGN) + ":" +
                       directoryOf(BRIMOR_DEB_VERIFY) + ":" + directoryOf(BRIMOR_BATCH) + ":/usr/bin:/bin";
        env_["HOME"] = dir_.path();
        env_["TERM"] = "xterm";
        env_["LANG"] = "C.UTF-8";
        env_["INPUTRC"] = dir_.Write("inputrc", "set bell-style none\n");
        env_["BASH_COMPLETION_USER_DIR"] = dir_ / "user";
        RunResult r = tmux({"new-session", "-d", "-s", "t", "-x", "200", "-y", "50", "-c", dir_ / "work",
                            "/bin/bash --norc --noprofile"});
        started_ = r.status == 0;
        EXPECT_TRUE(started_) << r.err;
        // No key may reach the terminal while bash-completion loads: an
        // interrupt would stop it half way.
        Type(std::string("PS1='") + kPrompt + "'; source " + kBashCompletion + "; clear");
        Key("Enter");
        std::string screen;
        EXPECT_TRUE(WaitFor(std::regex("^ready>\\s*$"), &screen)) << screen;
    }
    ~Terminal() {
        if (started_) tmux({"kill-server"});
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    const TestDir& dir() const { return dir_; }
    std::string work() const { return dir_ / "work"; }

    void Type(const std::string& text) { tmux({"send-keys", "-t", "t", "-l", text}); }
    void Key(const std::string& key) { tmux({"send-keys", "-t", "t", key}); }
    std::string Screen() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }

    // Waits until the screen matches; false after 60 seconds (a loaded
    // machine can take long to load bash-completion).
    bool WaitFor(const std::regex& pattern, std::string* screen = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string s;
        do {
            s = Screen();
            if (std::regex_search(s, pattern)) {
                if (screen != nullptr) *screen = s;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
        if (screen != nullptr) *screen = s;
        return false;
    }

    // An empty command line at the top of a clear screen. The line is
    // emptied with keys (end of line, discard to its start) that readline
    // takes in order after whatever it is still doing, such as finishing a
    // completion; an interrupt instead could land in the middle of it and
    // leave part of the line behind.
    void Reset() {
        Key("C-e");
        Key("C-u");
        Type("clear");
        Key("Enter");
        std::string screen;
        EXPECT_TRUE(WaitFor(std::regex("^ready>\\s*$"), &screen)) << screen;
    }

private:
    RunResult tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {kTmux, "-S", socket_, "-f", "/dev/null"});
        return testsupport::Run(args, env_);
    }

    TestDir dir_;
    std::string socket_;
    testsupport::Environment env_;
    bool started_ = false;
};

// Without its trailing blanks, as tmux shows a line.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string quoted(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

class Completion : public ::testing::Test {
protected:
    Completion() {
        for (const char* name : {"sample-program", "other.deb", "wosign.conf", "signer.crt"})
            std::ofstream(term.work() + "/" + name) << "x";
        std::filesystem::create_directories(term.work() + "/certs");
    }

    // Types `line`, presses Tab once, and expects the command line `want`.
    void expectCompleted(const std::string& line, const std::string& want) {
        SCOPED_TRACE(line);
        term.Type(line);
        term.Key("Tab");
        std::string screen;
        EXPECT_TRUE(term.WaitFor(std::regex(std::string("(^|\\n)") + kPrompt + quoted(want) + " ?\\s*$"), &screen))
            << "wanted: " << want << "\nscreen:\n"
            << screen;
        term.Reset();
    }

    // Types `line`, presses Tab twice, and expects every word of `choices` in
    // the listing that bash prints.
    void expectListed(const std::string& line, const std::vector<std::string>& choices,
                      const std::vector<std::string>& absent = {}) {
        SCOPED_TRACE(line);
        term.Type(line);
        term.Key("Tab");
        term.Key("Tab");
        std::string screen;
        // The listing is printed below the line, and the line again below it,
        // with the choices' common beginning added.
        ASSERT_TRUE(term.WaitFor(std::regex(std::string("\\n") + kPrompt + quoted(trimmed(line)) + "\\S*\\s*$"), &screen))
            << screen;
        std::vector<std::string> words;
        for (const std::string& l : Lines(screen)) {
            if (l.rfind("ready>", 0) == 0) continue;
            std::istringstream in(l);
            for (std::string w; in >> w;) words.push_back(w);
        }
        for (const std::string& c : choices)
            EXPECT_NE(std::find(words.begin(), words.end(), c), words.end()) << c << "\n" << screen;
        for (const std::string& c : absent)
            EXPECT_EQ(std::find(words.begin(), words.end(), c), words.end()) << c << "\n" << screen;
        term.Reset();
    }

    Terminal term;
};

TEST_F(Completion, ElfSignOptions) {
    expectListed("brimor-elf-sign -",
                 {"-c", "-d", "-f", "-force", "-h", "-k", "-logLevel", "-no-timestamp", "-timeout", "-wosign-conf"},
                 {"hash", "--force"});
    expectListed("brimor-elf-sign --", {"--force", "--no-timestamp", "--wosign-conf", "--timeout", "--logLevel"});
    expectCompleted("brimor-elf-sign -no-t", "brimor-elf-sign -no-timestamp");
    expectListed("brimor-elf-sign -logLevel ", {"0", "1", "2", "3", "4", "5", "6"});
}

TEST_F(Completion, ElfSignSubcommands) {
    expectCompleted("brimor-elf-sign ha", "brimor-elf-sign hash");
    expectCompleted("brimor-elf-sign at", "brimor-elf-sign attach-sign");
    expectListed("brimor-elf-sign ", {"hash", "sign", "attach-sign"});
    expectListed("brimor-elf-sign hash -", {"-e", "-H", "-s", "-C", "--elf-file", "--outhash", "--extract-sign",
                                            "--outchunkhash"});
    expectListed("brimor-elf-sign sign --", {"--hash-file", "--chunkhash-file", "--sign-file", "--cert-file",
                                             "--key-file", "--wosign-conf", "--no-timestamp", "--force", "--timeout"});
    expectCompleted("brimor-elf-sign attach-sign --el", "brimor-elf-sign attach-sign --elf-file");
}

TEST_F(Completion, FileArguments) {
    expectCompleted("brimor-elf-sign -f sam", "brimor-elf-sign -f sample-program");
    expectCompleted("brimor-elf-sign -c sig", "brimor-elf-sign -c signer.crt");
    expectCompleted("brimor-elf-sign -wosign-conf=wos", "brimor-elf-sign -wosign-conf=wosign.conf");
    expectCompleted("brimor-elf-sign --wosign-conf wos", "brimor-elf-sign --wosign-conf wosign.conf");
    expectCompleted("brimor-elf-sign hash -e sam", "brimor-elf-sign hash -e sample-program");
    expectCompleted("brimor-elf-sign sign --cert-file=sig", "brimor-elf-sign sign --cert-file=signer.crt");
    expectCompleted("brimor-elf-sign attach-sign -e sam", "brimor-elf-sign attach-sign -e sample-program");
    expectCompleted("brimor-elf-sign -f cer", "brimor-elf-sign -f certs/");
}

TEST_F(Completion, PackageSigner) {
    expectListed("brimor-deb-sign -", {"-c", "-f", "-force", "-h", "-k", "-logLevel", "-no-timestamp", "-timeout",
                                       "-wosign-conf"},
                 {"-d", "-t"});
    // -f offers packages (and directories), not other files.
    expectCompleted("brimor-deb-sign -f o", "brimor-deb-sign -f other.deb");
    expectListed("brimor-deb-sign -f ", {"other.deb", "certs/"}, {"sample-program", "wosign.conf"});
    expectCompleted("brimor-deb-sign -f other.deb -c sig", "brimor-deb-sign -f other.deb -c signer.crt");
    // The store-side form: files from the third argument on, then its options.
    expectCompleted("brimor-deb-sign aa bb wos", "brimor-deb-sign aa bb wosign.conf");
    expectCompleted("brimor-deb-sign aa bb sign signer.crt --no-t", "brimor-deb-sign aa bb sign signer.crt --no-timestamp");
}

TEST_F(Completion, PackageVerifier) {
    expectListed("brimor-deb-verify -", {"-d", "-f", "-h", "-logLevel", "-t"}, {"-c", "-k"});
    expectListed("brimor-deb-verify -t ", {"0", "1", "2", "3", "4"}, {"5"});
    expectCompleted("brimor-deb-verify ot", "brimor-deb-verify other.deb");
    expectCompleted("brimor-deb-verify -f ot", "brimor-deb-verify -f other.deb");
    expectListed("brimor-deb-verify other.deb -", {"-d", "-t"});
}

TEST_F(Completion, BatchCommands) {
    expectListed("brimor-batch ", {"sign", "verify", "sign-digests", "doctor", "apt-hook"}, {"sample-program"});
    expectListed("brimor-batch apt-hook --", {"--jobs", "--help"}, {"--cert", "--timeout"});
    expectCompleted("brimor-batch sign-", "brimor-batch sign-digests");
    expectCompleted("brimor-batch v", "brimor-batch verify");
    expectCompleted("brimor-batch d", "brimor-batch doctor");
    expectListed("brimor-batch doctor --", {"--timeout", "--help"}, {"--jobs", "--cert"});
    expectListed("brimor-batch --", {"--help", "--version"}, {"--cert"});
}

TEST_F(Completion, BatchOptions) {
    expectListed("brimor-batch sign -",
                 {"--cert", "--key", "--wosign-conf", "--no-timestamp", "--timeout", "--force", "--skip-signed",
                  "--no-cover-image", "--dry-run", "--exclude", "--jobs", "-j", "--report", "--quiet", "--no-progress",
                  "--syslog", "--help"},
                 {"--type", "-t", "--require-signed", "--require-image"});
    expectListed("brimor-batch verify -",
                 {"--type", "-t", "--require-signed", "--require-image", "--dry-run", "--exclude", "--jobs", "-j",
                  "--report", "--quiet", "--no-progress", "--syslog", "--help"},
                 {"--cert", "--key", "--force", "--no-timestamp", "--skip-signed", "--no-cover-image"});
    expectListed("brimor-batch sign-digests --",
                 {"--cert", "--key", "--wosign-conf", "--no-timestamp", "--timeout", "--force", "--skip-signed",
                  "--no-cover-image", "--dry-run", "--exclude", "--jobs", "--report", "--quiet", "--no-progress",
                  "--syslog", "--help"},
                 {"--type", "--require-signed", "--require-image"});
    expectCompleted("brimor-batch sign --no-t", "brimor-batch sign --no-timestamp");
    expectListed("brimor-batch verify -t ", {"1", "2", "3"}, {"0", "4"});
    expectListed("brimor-batch verify --type=", {"1", "2", "3"}, {"0", "4"});
}

TEST_F(Completion, BatchFileArguments) {
    std::filesystem::create_directories(term.work() + "/digests");
    expectCompleted("brimor-batch sign --cert sig", "brimor-batch sign --cert signer.crt");
    expectCompleted("brimor-batch sign --cert=sig", "brimor-batch sign --cert=signer.crt");
    expectCompleted("brimor-batch sign-digests --wosign-conf wos", "brimor-batch sign-digests --wosign-conf wosign.conf");
    expectCompleted("brimor-batch sign --key=sam", "brimor-batch sign --key=sample-program");
    expectCompleted("brimor-batch verify --report ot", "brimor-batch verify --report other.deb");
    // Paths: files and directories; after "--", even names that begin with
    // a dash, since the program reads no options there. Options come
    // anywhere else: after a path, and before the command.
    expectListed("brimor-batch sign --cert signer.crt ", {"sample-program", "other.deb", "certs/", "digests/"});
    expectCompleted("brimor-batch verify ot", "brimor-batch verify other.deb");
    std::ofstream(term.work() + "/-odd") << "x";
    expectCompleted("brimor-batch verify -- -o", "brimor-batch verify -- -odd");
    expectCompleted("brimor-batch verify -t 2 other.deb --require-s",
                    "brimor-batch verify -t 2 other.deb --require-signed");
    expectCompleted("brimor-batch verify -t 2 --j", "brimor-batch verify -t 2 --jobs");
    expectCompleted("brimor-batch --jobs 2 --report=other.deb v", "brimor-batch --jobs 2 --report=other.deb verify");
    expectCompleted("brimor-batch --quiet sign --sk", "brimor-batch --quiet sign --skip-signed");
    // sign-digests takes a directory.
    expectListed("brimor-batch sign-digests ", {"certs/", "digests/"}, {"sample-program", "signer.crt"});
    expectCompleted("brimor-batch sign-digests --cert signer.crt di", "brimor-batch sign-digests --cert signer.crt digests/");
}

}  // namespace
