// What signing leaves behind when something goes wrong on the way: a file
// that cannot be written, writes that hit the file-size limit part-way, the
// program killed at each step of putting the new file in place, and a
// timestamp authority that is down, slow or answers garbage. Afterwards the
// signed file is exactly the original or the complete signed file, never a
// mix, and the tools' private temporary directories are gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "deb_cli_support.h"
#include "fixtures/elfbuild/elfbuild.h"

namespace {

using debcli::withoutSites;
using testsupport::Lines;
using testsupport::RunResult;

// SetId: the section form on a set-user-ID file, which is signed in a new
// file put in its place rather than in place.
enum class Form { Section, SetId, Appended, Package };

const char* formName(Form form) {
    switch (form) {
        case Form::Section: return "section form";
        case Form::SetId: return "section form, set-user-ID file";
        case Form::Appended: return "appended form";
        case Form::Package: return "package";
    }
    return "";
}

// What a run may leave the file as.
enum class Left { Original, Signed };

std::string bytesOf(const std::string& path) {
    auto bytes = elfbuild::ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

class FaultInjection : public debcli::DebCli {
protected:
    FaultInjection() {
        std::tie(cert, key) = writeSigner(pki::Pki::Get().Signer(pki::Algorithm::kRsa, 2), "store");
        // The leak checker cannot run under strace, which some runs here
        // end under.
        const std::string asan = env.env.count("ASAN_OPTIONS") ? env.env["ASAN_OPTIONS"] + ":" : "";
        env.env["ASAN_OPTIONS"] = asan + "detect_leaks=0";
    }

    // A fresh file of the form, alone in a directory of its own, so that
    // anything a run leaves beside it shows.
    std::string subject(Form form) {
        const std::string dir = env.dir / ("subject-" + std::to_string(++made_));
        std::filesystem::create_directory(dir);
        switch (form) {
            case Form::Section:
            case Form::SetId: {
                if (program_.empty()) program_ = buildProgram("hello", elfbuild::HelloSource("fault"));
                std::filesystem::copy_file(program_, dir + "/prog");
                if (form == Form::SetId) ::chmod((dir + "/prog").c_str(), 04755);
                return dir + "/prog";
            }
            case Form::Appended:
                elfbuild::WriteBytes(dir + "/bundle.elf", elfbuild::AppendedFormFile(true));
                return dir + "/bundle.elf";
            case Form::Package: {
                if (package_.empty()) package_ = build("pkg");
                std::filesystem::copy_file(package_, dir + "/pkg.deb");
                return dir + "/pkg.deb";
            }
        }
        return "";
    }

    std::string buildProgram(const std::string& name, const std::string& source) {
        elfbuild::Recipe recipe{name, "gcc", {"-O1"}, true, false};
        return elfbuild::Build(recipe, source, env.dir.path(), name);
    }

    std::vector<std::string> signCommand(Form form, const std::string& path) const {
        return {form == Form::Package ? BRIMOR_DEB_SIGN : BRIMOR_ELF_SIGN, "-f", path, "-c", cert, "-k", key,
                "-no-timestamp"};
    }

    // Signs `path`, the command run under `wrapper` (a program and its
    // arguments that runs the rest of the command line).
    RunResult sign(Form form, const std::string& path, std::vector<std::string> wrapper = {}) {
        auto command = signCommand(form, path);
        wrapper.insert(wrapper.end(), command.begin(), command.end());
        return env.Run(wrapper, env.dir.path());
    }

    // strace as a wrapper that kills the program on entering the nth such
    // system call.
    static std::vector<std::string> killedAt(const std::string& call, int nth) {
        return {"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(nth), "--"};
    }

    bool verifies(Form form, const std::string& path) {
        RunResult r = env.Run({form == Form::Package ? BRIMOR_DEB_VERIFY : BRIMOR_ELF_SIGN, "-f", path},
                              env.dir.path());
        return r.status == 0;
    }

    // The size of the file once signed, from a signed copy.
    uint64_t signedSize(Form form, const std::string& path) {
        const std::string copy = env.dir / ("copy-" + std::to_string(++made_));
        std::filesystem::create_directory(copy);
        const std::string target = copy + "/" + std::filesystem::path(path).filename().string();
        std::filesystem::copy_file(path, target);
        RunResult r = sign(form, target);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return std::filesystem::file_size(target);
    }

    // The file is the original or the complete signed file, as expected.
    void expectLeft(Form form, const std::string& path, const std::string& original, Left left) {
        if (left == Left::Original) {
            EXPECT_EQ(bytesOf(path), original) << "the file is not the original";
        } else {
            EXPECT_NE(bytesOf(path), original);
            EXPECT_TRUE(verifies(form, path)) << "the file is not completely signed";
        }
    }

    // Entries beside the file, other than the file itself.
    size_t besides(const std::string& path) {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
            if (e.path() != path) n++;
        return n;
    }

    size_t temporaries() {
        size_t n = 0;
        for (const char* prefix : {"signELF_", "signP7_", "arDeb_", "replace_"}) n += debcli::entries(env.dir.path(), prefix);
        return n;
    }

    std::string cert, key;
    int made_ = 0;
    std::string program_, package_;  // built once per test, in its own directory
};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The last console line of a run, call sites removed.
std::string lastLine(const RunResult& r) {
    auto lines = Lines(withoutSites(r.out));
    return lines.empty() ? "" : lines.back();
}

TEST_F(FaultInjection, RunningExecutableIsNotReplaced) {
    const std::string built = buildProgram("busy", "#include <unistd.h>\nint main(void) { sleep(30); return 0; }\n");
    const std::string dir = env.dir / "busy-dir";
    std::filesystem::create_directory(dir);
    const std::string prog = dir + "/busy";
    std::filesystem::copy_file(built, prog);
    const std::string original = bytesOf(prog);
    // The child's end of the pipe closes on exec: end of file on the parent's
    // end says the program is running (or the exec failed: it then writes).
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        ::close(ready[0]);
        execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
        const char failed = 1;
        (void)!::write(ready[1], &failed, 1);
        _exit(127);
    }
    ::close(ready[1]);
    char failed = 0;
    ssize_t n;
    do n = ::read(ready[0], &failed, 1); while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    ASSERT_EQ(n, 0) << "the program did not start";
    RunResult r = sign(Form::Section, prog);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastLine(r), "<warning> @ open " + prog + ": text file busy");
    EXPECT_EQ(bytesOf(prog), original);
    EXPECT_EQ(besides(prog), 0u);
    EXPECT_EQ(temporaries(), 0u);
}

TEST_F(FaultInjection, ImmutableFilesAreLeftAlone) {
    const std::vector<std::tuple<Form, std::string>> cases = {
        {Form::Section, "open %: operation not permitted"},
        {Form::Appended, "insert sign file error V2"},
        {Form::Package, "insert sign file to deb error"},
    };
    for (const auto& [form, message] : cases) {
        SCOPED_TRACE(formName(form));
        const std::string path = subject(form);
        const std::string original = bytesOf(path);
        std::string ignored;
        auto locked = base::RunProgram({"chattr", "+i", path}, true, &ignored);
        if (!locked || *locked != 0) GTEST_SKIP() << "this file system cannot make files immutable: " << ignored;
        RunResult r = sign(form, path);
        (void)base::RunProgram({"chattr", "-i", path}, true, &ignored);
        EXPECT_EQ(r.status, 1) << r.out;
        std::string expected = message;
        if (auto at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, path);
        EXPECT_EQ(lastLine(r), "<warning> @ " + expected);
        expectLeft(form, path, original, Left::Original);
        EXPECT_EQ(besides(path), 0u);
        EXPECT_EQ(temporaries(), 0u);
    }
}

// The file-size limit stops the writes at points before, inside and at the
// end of the new file: the file stays the original until the limit lets the
// whole signed file be written.
TEST_F(FaultInjection, WritesFailingPartWay) {
    for (Form form : {Form::Section, Form::Appended, Form::Package}) {
        SCOPED_TRACE(formName(form));
        const std::string probe = subject(form);
        const uint64_t before = std::filesystem::file_size(probe);
        const uint64_t after = signedSize(form, probe);
        ASSERT_GT(after, before);
        for (uint64_t limit : {before / 2, before - 1, before + (after - before) / 2, after - 1, after}) {
            SCOPED_TRACE("file-size limit " + std::to_string(limit) + " (file " + std::to_string(before) +
                         ", signed " + std::to_string(after) + ")");
            const std::string path = subject(form);
            const std::string original = bytesOf(path);
            RunResult r = sign(form, path, {"/usr/bin/prlimit", "--fsize=" + std::to_string(limit), "--"});
            const bool fits = limit >= after;
            EXPECT_EQ(r.status, fits ? 0 : 1) << r.out << r.err;
            expectLeft(form, path, original, fits ? Left::Signed : Left::Original);
            EXPECT_EQ(besides(path), 0u);
            EXPECT_EQ(temporaries(), 0u);
        }
    }
}

// A file with a second hard link is rewritten in place, so that both names
// see the signed file; a write that fails part-way puts the old contents
// back. Without a limit the section goes into the file itself; with one,
// the room signing in place takes past the end is refused, and the file is
// rewritten from a copy.
TEST_F(FaultInjection, HardLinkedFileIsRewrittenInPlace) {
    const std::string probe = subject(Form::Section);
    const uint64_t before = std::filesystem::file_size(probe);
    const uint64_t after = signedSize(Form::Section, probe);
    for (uint64_t limit : {before + (after - before) / 2, after, uint64_t{0}}) {
        SCOPED_TRACE("file-size limit " + std::to_string(limit));
        const std::string path = subject(Form::Section);
        const std::string link = env.dir / ("link-" + std::to_string(made_));
        ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
        struct stat was {};
        ASSERT_EQ(::stat(path.c_str(), &was), 0);
        const std::string original = bytesOf(path);
        std::vector<std::string> wrapper;
        if (limit != 0) wrapper = {"/usr/bin/prlimit", "--fsize=" + std::to_string(limit), "--"};
        RunResult r = sign(Form::Section, path, wrapper);
        const bool fits = limit == 0 || limit >= after;
        EXPECT_EQ(r.status, fits ? 0 : 1) << r.out;
        expectLeft(Form::Section, path, original, fits ? Left::Signed : Left::Original);
        struct stat now {};
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino);
        EXPECT_EQ(now.st_nlink, 2u);
        EXPECT_EQ(bytesOf(link), bytesOf(path));
        EXPECT_EQ(temporaries(), 0u);
        ::unlink(link.c_str());
    }
}

// The program killed at each step of making the new file and putting it in
// place (strace stops it with SIGKILL on entering the system call).
TEST_F(FaultInjection, KilledWhileSigning) {
    struct Point {
        Form form;
        std::string call;  // the system call, and which one of them
        int nth;
        Left left;
        size_t besides;  // what stays beside the file
        bool temporaries;
    };
    const std::vector<Point> points = {
        {Form::SetId, "pwrite64", 1, Left::Original, 0, false},         // writing the new file
        {Form::SetId, "copy_file_range", 1, Left::Original, 0, false},  // copying the sections
        {Form::SetId, "fdatasync", 1, Left::Original, 0, false},        // new file complete
        {Form::SetId, "linkat", 1, Left::Original, 0, false},           // about to name it
        {Form::SetId, "renameat", 1, Left::Original, 1, false},         // named, not yet in place
        {Form::SetId, "fsync", 1, Left::Signed, 0, false},              // in place
        {Form::Appended, "copy_file_range", 1, Left::Original, 0, false},
        {Form::Appended, "pwrite64", 1, Left::Original, 0, false},
        {Form::Appended, "renameat", 1, Left::Original, 1, false},
        {Form::Appended, "fsync", 1, Left::Signed, 0, false},
        {Form::Package, "copy_file_range", 1, Left::Original, 0, false},  // copying the members
        {Form::Package, "pwrite64", 1, Left::Original, 0, false},         // writing the members digested
        {Form::Package, "fdatasync", 1, Left::Original, 0, false},        // new file complete
        {Form::Package, "linkat", 1, Left::Original, 0, false},           // about to name it
        {Form::Package, "renameat", 1, Left::Original, 1, false},         // named, not yet in place
        {Form::Package, "fsync", 1, Left::Signed, 0, false},              // in place
    };
    for (const auto& p : points) {
        SCOPED_TRACE(std::string(formName(p.form)) + ", killed at " + p.call + " #" + std::to_string(p.nth));
        const std::string path = subject(p.form);
        const std::string original = bytesOf(path);
        RunResult r = sign(p.form, path, killedAt(p.call, p.nth));
        EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
        expectLeft(p.form, path, original, p.left);
        EXPECT_EQ(besides(path), p.besides);
        if (!p.temporaries) {
            EXPECT_EQ(temporaries(), 0u);
        }
        std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    }
}

// Signed in place, the program killed at every write, flush and cut of the
// file: it is then the original followed by bytes the signing left past its
// end, which the next signing drops (it gives exactly the file a signing of
// the original gives), or a complete signed file. Nothing is ever left
// beside it.
TEST_F(FaultInjection, KilledWhileSigningInPlace) {
    const std::string probe = subject(Form::Section);
    const std::string pristine = bytesOf(probe);
    ASSERT_EQ(sign(Form::Section, probe).status, 0);
    const std::string cleanlySigned = bytesOf(probe);
    std::map<Left, int> seen;
    for (const std::string call : {"pwrite64", "copy_file_range", "fdatasync", "ftruncate"}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE("killed at " + call + " #" + std::to_string(nth));
            ASSERT_LT(nth, 50) << "the signing never ends";
            const std::string path = subject(Form::Section);
            struct stat was {};
            ASSERT_EQ(::stat(path.c_str(), &was), 0);
            RunResult r = sign(Form::Section, path, killedAt(call, nth));
            if (r.status == 0) {
                // Fewer such calls than nth: the signing went through.
                EXPECT_EQ(bytesOf(path), cleanlySigned);
                break;
            }
            ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
            struct stat now {};
            ASSERT_EQ(::stat(path.c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, was.st_ino);
            EXPECT_EQ(besides(path), 0u);
            EXPECT_EQ(temporaries(), 0u);
            const std::string left = bytesOf(path);
            if (left.compare(0, pristine.size(), pristine) == 0) {
                ++seen[Left::Original];
                // The original, and the next signing drops what follows it.
                RunResult again = sign(Form::Section, path);
                EXPECT_EQ(again.status, 0) << again.out;
                EXPECT_EQ(bytesOf(path), cleanlySigned);
            } else {
                ++seen[Left::Signed];
                EXPECT_TRUE(verifies(Form::Section, path)) << "neither the original nor a signed file";
                // Signed again by another signer, it holds both signatures
                // and nothing of the stopped signing.
                const auto [cert2, key2] = writeSigner(pki::Pki::Get().Signer(pki::Algorithm::kRsa, 3), "second");
                RunResult again = env.Run({BRIMOR_ELF_SIGN, "-f", path, "-c", cert2, "-k", key2, "-no-timestamp"},
                                          env.dir.path());
                EXPECT_EQ(again.status, 0) << again.out;
                EXPECT_TRUE(verifies(Form::Section, path));
                EXPECT_LT(bytesOf(path).size(), cleanlySigned.size() + 16384);
            }
            std::filesystem::remove_all(std::filesystem::path(path).parent_path());
        }
    }
    // Both outcomes happen: the update has a point of no return.
    EXPECT_GT(seen[Left::Original], 0);
    EXPECT_GT(seen[Left::Signed], 0);
}

// Signed in place, each write, flush and cut of the file failing in turn (a
// full disk): the signing then succeeds (in a new file when the failure came
// before the header named the new part) with exactly the file a signing
// gives, or fails and leaves the original, or a complete signed file when
// the failure came after that point. Nothing is left beside it.
TEST_F(FaultInjection, WritesFailingWhileSigningInPlace) {
    const std::string probe = subject(Form::Section);
    const std::string pristine = bytesOf(probe);
    const std::string trace = env.dir / "calls";
    RunResult traced = sign(Form::Section, probe, {"/usr/bin/strace", "-o", trace, "--"});
    ASSERT_EQ(traced.status, 0) << traced.out;
    const std::string cleanlySigned = bytesOf(probe);
    const std::string calls = bytesOf(trace);
    std::map<std::string, int> outcomes;
    for (const std::string call : {"pwrite64", "copy_file_range", "fdatasync", "ftruncate"}) {
        const int count = static_cast<int>(occurrences(calls, "\n" + call + "("));
        ASSERT_GT(count, 0) << call;
        for (int nth = 1; nth <= count; ++nth) {
            SCOPED_TRACE("failing " + call + " #" + std::to_string(nth) + " of " + std::to_string(count));
            const std::string path = subject(Form::Section);
            RunResult r = sign(Form::Section, path,
                               {"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                "inject=" + call + ":error=ENOSPC:when=" + std::to_string(nth), "--"});
            const std::string left = bytesOf(path);
            EXPECT_EQ(besides(path), 0u);
            EXPECT_EQ(temporaries(), 0u);
            if (r.status == 0) {
                EXPECT_EQ(left, cleanlySigned);
                ++outcomes["signed"];
            } else {
                EXPECT_EQ(r.status, 1) << r.out << r.err;
                if (left == pristine) {
                    ++outcomes["original"];
                } else {
                    EXPECT_TRUE(verifies(Form::Section, path)) << "neither the original nor a signed file";
                    ++outcomes["signed, the failure reported"];
                }
            }
            std::filesystem::remove_all(std::filesystem::path(path).parent_path());
        }
    }
    EXPECT_GT(outcomes["signed"], 0);
    EXPECT_GT(outcomes["original"] + outcomes["signed, the failure reported"], 0);
}

// The timestamp authority down, slow beyond the timeout, or answering
// garbage: the signing fails after its attempts and the file is untouched.
TEST_F(FaultInjection, TimestampAuthorityFaults) {
    using fixtures::tsa::Behaviour;
    tsa.SetDelay(std::chrono::seconds(60));  // far beyond the time limit of each attempt
    for (Behaviour b : {Behaviour::Close, Behaviour::Delay, Behaviour::Html, Behaviour::TrailingByte}) {
        tsa.SetBehaviour(b);
        for (Form form : {Form::Section, Form::Package}) {
            SCOPED_TRACE(std::string(formName(form)) + ", authority behaviour " + std::to_string(static_cast<int>(b)));
            const std::string path = subject(form);
            const std::string original = bytesOf(path);
            auto command = signCommand(form, path);
            command.back() = "-timeout";
            command.push_back("1");
            RunResult r = env.Run(command, env.dir.path());
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(occurrences(r.out, "failed to get token request cnt : "), 4u) << r.out;
            expectLeft(form, path, original, Left::Original);
            EXPECT_EQ(besides(path), 0u);
            EXPECT_EQ(temporaries(), 0u);
        }
    }
}

// An authority (or anything on its plain-HTTP path) that answers with a
// token for another request: a replay of an earlier reply, or a token with
// another nonce. Each answer is a failed attempt; after four the signer
// fails and the file is left alone, rather than reporting success with a
// token that no verification would accept.
TEST_F(FaultInjection, TokensForAnotherRequestAreRefused) {
    using fixtures::tsa::Behaviour;
    struct Case {
        Behaviour behaviour;
        const char* why;  // a replayed token over the same signature value differs in its nonce only
    } cases[] = {
        {Behaviour::ReplayFirst, ""},
        {Behaviour::WrongNonce, "it does not answer this request (nonce)"},
    };
    for (const auto& c : cases) {
        tsa.SetBehaviour(c.behaviour);
        // The first reply in replay mode is an honest one: it signs one file.
        if (c.behaviour == Behaviour::ReplayFirst) {
            const std::string first = subject(Form::Section);
            auto command = signCommand(Form::Section, first);
            command.pop_back();  // with a timestamp
            ASSERT_EQ(env.Run(command, env.dir.path()).status, 0);
        }
        for (Form form : {Form::Section, Form::Package}) {
            SCOPED_TRACE(std::string(formName(form)) + ", behaviour " + std::to_string(static_cast<int>(c.behaviour)));
            const std::string path = subject(form);
            const std::string original = bytesOf(path);
            auto command = signCommand(form, path);
            command.pop_back();
            RunResult r = env.Run(command, env.dir.path());
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(occurrences(r.out, "failed to get token request cnt : "), 4u) << r.out;
            EXPECT_EQ(occurrences(r.out, std::string("timesign: response: the token does not answer the request: ") +
                                             c.why),
                      5u)
                << r.out;
            EXPECT_EQ(r.out.find("Signed successfully"), std::string::npos) << r.out;
            expectLeft(form, path, original, Left::Original);
            EXPECT_EQ(besides(path), 0u);
            EXPECT_EQ(temporaries(), 0u);
        }
    }
}

}  // namespace
