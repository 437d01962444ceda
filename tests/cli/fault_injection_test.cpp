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
#include <sstream>
#include <tuple>

#include "deb_cli_support.h"
#include "fixtures/elfbuild/elfbuild.h"

namespace {

using debcli::withoutSites;
using testsupport::Lines;
using testsupport::RunResult;

enum class Form { Section, Appended, Package };

const char* formName(Form form) {
    switch (form) {
        case Form::Section: return "section form";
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

// A file's contents, or "" when it cannot be read (a process that is gone).
std::string quietRead(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The parent process of the process whose /proc directory is `proc`.
pid_t parentOf(const std::string& proc) {
    const std::string stat = quietRead(proc + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

class FaultInjection : public debcli::DebCli {
protected:
    FaultInjection() {
        std::tie(cert, key) = writeSigner(pki::Pki::Get().Signer(pki::Algorithm::kRsa, 2), "store");
    }

    // A fresh file of the form, alone in a directory of its own, so that
    // anything a run leaves beside it shows.
    std::string subject(Form form) {
        const std::string dir = env.dir / ("subject-" + std::to_string(++made_));
        std::filesystem::create_directory(dir);
        switch (form) {
            case Form::Section: {
                static const std::string built = buildProgram("hello", elfbuild::HelloSource("fault"));
                std::filesystem::copy_file(built, dir + "/prog");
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
    std::string package_;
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
    pid_t child = fork();
    if (child == 0) {
        execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(200000);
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
// back.
TEST_F(FaultInjection, HardLinkedFileIsRewrittenInPlace) {
    const std::string probe = subject(Form::Section);
    const uint64_t before = std::filesystem::file_size(probe);
    const uint64_t after = signedSize(Form::Section, probe);
    for (uint64_t limit : {before + (after - before) / 2, after}) {
        SCOPED_TRACE("file-size limit " + std::to_string(limit));
        const std::string path = subject(Form::Section);
        const std::string link = env.dir / ("link-" + std::to_string(made_));
        ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
        struct stat was {};
        ASSERT_EQ(::stat(path.c_str(), &was), 0);
        const std::string original = bytesOf(path);
        RunResult r = sign(Form::Section, path, {"/usr/bin/prlimit", "--fsize=" + std::to_string(limit), "--"});
        const bool fits = limit >= after;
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
        {Form::Section, "pwrite64", 1, Left::Original, 0, false},         // writing the new file
        {Form::Section, "copy_file_range", 1, Left::Original, 0, false},  // copying the sections
        {Form::Section, "fdatasync", 1, Left::Original, 0, false},        // new file complete
        {Form::Section, "linkat", 1, Left::Original, 0, false},           // about to name it
        {Form::Section, "renameat", 1, Left::Original, 1, false},         // named, not yet in place
        {Form::Section, "fsync", 1, Left::Signed, 0, false},              // in place
        {Form::Appended, "copy_file_range", 1, Left::Original, 0, false},
        {Form::Appended, "pwrite64", 1, Left::Original, 0, false},
        {Form::Appended, "renameat", 1, Left::Original, 1, false},
        {Form::Appended, "fsync", 1, Left::Signed, 0, false},
        {Form::Package, "wait4", 1, Left::Original, 0, true},            // the members extracted
        {Form::Package, "copy_file_range", 1, Left::Original, 1, true},  // copying the package
        {Form::Package, "wait4", 2, Left::Original, 1, true},            // the archive command done
        {Form::Package, "renameat", 1, Left::Original, 1, true},
        {Form::Package, "fsync", 1, Left::Signed, 0, true},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(std::string(formName(p.form)) + ", killed at " + p.call + " #" + std::to_string(p.nth));
        const std::string path = subject(p.form);
        const std::string original = bytesOf(path);
        RunResult r = sign(p.form, path,
                           {"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=" + p.call, "-e",
                            "inject=" + p.call + ":signal=SIGKILL:when=" + std::to_string(p.nth), "--"});
        EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
        expectLeft(p.form, path, original, p.left);
        EXPECT_EQ(besides(path), p.besides);
        if (!p.temporaries) {
            EXPECT_EQ(temporaries(), 0u);
        }
        std::filesystem::remove_all(std::filesystem::path(path).parent_path());
        for (const auto& e : std::filesystem::directory_iterator(env.dir.path())) {
            if (e.path().filename().string().rfind("arDeb_", 0) == 0) std::filesystem::remove_all(e.path());
        }
    }
}

// The archive command itself stopped and killed while it writes the
// archive: it only ever had a copy of the package.
TEST_F(FaultInjection, ArchiveCommandKilledMidWrite) {
    // A data member large enough for the archive command to take a while.
    std::string payload(48 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string built = fixtures::BuildDeb(env.dir.path(), "big", "zstd", payload);
    const std::string dir = env.dir / "big";
    std::filesystem::create_directory(dir);
    const std::string deb = dir + "/big.deb";
    const std::string out = env.dir / "big.out";

    std::vector<std::string> envText;
    for (const auto& [k, v] : env.env) envText.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    auto command = signCommand(Form::Package, deb);
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);

    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        std::filesystem::remove(deb);
        std::filesystem::copy_file(built, deb);
        const std::string original = bytesOf(deb);
        pid_t signer = fork();
        if (signer == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        // The archive command that adds the signature member, once it runs.
        pid_t ar = 0;
        for (int i = 0; i < 20000 && ar == 0; ++i) {
            for (const auto& e : std::filesystem::directory_iterator("/proc")) {
                const std::string name = e.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                if (quietRead(e.path().string() + "/cmdline").rfind(std::string("/usr/bin/ar\0-r\0", 15), 0) == 0 &&
                    parentOf(e.path().string()) == signer) {
                    ar = std::stoi(name);
                    break;
                }
            }
            if (ar == 0) usleep(200);
        }
        if (ar != 0) {
            usleep(20000);
            ::kill(ar, SIGSTOP);
            usleep(20000);
            // Stopped, not already gone.
            const std::string stat = quietRead("/proc/" + std::to_string(ar) + "/stat");
            const auto close = stat.rfind(')');
            caught = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
            if (caught) {
                EXPECT_EQ(bytesOf(deb), original) << "the package changed while the archive command ran";
            }
            ::kill(ar, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(signer, &status, 0), signer);
        if (!caught) continue;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << quietRead(out);
        RunResult r;
        r.out = quietRead(out);
        EXPECT_EQ(lastLine(r), "<warning> @ insert sign file to deb error");
        expectLeft(Form::Package, deb, original, Left::Original);
        EXPECT_EQ(besides(deb), 0u);
        EXPECT_EQ(temporaries(), 0u);
    }
    EXPECT_TRUE(caught) << "the archive command was never caught running";
}

// The timestamp authority down, slow beyond the timeout, or answering
// garbage: the signing fails after its attempts and the file is untouched.
TEST_F(FaultInjection, TimestampAuthorityFaults) {
    using fixtures::tsa::Behaviour;
    tsa.SetDelay(std::chrono::milliseconds(3000));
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

}  // namespace
