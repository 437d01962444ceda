// Verifying ELF files with brimor-elf-sign as its users run it, against the
// test PKI, the test timestamp authority and the test D-Bus service. Files
// are gcc-built at test time and signed by the sign command, or, where the
// sign command rightly refuses (expired certificates, tokens from other
// times), by the signing functions with the signature written as a section.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <openssl/evp.h>

#include "base/files.h"
#include "der/pem.h"
#include "elf/elf.h"
#include "fixtures/dbus/dbus.h"
#include "fixtures/elfbuild/elfbuild.h"
#include "fixtures/pki/pki.h"
#include "fixtures/tsa/tsa.h"
#include "layer/layer.h"
#include "pkcs7/attach.h"
#include "layer/envelope.h"
#include "pkcs7/pkcs7.h"
#include "sha256/sha256.h"
#include "support/testsupport.h"

namespace {

using der::Bytes;
using pki::Algorithm;
using testsupport::Lines;
using testsupport::RunResult;

// The policy qualifier that signer() and untrusted() both put into their certificates, so that the
// two kinds don't differ in it.
const std::string kPolicyUrl = "http://ca.brimor.cn/policy/";

// Replaces the source file and line after the level with "@", so that moving a log call doesn't
// break an expectation: "<warning> main.cpp:42: verify failed" becomes "<warning> @ verify
// failed". Lines without such a site stay as they are.
std::string withoutSites(const std::string& out) {
    return std::regex_replace(out, std::regex("(<[a-z]+>) [A-Za-z0-9_.-]+\\.cpp:[0-9]+:"), "$1 @");
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The bytes whose SHA-256 is signed; container() and the first-generation test hash them in the
// test process. Missing data is recorded as a failure and returned as empty.
std::vector<uint8_t> codeData(const std::string& path) {
    elf::Opened opened = elf::NewELFObject(path);
    EXPECT_EQ(opened.code, 0);
    auto data = opened.block->ExtractCodeData();
    EXPECT_TRUE(data.has_value());
    return data ? *data : std::vector<uint8_t>{};
}

// Writes `contents` as the section `name` of the file, in place.
void putSection(const std::string& path, const std::string& name, const std::string& contents) {
    // The update reads path while it writes, so the result goes to a second file in the same
    // directory and then takes the place of the first.
    const std::string out = path + ".new";
    {
        // The inner block closes the opened object before the file is renamed over.
        elf::Opened opened = elf::NewELFObject(path);
        ASSERT_EQ(opened.code, 0);
        // ELFUpdateSection takes no content argument; the new content is handed over in this field
        // and has to be set before the call.
        opened.block->data.assign(contents.begin(), contents.end());
        // The name is passed with its terminating zero byte as part of the string. It is added as
        // a one-character string because a "\0" at the end of a literal would be lost in the
        // conversion.
        auto updated = opened.block->ELFUpdateSection(path, out, name + std::string(1, '\0'));
        ASSERT_TRUE(updated) << updated.error().message();
    }
    std::filesystem::rename(out, path);
}

// Flips one byte of the file at `offset`.
void flip(const std::string& path, uint64_t offset) {
    auto bytes = elfbuild::ReadBytes(path);
    ASSERT_LT(offset, bytes.size());
    // Toggling the lowest bit changes the byte whatever its value was, and a second flip at the
    // same offset would restore it.
    bytes[offset] ^= 0x01;
    elfbuild::WriteBytes(path, bytes);
}

// Returns the file offset of the middle of the section, well away from its edges: offset 0x1000
// and size 0x200 give 0x1100.
uint64_t sectionOffset(const std::string& path, const std::string& name) {
    for (const auto& s : elfbuild::SectionsByReadelf(path))
        if (s.name == name) return s.offset + s.size / 2;
    ADD_FAILURE() << "no section " << name;
    return 0;
}

// Fixture for the whole path from signing to verdict. The tool runs with env.env and looks for its
// authorities under env.dir, while container() and withToken() sign inside the test process with
// the same keys and the same timestamp authority.
class ElfVerify : public ::testing::Test {
protected:
    ElfVerify() {
        // This id is what the machine-bound certificates in the tests are matched against:
        // "machine-0042" fits and "machine-0043" doesn't.
        bus.StartHelper({.id = "machine-0042"});
        env.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
        env.env["BRIMOR_TSA_URL"] = tsa.Url();
        // env.env reaches only the programs that are started. withToken() asks for tokens in this
        // process, so the variable has to be set here too.
        setenv("BRIMOR_TSA_URL", tsa.Url().c_str(), 1);
        auto& p = pki::Pki::Get();
        installAuthorities({{"rsa-root.crt", &p.Root(Algorithm::kRsa)},
                            {"rsa-intermediate.crt", &p.Intermediate(Algorithm::kRsa)},
                            {"sm2-root.crt", &p.Root(Algorithm::kSm2)},
                            {"sm2-intermediate.crt", &p.Intermediate(Algorithm::kSm2)}});
    }
    // Without this, later tests in the same process would inherit the address of an authority that
    // no longer runs.
    ~ElfVerify() override { unsetenv("BRIMOR_TSA_URL"); }

    // Replaces the whole set of installed authorities, so an empty list leaves an empty directory.
    // The names are given by the caller because the tool selects by extension.
    void installAuthorities(const std::vector<std::pair<std::string, const pki::Credential*>>& files) {
        std::filesystem::remove_all(env.dir / "certs");
        std::filesystem::create_directories(env.dir / "certs");
        for (const auto& [name, cred] : files) cred->WriteCert(env.dir / ("certs/" + name));
    }

    using Files = pki::Files;
    Files write(const std::string& name, const pki::Credential& c) { return pki::WriteFiles(c, env.dir.path(), name); }

    std::string build(const std::string& name, const std::string& source = "", std::vector<std::string> flags = {"-O1"}) {
        elfbuild::Recipe recipe{name, "gcc", std::move(flags), true, false};
        // An empty source stands for the hello program that carries the file's own name.
        return elfbuild::Build(recipe, source.empty() ? elfbuild::HelloSource(name) : source, env.dir.path(), name);
    }

    // The certificate and key files are rewritten under the same name on each call, so they belong
    // to the latest signer only.
    RunResult signCommand(const std::string& elf, const pki::Credential& who, std::vector<std::string> extra = {}) {
        Files f = write("signer", who);
        std::vector<std::string> argv{BRIMOR_ELF_SIGN, "-f", elf, "-c", f.cert, "-k", f.key};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return env.Run(argv, env.dir.path());
    }
    // The same program without -c and -k verifies instead of signing.
    RunResult verifyCommand(const std::string& elf, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{BRIMOR_ELF_SIGN, "-f", elf};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return env.Run(argv, env.dir.path());
    }
    // The verdict: the last line of the output without its call site.
    std::string verdict(const std::string& elf, std::vector<std::string> extra = {}) {
        RunResult r = verifyCommand(elf, std::move(extra));
        const auto lines = Lines(withoutSites(r.out));
        // Kept so that a test can look at the complete output behind the line it just compared.
        last = r;
        const std::string line = lines.empty() ? "" : lines.back();
        // Ties the exit status to the verdict on each call: 0 with the success line, 1 with
        // anything else, including no output at all.
        EXPECT_EQ(r.status, line == "<warning> @ Verified successfully!" ? 0 : 1) << r.out << r.err;
        return line;
    }

    // A container for the file's code data by `who`, made with the signing
    // functions; with a token generated at `tokenTime` when given.
    Bytes container(const std::string& elf, const pki::Credential& who, std::optional<time_t> tokenTime = std::nullopt,
                    std::optional<Bytes> tokenOver = std::nullopt) {
        Files f = write("inproc", who);
        // Hashes the code data as the file stands now; adding a signature section afterwards
        // doesn't change it.
        const auto code = codeData(elf);
        cert::CertInfo info = cert::NewCert(who.x509());
        Bytes out;
        auto made = pkcs7::CreateSign(&out, &info, *sha256::Sha256(code), f.key, "");
        EXPECT_TRUE(made) << made.error().message();
        (void)base::RemoveAll(made->path.substr(0, made->path.rfind('/')));
        // Without a time and without a value of its own, the container stays without a token.
        if (!tokenTime && !tokenOver) return out;
        auto envelopes = layer::ParseEnvelopes(out);
        // A valid token covers the signature value of the signer, which exists only after signing,
        // so it is read back from the finished container.
        const auto si = *layer::UnmarshalSignerInfo(envelopes->front().SignerInfos.front());
        // tokenOver puts a token over some other value into the container; that is how a token
        // belonging to another signature is made.
        return withToken(out, tokenOver ? *tokenOver : si.EncryptedDigest, tokenTime);
    }
    // The container with a token over `value` appended.
    Bytes withToken(const Bytes& der, const Bytes& value, std::optional<time_t> genTime,
                    fixtures::tsa::TestTsa* authority = nullptr) {
        authority = authority != nullptr ? authority : &tsa;
        // The request takes its address from the environment, so another authority is reached by
        // switching the variable for this one call; it is set back to the fixture's authority
        // below.
        setenv("BRIMOR_TSA_URL", authority->Url().c_str(), 1);
        authority->SetGenTime(genTime);
        auto response = pkcs7::getAuthorizedTsaResp(value, 15);
        // Back to no fixed time, so that the sign command gets ordinary tokens from the same
        // authority afterwards.
        authority->SetGenTime(std::nullopt);
        setenv("BRIMOR_TSA_URL", tsa.Url().c_str(), 1);
        EXPECT_TRUE(response) << response.error().message();
        Bytes token = *time3161::Marshal(*response->Token);
        Bytes out;
        // The input is PEM, but the result in out is DER again, so calls can be nested to append
        // several tokens in order.
        auto made = pkcs7::AddTokenUnattributes(&out, der::PemEncode("PKCS7", der), layer::kOidTimestampToken, token);
        EXPECT_TRUE(made) << made.error().message();
        (void)base::RemoveAll(made->path.substr(0, made->path.rfind('/')));
        return out;
    }
    void putSignature(const std::string& elf, const Bytes& der) { putSection(elf, ".sig", der::PemEncode("PKCS7", der)); }

    // A signer of the given policy type under the installed intermediate.
    static pki::Credential signer(Algorithm a, int policyX, int64_t notBefore = -3600, int64_t notAfter = 86400,
                                  std::optional<std::string> machine = std::nullopt, bool fromRoot = false) {
        auto& p = pki::Pki::Get();
        pki::CertSpec spec;
        spec.commonName = "elf verify signer";
        spec.algorithm = a;
        spec.key = p.LeafKey(a);
        // Either directly below the root or below the intermediate, which gives chains of two
        // lengths for the same kind of signer.
        spec.issuer = fromRoot ? &p.Root(a) : &p.Intermediate(a);
        // Both limits are seconds relative to the present: the defaults run from an hour ago to a
        // day ahead, and -7200 with -3600 gives a certificate that expired an hour ago.
        spec.notBefore = notBefore;
        spec.notAfter = notAfter;
        // With 0 or less no policy is written at all, which is the case reported as type 0.
        if (policyX > 0) spec.policies = {{pki::PolicyOid(policyX, 1), {{pki::kCpsQualifierOid, kPolicyUrl}}}};
        spec.machineId = std::move(machine);
        return pki::Issue(spec);
    }
    // A signer with the usual policy and the PKI's own leaf key whose root is never installed, so
    // that the issuer is what sets it apart from a trusted one. It is made once and kept for the
    // life of the process.
    static const pki::Credential& untrusted() {
        static const pki::Credential* made = [] {
            pki::CertSpec root;
            root.commonName = "untrusted root";
            root.ca = true;
            static pki::Credential rootCred = pki::Issue(root);
            pki::CertSpec spec;
            spec.commonName = "untrusted signer";
            spec.key = pki::Pki::Get().LeafKey(Algorithm::kRsa);
            spec.issuer = &rootCred;
            spec.policies = {{pki::PolicyOid(2, 1), {{pki::kCpsQualifierOid, kPolicyUrl}}}};
            return new pki::Credential(pki::Issue(spec));
        }();
        return *made;
    }

    dbusfixture::PrivateBus bus;
    fixtures::tsa::TestTsa tsa;
    testsupport::ProgramEnv env;
    RunResult last;
};

TEST_F(ElfVerify, SignedExecutableAndChangedBytes) {
    const std::string prog = build("hello");
    for (Algorithm a : {Algorithm::kRsa, Algorithm::kSm2}) {
        SCOPED_TRACE(a == Algorithm::kRsa ? "rsa" : "sm2");
        const std::string copy = env.dir / "copy";
        std::filesystem::copy_file(prog, copy, std::filesystem::copy_options::overwrite_existing);
        RunResult s = signCommand(copy, pki::Pki::Get().Signer(a, 2));
        ASSERT_EQ(s.status, 0) << s.out;
        // Serves twice: to show that verifying writes nothing, and to undo the flipped byte in
        // .text.
        const auto signedBytes = elfbuild::ReadBytes(copy);
        EXPECT_EQ(verdict(copy), "<warning> @ Verified successfully!");
        EXPECT_EQ(verdict(copy, {"-d"}), "<warning> @ Verified successfully!");
        EXPECT_EQ(elfbuild::ReadBytes(copy), signedBytes) << "verification only reads";

        // .text is part of the signed code data, so a single changed bit must be noticed, with and
        // without -d.
        flip(copy, sectionOffset(copy, ".text"));
        EXPECT_EQ(verdict(copy), "<warning> @ verify failed");
        EXPECT_EQ(verdict(copy, {"-d"}), "<warning> @ verify failed");

        // Restored first, so that .comment is the only difference. That section isn't part of the
        // code data, and changing it leaves the signature good.
        elfbuild::WriteBytes(copy, signedBytes);
        flip(copy, sectionOffset(copy, ".comment"));
        EXPECT_EQ(verdict(copy), "<warning> @ Verified successfully!");
    }
}

TEST_F(ElfVerify, FilesWithoutUsableSignatures) {
    const std::string prog = build("plain");
    EXPECT_EQ(verdict(prog), "<warning> @ check elf sign version failed");

    // No section headers: the appended form, and nothing appended.
    elfbuild::MiniElf m;
    m.sections.push_back({".text", 1, 6, std::vector<uint8_t>(256, 0x90), 16});
    m.segments.push_back({});
    m.sectionHeaders = false;
    // The first Build only lays the file out. Its offsets are then entered in the segment, and the
    // second Build produces the bytes that are written.
    m.Build();
    m.segments[0].offset = m.offsets[0];
    m.segments[0].filesz = 256;
    const std::string headless = env.dir / "headless";
    elfbuild::WriteBytes(headless, m.Build());
    EXPECT_EQ(verdict(headless), "<warning> @ no signature data");
    // An end line alone.
    auto bytes = elfbuild::ReadBytes(headless);
    // An end line with no begin line counts as a signature that can't be extracted, not as the
    // absence of one.
    const std::string end = "\n-----END PKCS7-----\n";
    bytes.insert(bytes.end(), end.begin(), end.end());
    elfbuild::WriteBytes(headless, bytes);
    EXPECT_EQ(verdict(headless), "<warning> @ extract sign file failed!");

    struct Case {
        const char* name;
        std::string sig;
        const char* verdict;
    } cases[] = {
        {"not PEM", "not a signature", "<warning> @ extract sign file failed!"},
        {"empty PEM", "-----BEGIN PKCS7-----\n-----END PKCS7-----\n", "<warning> @ extract sign file failed!"},
        {"PEM of garbage", der::PemEncode("PKCS7", der::AsBytes("garbage")), "<warning> @ failed to verify pkcs7"},
        {"PEM of a certificate", pki::Pki::Get().Root().certPem, "<warning> @ failed to verify pkcs7"},
    };
    // The first two contents fail while the PEM is read; the other two are proper PEM around
    // something that isn't a signed container, so they get one step further and end in another
    // message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = env.dir / "withsig";
        std::filesystem::copy_file(prog, copy, std::filesystem::copy_options::overwrite_existing);
        putSection(copy, ".sig", c.sig);
        EXPECT_EQ(verdict(copy), c.verdict);
    }

    // A first-version signature without its certificate.
    const std::string half = env.dir / "half";
    std::filesystem::copy_file(prog, half);
    putSection(half, ".brimor.sig", "x");
    // The lone .brimor.sig section is enough to choose the first-version path, which then misses
    // the certificate.
    EXPECT_EQ(verdict(half), "<warning> @ failed to extract secName data .brimor.cert");

    // Not an ELF file, or no file at all.
    EXPECT_EQ(verdict(env.dir.Write("text", "#!/bin/sh\n")), "<warning> @ new elf error");
    EXPECT_EQ(verdict(env.dir / "missing"), "<warning> @ new elf error");
    // The error code is printed at debug level, so the log level has to be raised to see it.
    RunResult debug = verifyCommand(env.dir / "missing", {"-logLevel", "6"});
    EXPECT_TRUE(has(withoutSites(debug.out), "<debug> @ new elf error code :  -1\n")) << debug.out;
}

TEST_F(ElfVerify, MalformedSignatureBytes) {
    const std::string prog = build("malformed");
    const Bytes good = container(prog, pki::Pki::Get().Signer(Algorithm::kRsa, 2));
    // Puts the given bytes into a fresh copy each time, so no variant builds on the one before.
    auto variant = [&](Bytes b) {
        const std::string copy = env.dir / "variant";
        std::filesystem::copy_file(prog, copy, std::filesystem::copy_options::overwrite_existing);
        putSignature(copy, b);
        return verdict(copy);
    };
    // The unchanged container has to verify first; otherwise the failures below could have another
    // cause.
    EXPECT_EQ(variant(good), "<warning> @ Verified successfully!");
    EXPECT_EQ(variant(Bytes(good.begin(), good.begin() + 100)), "<warning> @ failed to verify pkcs7");
    // One byte after the end of the DER must be refused, not ignored.
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_EQ(variant(trailing), "<warning> @ failed to verify pkcs7");
    Bytes absurd = good;
    // Byte 1 is the outer DER length. 0x84 announces four length bytes, so two content bytes are
    // read as part of the length, which then far exceeds the data.
    absurd[1] = 0x84;
    EXPECT_EQ(variant(absurd), "<warning> @ failed to verify pkcs7");
    layer::RawSignedData r = layer::ParseEnvelopes(good)->front();
    // The structure remains well formed without certificates, so parsing succeeds and the verdict
    // is "verify failed", unlike for the damaged bytes above.
    r.Certificates.clear();
    EXPECT_EQ(variant(*layer::MarshalEnvelope(r)), "<warning> @ verify failed");
}

TEST_F(ElfVerify, Chains) {
    auto& p = pki::Pki::Get();
    const std::string prog = build("chains");
    auto signedCopy = [&](const std::string& name, const pki::Credential& who) {
        const std::string copy = env.dir / name;
        std::filesystem::copy_file(prog, copy, std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(signCommand(copy, who, {"-no-timestamp"}).status, 0);
        return copy;
    };
    // One RSA signer directly under its root and one SM2 signer below an intermediate, so each
    // needs different files in the directory.
    const std::string direct = signedCopy("direct", signer(Algorithm::kRsa, 2, -3600, 86400, std::nullopt, true));
    const std::string through = signedCopy("through", p.Signer(Algorithm::kSm2, 2));
    EXPECT_EQ(verdict(direct), "<warning> @ Verified successfully!");
    EXPECT_EQ(verdict(through), "<warning> @ Verified successfully!");

    // The files are unchanged; only the authorities are gone, so the failure comes from the chain
    // and not from the signature.
    installAuthorities({});
    EXPECT_EQ(verdict(direct), "<warning> @ verify failed");
    EXPECT_TRUE(has(withoutSites(last.out), "<warning> @ verify root chain failed\n")) << last.out;

    // Only the ".crt" files of the directory itself count.
    installAuthorities({{"root.CRT", &p.Root(Algorithm::kRsa)}, {"root.pem", &p.Root(Algorithm::kRsa)},
                        {"sm2-root.crt", &p.Root(Algorithm::kSm2)}});
    std::filesystem::create_directories(env.dir / "certs/sub");
    p.Intermediate(Algorithm::kSm2).WriteCert(env.dir / "certs/sub/intermediate.crt");
    // The RSA root is present only as ".CRT" and ".pem", and the SM2 intermediate only in a
    // subdirectory. The SM2 root is installed properly, yet its chain still lacks the middle link.
    EXPECT_EQ(verdict(direct), "<warning> @ verify failed");
    EXPECT_EQ(verdict(through), "<warning> @ verify failed");
    // The same certificate one level up completes the chain.
    p.Intermediate(Algorithm::kSm2).WriteCert(env.dir / "certs/sm2-intermediate.crt");
    EXPECT_EQ(verdict(through), "<warning> @ Verified successfully!");
}

TEST_F(ElfVerify, CertificateTypes) {
    const std::string prog = build("types");
    // The number given to signer() isn't the certType in the output: 1 stays 1, but 4 is reported
    // as 3, 3 as 4, 11 as 5, and no policy as 0. An expired app store certificate stays trusted
    // with a warning; an expired developer one gives the same warning and fails.
    struct Case {
        const char* name;
        pki::Credential cred;
        bool trusted;
        const char* warning;  // expected in the output, or null
    } cases[] = {
        {"expired app store", signer(Algorithm::kRsa, 2, -7200, -3600), true,
         "certificate has expired comparing with system time!"},
        {"developer of this machine", signer(Algorithm::kSm2, 1, -3600, 86400, "machine-0042"), true, nullptr},
        {"expired developer of this machine", signer(Algorithm::kRsa, 1, -7200, -3600, "machine-0042"), false,
         "certificate has expired comparing with system time!"},
        {"developer of another machine", signer(Algorithm::kRsa, 1, -3600, 86400, "machine-0043"), false,
         "verify cert failed, certType:  1"},
        {"internal app store", signer(Algorithm::kRsa, 4), false, "verify cert failed, certType:  3"},
        {"type 4", signer(Algorithm::kRsa, 3), false, "verify cert failed, certType:  4"},
        {"type 5", signer(Algorithm::kRsa, 11), false, "verify cert failed, certType:  5"},
        {"type 0", signer(Algorithm::kRsa, 0), false, "verify cert failed, certType:  0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = env.dir / "typed";
        std::filesystem::copy_file(prog, copy, std::filesystem::copy_options::overwrite_existing);
        // Signed in the test process, because the sign command refuses certificates that have
        // expired or name another machine.
        putSignature(copy, container(copy, c.cred));
        EXPECT_EQ(verdict(copy), c.trusted ? "<warning> @ Verified successfully!" : "<warning> @ verify failed");
        if (c.warning != nullptr) {
            EXPECT_TRUE(has(last.out, c.warning)) << last.out;
        }
    }
}

TEST_F(ElfVerify, InternalAppStoreMustBeInstalled) {
    const std::string prog = build("internal");
    const pki::Credential internal = signer(Algorithm::kSm2, 4);
    putSignature(prog, container(prog, internal));
    EXPECT_EQ(verdict(prog), "<warning> @ verify failed");
    // Nothing about the signed file changes between the two verdicts; only the signer's own
    // certificate is installed. Here it lies in a subdirectory and has no extension, unlike the
    // authorities in certs.
    std::filesystem::create_directories(env.dir / "internal_appstore/a");
    internal.WriteCert(env.dir / "internal_appstore/a/signer");
    EXPECT_EQ(verdict(prog), "<warning> @ Verified successfully!");
}

TEST_F(ElfVerify, SigningTime) {
    const std::string prog = build("signtime");
    // Expired half an hour ago: the authority's certificate, valid from an
    // hour before the test started, covers tokens made shortly before that.
    const pki::Credential expired = signer(Algorithm::kRsa, 1, -7200, -1800, "machine-0042");
    // Read from the issued certificate, so that the token times below lie exactly 60 seconds
    // before and 1 second after its end.
    const time_t notAfter = static_cast<time_t>(cert::NewCert(expired.x509()).GetX509NotAfter());
    const std::string copy = env.dir / "stamped";
    auto with = [&](const Bytes& der) {
        std::filesystem::copy_file(prog, copy, std::filesystem::copy_options::overwrite_existing);
        putSignature(copy, der);
        return verdict(copy);
    };

    // With no token the present time counts, and by that the certificate has expired.
    EXPECT_EQ(with(container(prog, expired)), "<warning> @ verify failed");
    // The token shows that the signature existed while the certificate was still valid, which
    // outweighs the expiry since then.
    EXPECT_EQ(with(container(prog, expired, notAfter - 60)), "<warning> @ Verified successfully!");

    EXPECT_EQ(with(container(prog, expired, notAfter + 1)), "<warning> @ verify failed");
    EXPECT_TRUE(has(withoutSites(last.out), "<warning> @ certificate expired!\n")) << last.out;

    // A token of another signature.
    const Bytes foreign = container(prog, expired, notAfter - 60, Bytes(256, 0x33));
    // The time in this token would do, but it covers 256 bytes of 0x33 and not this signature's
    // value.
    EXPECT_EQ(with(foreign), "<warning> @ verify failed");

    // A token from an authority outside the anchors.
    fixtures::tsa::TestTsa stranger(fixtures::tsa::NewThrowawaySigner());
    // Made once without a token, so that the cases below differ only in the tokens appended to the
    // same signature value.
    const Bytes plain = container(prog, expired);
    const Bytes value = layer::UnmarshalSignerInfo(layer::ParseEnvelopes(plain)->front().SignerInfos.front())
                            ->EncryptedDigest;
    EXPECT_EQ(with(withToken(plain, value, notAfter - 60, &stranger)), "<warning> @ verify failed");
    EXPECT_TRUE(has(withoutSites(last.out), "<warning> @ verify signTime:  ")) << last.out;
    // ... unless its root is among the extra anchors.
    env.env["BRIMOR_TSA_ROOTS"] = env.dir.Write("tsa-roots.pem", fixtures::tsa::CertPem(stranger.RootCert()));
    // The same kind of token as in the failure above; only the trusted root has been added.
    EXPECT_EQ(with(withToken(plain, value, notAfter - 60, &stranger)), "<warning> @ Verified successfully!");
    // Removed again, so the cases that follow run with the default anchors.
    env.env.erase("BRIMOR_TSA_ROOTS");

    // The first token counts: a foreign one first spoils a good one after.
    EXPECT_EQ(with(withToken(foreign, value, notAfter - 60)), "<warning> @ verify failed");
    // The reverse order: the good token comes first, and the foreign one behind it does no harm.
    EXPECT_EQ(with(withToken(withToken(plain, value, notAfter - 60), Bytes(256, 0x33), notAfter - 60)),
              "<warning> @ Verified successfully!");
}

TEST_F(ElfVerify, NestedSignatures) {
    auto& p = pki::Pki::Get();
    const std::string prog = build("nested");
    // The first signer stays the outer one; later signers are nested.
    ASSERT_EQ(signCommand(prog, untrusted()).status, 0);
    EXPECT_EQ(verdict(prog), "<warning> @ verify failed");
    RunResult s = signCommand(prog, p.Signer(Algorithm::kSm2, 2));
    ASSERT_EQ(s.status, 0) << s.out;
    // One trusted signature is enough, although the outer one still comes from an untrusted
    // signer.
    EXPECT_EQ(verdict(prog), "<warning> @ Verified successfully!");
    // Both signatures cover the same code data, so this change breaks the trusted one too.
    flip(prog, sectionOffset(prog, ".text"));
    EXPECT_EQ(verdict(prog), "<warning> @ verify failed");

    // A trusted certificate in second place with an untrusted signer first.
    const std::string second = build("second");
    layer::RawSignedData r = layer::ParseEnvelopes(container(second, untrusted()))->front();
    // The certificate is only added to the list; its key signed nothing. A trusted certificate
    // that merely travels along must not lend its trust to the signer.
    r.Certificates.push_back(p.Signer(Algorithm::kRsa, 2).certDer);
    putSignature(second, *layer::MarshalEnvelope(r));
    EXPECT_EQ(verdict(second), "<warning> @ verify failed");
}

TEST_F(ElfVerify, ChunkedFiveMebibytes) {
    // 5 << 20 is 5242880 padding bytes in .text, above the four mebibytes from which signatures
    // carry chunk information.
    const std::string source =
        "__asm__(\".pushsection .text\\n.fill " + std::to_string(5 << 20) +
        ",1,0xc3\\n.popsection\");\nint main(void) { return 0; }\n";
    const std::string prog = build("big", source, {"-O0"});
    RunResult s = signCommand(prog, pki::Pki::Get().Signer(Algorithm::kRsa, 2));
    ASSERT_EQ(s.status, 0) << s.out;
    RunResult ok = verifyCommand(prog, {"-logLevel", "6"});
    EXPECT_EQ(ok.status, 0) << ok.out;
    // Read from the debug log to prove that the chunked path was taken; a plain digest would give
    // the same verdict.
    EXPECT_TRUE(has(ok.out, "[chunkHash] isChunkDigest")) << ok.out;
    // The middle of .text lies some 2.5 MiB into the section, inside the padding.
    flip(prog, sectionOffset(prog, ".text"));
    EXPECT_EQ(verdict(prog), "<warning> @ verify failed");
    EXPECT_TRUE(has(withoutSites(last.out), "<warning> @ failed to verify digest\n")) << last.out;
}

TEST_F(ElfVerify, AppendedForm) {
    elfbuild::MiniElf m;
    m.sections.push_back({".text", 1, 6, std::vector<uint8_t>(4096, 0x90), 16});
    m.segments.push_back({});
    m.sectionHeaders = false;
    m.Build();
    m.segments[0].offset = m.offsets[0];
    m.segments[0].filesz = 4096;
    const std::string path = env.dir / "appended";
    // As in the test above, the segment needs the offsets of the first Build before the final
    // bytes are made.
    elfbuild::WriteBytes(path, m.Build());
    RunResult s = signCommand(path, pki::Pki::Get().Signer(Algorithm::kRsa, 2));
    ASSERT_EQ(s.status, 0) << s.out;
    EXPECT_EQ(verdict(path), "<warning> @ Verified successfully!");
    // There are no section headers to look .text up by, so the offset comes from the builder; 100
    // lies within the 4096 bytes of code.
    flip(path, m.offsets[0] + 100);
    EXPECT_EQ(verdict(path), "<warning> @ verify failed");
}

TEST_F(ElfVerify, FirstGeneration) {
    const auto& cred = pki::Pki::Get().Signer(Algorithm::kRsa, 2);
    const std::string prog = build("firstgen");
    // The signed value: SHA-256 of the 65 bytes of the code data's digest
    // in hexadecimal and a zero byte.
    const auto digest = *sha256::Sha256(codeData(prog));
    std::string text;
    static const char kDigits[] = "0123456789abcdef";
    // High half first, in lower case: 0xa7 becomes "a7". The 32 digest bytes give 64 characters,
    // and the zero byte below makes 65.
    for (uint8_t b : digest) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    text.push_back('\0');
    OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    // The signing context hashes its input with SHA-256 itself, so the text is passed in as it is
    // and not hashed beforehand.
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, cred.pkey()), 1);
    // With a null buffer the call only reports the size needed; the second call writes the
    // signature.
    ASSERT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(text.data()), text.size()), 1);
    std::string signature(len, '\0');
    ASSERT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<uint8_t*>(signature.data()), &len,
                             reinterpret_cast<const uint8_t*>(text.data()), text.size()),
              1);
    // The signature goes in as raw bytes and the certificate as PEM. The digest was taken before
    // either section existed, and adding them doesn't alter the code data.
    putSection(prog, ".brimor.sig", signature);
    putSection(prog, ".brimor.cert", cred.certPem);
    EXPECT_EQ(verdict(prog), "<warning> @ Verified successfully!");
    EXPECT_EQ(verdict(prog, {"-d"}), "<warning> @ Verified successfully!");
    flip(prog, sectionOffset(prog, ".text"));
    // The first version has a failure message of its own, which also shows that this path gave the
    // verdict.
    EXPECT_EQ(verdict(prog), "<warning> @ 签名验证失败");

    // A ".sig" section wins over the first version.
    ASSERT_EQ(signCommand(prog, cred, {"-no-timestamp"}).status, 0);
    // The byte flipped above is still changed, so the first-version signature remains broken.
    // Success can only come from the new ".sig" section, which was made over the changed code.
    EXPECT_EQ(verdict(prog), "<warning> @ Verified successfully!");
}

}  // namespace
