// Signing ELF files with brimor-elf-sign as its users run it: the sign
// command and the split workflow hash -> sign -> attach-sign, against the
// test PKI, the test timestamp authority and the test D-Bus service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "der/pem.h"
#include "fixtures/dbus/dbus.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "elf/elf.h"
#include "fixtures/tsa/tsa.h"
#include "layer/layer.h"
#include "fixtures/pki/pki.h"
#include "support/testsupport.h"

namespace {

using testsupport::Lines;
using testsupport::RunResult;

// The string is built from the byte range, not from a C string, so zero bytes in an ELF file
// survive and count and compare see the whole content.
std::string readText(const std::string& path) {
    auto bytes = elfbuild::ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The ".sig" section of a file, or "" when it has none.
std::string sigSection(const std::string& path) {
    // A file that can't be opened as ELF gives the same "" as one without the section, so an
    // expected "" doesn't tell the two apart.
    elf::Opened opened = elf::NewELFObject(path);
    if (opened.code != 0) return "";
    auto data = opened.block->ExtractSectionData(".sig");
    return data ? std::string(data->begin(), data->end()) : "";
}

// The bytes the signature covers, taken before and after signing to show that they didn't change.
// Missing data is recorded as a failure and an empty vector returned, because ASSERT macros can't
// be used in a function that returns a value.
std::vector<uint8_t> codeData(const std::string& path) {
    elf::Opened opened = elf::NewELFObject(path);
    EXPECT_EQ(opened.code, 0);
    auto data = opened.block->ExtractCodeData();
    EXPECT_TRUE(data.has_value());
    return data ? *data : std::vector<uint8_t>{};
}

// Whether the DER of the signature in `pem` carries the object identifier.
bool carries(const std::string& pem, const der::Oid& oid) {
    // Text that isn't PEM gives false, the same answer as a signature without the identifier.
    auto block = der::PemDecode(pem);
    if (!block) return false;
    auto encoded = oid.Encode();
    std::string haystack(block->bytes.begin(), block->bytes.end());
    // A plain byte search over the decoded DER finds the identifier at whatever depth it is
    // nested, without parsing the structure.
    return haystack.find(std::string(encoded->begin(), encoded->end())) != std::string::npos;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Counts the entries directly in dir whose names start with one of the two prefixes; rfind with
// position 0 can match only at the start. Subdirectories aren't searched.
size_t leftovers(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("signELF_", 0) == 0 || name.rfind("signP7_", 0) == 0) n++;
    }
    return n;
}

class ElfSignFlow : public ::testing::Test {
protected:
    ElfSignFlow() : syslog(env.dir / "syslog") {
        env.env["BRIMOR_SYSLOG_SOCKET"] = syslog.path();
        env.env["BRIMOR_TSA_URL"] = tsa.Url();
        // Pointing TMPDIR at a directory of its own lets leftovers() count what the tool left
        // there without seeing files of other programs.
        env.env["TMPDIR"] = tmp.path();
        auto& pki = pki::Pki::Get();
        // The signer takes a token only from an authority trusted here.
        pki.Root(pki::Algorithm::kRsa).WriteCert(env.dir / "tsa-roots.pem");
        env.env["BRIMOR_TSA_ROOTS"] = env.dir / "tsa-roots.pem";
        // Two RSA signers with different certificates, so that one can act as "the same signer"
        // and the other as "another signer"; the SM2 one adds the second algorithm.
        storeCert = write("store", pki.Signer(pki::Algorithm::kRsa, 2));
        otherCert = write("internal", pki.Signer(pki::Algorithm::kRsa, 3));
        sm2Cert = write("sm2", pki.Signer(pki::Algorithm::kSm2, 2));
    }

    using Files = pki::Files;
    Files write(const std::string& name, const pki::Credential& c) { return pki::WriteFiles(c, env.dir.path(), name); }

    // Builds into env.dir under the given name and returns the path. Because the tool also runs
    // with env.dir as its working directory, the bare name works as an argument too.
    std::string build(const std::string& name, const std::string& source, std::vector<std::string> flags = {"-O1"}) {
        elfbuild::Recipe recipe{name, "gcc", std::move(flags), true, false};
        return elfbuild::Build(recipe, source, env.dir.path(), name);
    }

    // Signs the file in place with the plain sign command; extra options go after the fixed ones.
    RunResult sign(const std::string& elf, const Files& who, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{BRIMOR_ELF_SIGN, "-f", elf, "-c", who.cert, "-k", who.key};
        argv.insert(argv.end(), extra.begin(), extra.end());
        RunResult r = env.Run(argv, env.dir.path());
        // Checked after each run, whatever its exit status, so refused and failed signings must
        // clean up as well.
        EXPECT_EQ(leftovers(tmp.path()), 0u) << "temporary directories left behind";
        return r;
    }

    // Declaration order matters here: syslog takes its path from env.dir, so env has to be
    // constructed first. Destruction runs in reverse and ends the listener before the directory it
    // lives in.
    fixtures::tsa::TestTsa tsa;
    testsupport::ProgramEnv env;
    testsupport::TestDir tmp;
    testsupport::SyslogListener syslog;
    Files storeCert, otherCert, sm2Cert;
};

TEST_F(ElfSignFlow, SignsAnExecutableThatStillRuns) {
    const std::string prog = build("hello", elfbuild::HelloSource("signed"));
    // Taken before signing, because the tool rewrites the file at the same path.
    const auto before = codeData(prog);
    const std::string expectedRun = elfbuild::RunCapture({prog}).text;

    RunResult r = sign(prog, storeCert);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Lines(testsupport::WithoutSites(r.out)).back(), "<warning> @ Signed successfully!");
    // One signing makes exactly one request when the authority answers.
    EXPECT_EQ(tsa.Requests(), 1);

    const std::string sig = sigSection(prog);
    // This has to be an ASSERT: without a PEM block carries() returns false, and the negative
    // check below would pass for the wrong reason.
    ASSERT_EQ(sig.rfind("-----BEGIN PKCS7-----\n", 0), 0u) << sig;
    EXPECT_TRUE(carries(sig, layer::kOidTimestampToken));
    // The hello program is far below the four mebibytes at which chunk information is added.
    EXPECT_FALSE(carries(sig, layer::kOidChunkSignerInfo));
    EXPECT_EQ(codeData(prog), before);
    EXPECT_EQ(elfbuild::RunCapture({prog}).text, expectedRun);
}

TEST_F(ElfSignFlow, SameCertificateForceAndAnotherSigner) {
    const std::string prog = build("twice", elfbuild::HelloSource("twice"));
    ASSERT_EQ(sign(prog, storeCert, {"-no-timestamp"}).status, 0);
    const auto signedOnce = elfbuild::ReadBytes(prog);

    RunResult again = sign(prog, storeCert, {"-no-timestamp"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(Lines(testsupport::WithoutSites(again.out)).back(), "<warning> @ Here a same certificate present!");
    // The refusal must leave the file byte for byte as it was, not merely still signed.
    EXPECT_EQ(elfbuild::ReadBytes(prog), signedOnce);

    RunResult forced = sign(prog, storeCert, {"-no-timestamp", "-force"});
    ASSERT_EQ(forced.status, 0) << forced.out;
    EXPECT_NE(testsupport::WithoutSites(forced.out).find("<warning> @ attach sign success\n"), std::string::npos);
    std::vector<elfbuild::ReadelfSection> sections = elfbuild::SectionsByReadelf(prog);
    // With -force the same certificate is accepted again, but the section is replaced, not added a
    // second time.
    EXPECT_EQ(std::count_if(sections.begin(), sections.end(), [](const auto& s) { return s.name == ".sig"; }), 1);

    // A different certificate needs no -force. This run also leaves out -no-timestamp, so a
    // signature with a token is joined to one without.
    RunResult other = sign(prog, otherCert);
    ASSERT_EQ(other.status, 0) << other.out;
    EXPECT_NE(testsupport::WithoutSites(other.out).find("<warning> @ attach sign success\n"), std::string::npos);
    const std::string sig = sigSection(prog);
    // Both signers share a single PEM block; a second block appended to the section would give 2
    // here.
    EXPECT_EQ(count(sig, "-----BEGIN PKCS7-----"), 1u);
    // The list was read after the forced signing, so equal sizes mean the other signer added no
    // section.
    EXPECT_EQ(sections.size(), elfbuild::SectionsByReadelf(prog).size());
}

TEST_F(ElfSignFlow, ChunkSignerInformationFromFourMebibytes) {
    struct Case {
        const char* name;
        int mebibytes;
        bool chunk;
    } cases[] = {{"three", 3, false}, {"five", 5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pads .text with one-byte return instructions: 3 << 20 is 3145728 bytes and 5 << 20 is
        // 5242880, on either side of the 4194304 that make four mebibytes. main stays tiny, so the
        // padding decides the size.
        const std::string source = "__asm__(\".pushsection .text\\n.fill " + std::to_string(c.mebibytes << 20) +
                                   ",1,0xc3\\n.popsection\");\nint main(void) { return 0; }\n";
        const std::string prog = build(c.name, source, {"-O0"});
        // The SM2 signer comes second and signs a file that already carries the RSA signature; the
        // section is read only after both runs.
        for (const Files* who : {&storeCert, &sm2Cert}) {
            RunResult r = sign(prog, *who, {"-no-timestamp", "-force"});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        const std::string sig = sigSection(prog);
        EXPECT_EQ(carries(sig, layer::kOidChunkSignerInfo), c.chunk);
        EXPECT_EQ(elfbuild::RunCapture({prog}).status, 0);
    }
}

// A file that takes an appended signature: a bundle ELF, or one without
// section headers.
TEST_F(ElfSignFlow, AppendedFormIsReplacedNotRepeated) {
    for (bool bundle : {true, false}) {
        SCOPED_TRACE(bundle ? "bundle" : "no section headers");
        const std::string path = env.dir / "appended.elf";
        const std::vector<uint8_t> original = elfbuild::AppendedFormFile(bundle);
        // Both rounds use the same path, so the file is written afresh and the second round
        // doesn't start from the signed file of the first.
        elfbuild::WriteBytes(path, original);

        RunResult first = sign(path, storeCert, {"-no-timestamp"});
        ASSERT_EQ(first.status, 0) << first.out;
        const std::string once = readText(path);
        // The original must remain an exact prefix: the signature is added behind it and no byte
        // before it moves.
        EXPECT_EQ(once.compare(0, original.size(), std::string(original.begin(), original.end())), 0);
        EXPECT_EQ(count(once, "-----BEGIN PKCS7-----"), 1u);

        RunResult second = sign(path, otherCert, {"-no-timestamp"});
        ASSERT_EQ(second.status, 0) << second.out;
        const std::string twice = readText(path);
        EXPECT_EQ(count(twice, "-----BEGIN PKCS7-----"), 1u);
        // Counting begin and end lines separately also catches a stale tail of the old signature
        // left behind the new one.
        EXPECT_EQ(count(twice, "-----END PKCS7-----"), 1u);
        EXPECT_EQ(twice.compare(0, original.size(), std::string(original.begin(), original.end())), 0);
        EXPECT_NE(testsupport::WithoutSites(second.out).find("attach sign success"), std::string::npos);
    }
}

TEST_F(ElfSignFlow, TimestampAuthorityUseAndFailure) {
    const std::string prog = build("tsa", elfbuild::HelloSource("tsa"));
    const auto original = elfbuild::ReadBytes(prog);
    tsa.SetBehaviour(fixtures::tsa::Behaviour::Close);
    RunResult down = sign(prog, storeCert, {"-timeout", "2"});
    EXPECT_EQ(down.status, 1);
    // Without a token the signing fails as a whole; no signature lacking a timestamp is written
    // instead.
    EXPECT_EQ(elfbuild::ReadBytes(prog), original);
    // The message must appear exactly four times in this single run, which pins how often the
    // request is tried.
    EXPECT_EQ(count(down.out, "failed to get token request cnt : "), 4u) << down.out;

    // The failed run may have raised the counter already, so the check below compares with this
    // value and not with zero.
    const int requests = tsa.Requests();
    RunResult quiet = sign(prog, storeCert, {"-no-timestamp"});
    EXPECT_EQ(quiet.status, 0) << quiet.out;
    EXPECT_EQ(tsa.Requests(), requests);
    EXPECT_FALSE(carries(sigSection(prog), layer::kOidTimestampToken));
}

TEST_F(ElfSignFlow, CertificateChecksComeFirst) {
    auto& pki = pki::Pki::Get();
    Files expired = write("expired", pki.Expired());
    // The ELF file doesn't exist on purpose. A complaint about the certificate then shows that its
    // dates are checked before the file is opened.
    RunResult r = sign(env.dir / "does-not-exist", expired);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testsupport::WithoutSites(r.out),
              "<warning> @ certificate has expired comparing with system time!\nyou should replace a valid "
              "certificate or check your system time at first!\n<warning> @ check cert time\n");

    Files early = write("early", pki.NotYetValid());
    RunResult e = sign(env.dir / "does-not-exist", early);
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(testsupport::WithoutSites(e.out).find(
                  "<warning> @ certificate not yet valid comparing with system time!\n<warning> @ check cert time\n"),
              std::string::npos)
        << e.out;

    // A developer certificate bound to another machine, without the
    // authority's policy qualifier.
    dbusfixture::PrivateBus bus;
    bus.StartHelper();
    // Sends the tool to the private bus, where the helper answers for this machine's identity.
    env.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
    pki::CertSpec spec;
    spec.issuer = &pki.Intermediate();
    spec.key = pki.LeafKey(pki::Algorithm::kRsa);
    // The empty second part leaves the policy without a qualifier, so only the machine id can make
    // this certificate acceptable.
    spec.policies = {{pki::PolicyOid(1, 1), {}}};
    spec.machineId = "some-other-machine";
    Files developer = write("developer", pki::Issue(spec));
    const std::string prog = build("dev", elfbuild::HelloSource("dev"));
    RunResult d = sign(prog, developer, {"-no-timestamp"});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(Lines(testsupport::WithoutSites(d.out)).back(),
              "<warning> @ certificate lack policy data or machine-id does not match");
    EXPECT_EQ(sigSection(prog), "");

    // The same certificate on the machine it names signs.
    spec.machineId = dbusfixture::HelperOptions{}.id;
    Files here = write("developer-here", pki::Issue(spec));
    // Only the machine id differs from the refused certificate. The file is still unsigned, so no
    // earlier signature can influence the result.
    RunResult h = sign(prog, here, {"-no-timestamp"});
    EXPECT_EQ(h.status, 0) << h.out;
}

TEST_F(ElfSignFlow, SetUserIdBitSurvives) {
    const std::string prog = build("suid", elfbuild::HelloSource("suid"));
    ASSERT_EQ(::chmod(prog.c_str(), 04755), 0);
    ASSERT_EQ(sign(prog, storeCert, {"-no-timestamp"}).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(prog.c_str(), &st), 0);
    // The mask drops the file type and keeps the twelve mode bits. Linux clears the set-user-ID
    // bit when an unprivileged process writes to a file, and a new file starts without it, so the
    // mode has to be put back.
    EXPECT_EQ(st.st_mode & 07777, 04755u);
}

TEST_F(ElfSignFlow, SplitWorkflow) {
    const std::string prog = build("split", elfbuild::HelloSource("split"));
    const std::string hash = env.dir / "h", chunk = env.dir / "c", signature = env.dir / "s";
    // Runs a subcommand with the program name put in front. It doesn't look for leftovers as
    // sign() does, so the test checks them itself.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), BRIMOR_ELF_SIGN);
        return env.Run(args, env.dir.path());
    };
    ASSERT_EQ(run({"hash", "-e", prog, "-H", hash, "-C", chunk, "-s", signature}).status, 0);
    RunResult s = run({"sign", "-H", hash, "-C", chunk, "-s", signature, "-c", storeCert.cert, "-k", storeCert.key});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    // There was no earlier signature to join, so the message about attaching must be absent.
    EXPECT_EQ(s.out.find("attach sign success"), std::string::npos);
    // The bare name "split" resolves against the working directory, env.dir, and names the same
    // file as prog.
    RunResult a = run({"attach-sign", "-e", "split", "-s", signature});
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    EXPECT_EQ(sigSection(prog), readText(signature));
    EXPECT_EQ(leftovers(tmp.path()), 0u);

    // Same certificate again: refused after the timestamp was made.
    ASSERT_EQ(run({"hash", "-e", prog, "-H", hash, "-C", chunk, "-s", signature}).status, 0);
    // Read just before the refused run, so that the +1 below belongs to that run alone.
    const int requests = tsa.Requests();
    RunResult same = run({"sign", "-H", hash, "-s", signature, "-c", storeCert.cert, "-k", storeCert.key});
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "Here a same certificate present!");
    EXPECT_EQ(tsa.Requests(), requests + 1);

    // Another signer: both end up in the file.
    RunResult other = run({"sign", "--hash-file=" + hash, "-s", signature, "-c", otherCert.cert, "-k", otherCert.key,
                           "--no-timestamp"});
    // The hash and signature files are still those of the second hash step, so the refusal in
    // between must have left them usable. The options here also cover the forms with "=" and a
    // double dash.
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.out.find("attach sign success"), std::string::npos);
    ASSERT_EQ(run({"attach-sign", "--elf-file", prog, "--sign-file", signature}).status, 0);
    EXPECT_EQ(sigSection(prog), readText(signature));
}

TEST_F(ElfSignFlow, SubcommandUsageAndConflicts) {
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), BRIMOR_ELF_SIGN);
        return env.Run(args, env.dir.path());
    };
    // Neither "key" nor "conf" is created by this test; the conflict must be reported from the
    // options alone.
    RunResult conflict = run({"sign", "-k", "key", "-w", "conf"});
    EXPECT_EQ(conflict.status, 1);
    EXPECT_EQ(conflict.err, "wosign-conf conflicts with key_file, you should take only one!\n");

    RunResult unknown = run({"attach-sign", "--verbose"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out.rfind("Usage: brimor-elf-sign attach-sign -e elf_file -s sign_file\n", 0), 0u);

    RunResult missing = run({"attach-sign", "-e", "x"});
    EXPECT_EQ(missing.status, 1);
    // A missing option puts the usage on standard error, while an unknown one above puts it on
    // standard output. Both exit with 1, and so does asking for help below.
    EXPECT_EQ(missing.err,
              "Usage: brimor-elf-sign attach-sign -e elf_file -s sign_file\n-e or --elf-file     : the elf file to do "
              "hash alogrithm\n-s or --sign-file : the file saving signature data signed yet\n");

    RunResult help = run({"sign", "-h"});
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(help.out.rfind("Usage: brimor-elf-sign sign -H hash_file -C chunkhash_file -s sign_file -c cert_file "
                             "[--wosing-conf=WOSIGN_CONF]",
                             0),
              0u);
}

}  // namespace
