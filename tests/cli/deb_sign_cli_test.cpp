// brimor-deb-sign signing packages and digests as its users run it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

#include "base/settings.h"
#include "deb_cli_support.h"
#include "fixtures/dbus/dbus.h"
#include "fixtures/token/token.h"

namespace {

using debcli::withoutSites;
using pki::Algorithm;
using testsupport::RunResult;

// Expected standard output for argument errors in the store-side form. It is compared as a whole,
// so tabs, runs of blanks and spelling must match the program byte for byte.
const char* const kStoreUsage =
    "Usage brimor-deb-sign control_hash data_hash signInfo_file cert_file [key_file] "
    "[--wosign-conf=wosign_conf] [--timeout TIME] [--no-timestamp] [--force]\n"
    "control_hash      : the control tar file hash data\n"
    "data_hash         : the data tar file hash data\n"
    "signInfo_file     : the file extracted from deb file if exist to save signature data\n"
    "cert_file         : the certificate file for signature\n"
    "key_file          : the key file for signature that could be absent if using u-key\n"
    "--wosign-conf     : the file saving wosign configure file for signature\n"
    "                       if you configure -k or --key-file, the wosign-conf take no effective\n"
    "--force\t\t   : forced to replace signature, this argument can be absent if you need to force-sign\n"
    "--no-timestamp\t   : denote that signature without timestamp, this argument can be absent if you dont`t "
    "signature without timestamp\n"
    "--timeout         : timestamp request timed out\n";

// The expiry notice with its number of days made "N".
std::string anyDays(const std::string& out) {
    // The number depends on the day the tests run, so "days :  2" and "days :  1" both become
    // "days :  N". Output without the notice passes through unchanged, which lets the case tables
    // below use one comparison for all their rows.
    return std::regex_replace(withoutSites(out), std::regex("days :  [0-9]+\n"), "days :  N\n");
}

// Each test gets a new fixture object, and so its own signer files on disk. The tests build a
// package, run the program on it through sign(), then look at the exit status, both output streams
// and the members left in the package. Settings made in env.env or on tsa must come before the run
// they are meant to affect.
class DebSignCli : public debcli::DebCli {
protected:
    // writeSigner yields the certificate path first and the key path second. The second argument
    // is the file stem: "appstore" gives appstore.crt and appstore.key, names that the
    // relative-path test spells out. The two signers use different algorithms, so merging them
    // puts an RSA and an SM2 signer into one signature.
    DebSignCli() {
        auto& p = pki::Pki::Get();
        std::tie(cert, key) = writeSigner(p.Signer(Algorithm::kRsa, 2), "appstore");
        std::tie(otherCert, otherKey) = writeSigner(p.Signer(Algorithm::kSm2, 1), "developer");
    }
    // Takes the arguments only, as the program path is supplied here.
    RunResult sign(std::vector<std::string> args) { return run(BRIMOR_DEB_SIGN, std::move(args)); }

    std::string cert, key, otherCert, otherKey;
};

TEST_F(DebSignCli, SignsEveryCompressionAndTheToolsStillReadThePackage) {
    for (const char* compression : {"xz", "gzip", "zstd"}) {
        SCOPED_TRACE(compression);
        // A package of its own for each compression keeps every pass starting from an unsigned
        // file; a shared one would be refused from the second pass on for holding the same
        // certificate.
        const std::string deb = build(std::string("pkg-") + compression, compression);
        // Taken before signing, to show further down that adding a member leaves the control and
        // data archives as they were.
        const auto before = debcli::memberDigests(deb);
        const std::string ext = debcli::extension(compression);

        RunResult r = sign({"-f", deb, "-c", cert, "-k", key});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(withoutSites(r.out), "<warning> @ sign timestamp success\n<warning> @ Signed successfully!\n");
        EXPECT_EQ(r.err, "");
        // The order matters as well as the names: the signature goes behind the three members that
        // were already there.
        EXPECT_EQ(debcli::members(deb),
                  (std::vector<std::string>{"debian-binary", "control.tar." + ext, "data.tar." + ext, "sign"}));
        const std::string pem = debcli::member(deb, "sign");
        auto block = der::PemDecode(std::string_view(pem));
        // The optional must hold a block before it is dereferenced. A failure here ends the whole
        // test, including the compressions still to come.
        ASSERT_TRUE(block);
        EXPECT_EQ(block->type, "PKCS7");
        // Encoding the decoded bytes again must give the same text, so the member is exactly one
        // PEM block with nothing before or after it.
        EXPECT_EQ(der::PemEncode("PKCS7", block->bytes), pem);
        // Looks for the DER bytes of the certificate inside the decoded signature. This relies on
        // Signer() returning the same certificate here as it did in the constructor.
        EXPECT_TRUE(debcli::contains(block->bytes, pki::Pki::Get().Signer(Algorithm::kRsa, 2).certDer));
        // A lower bound, because one authority serves all three passes.
        EXPECT_GT(tsa.Requests(), 0);

        const auto after = debcli::memberDigests(deb);
        EXPECT_EQ(after.control, before.control);
        EXPECT_EQ(after.data, before.data);

        std::string out;
        // An independent reader has to accept the four-member package. The result is tested before
        // it is dereferenced, so a program that could not be run counts as a failure too.
        auto info = base::RunProgram({"dpkg-deb", "--info", deb}, true, &out);
        EXPECT_TRUE(info && *info == 0) << out;
        EXPECT_NE(out.find("Package: pkg-"), std::string::npos);
        auto contents = base::RunProgram({"dpkg-deb", "--contents", deb}, true, &out);
        EXPECT_TRUE(contents && *contents == 0) << out;
        EXPECT_NE(out.find("./usr/share/pkg-"), std::string::npos);
        expectNoTemporaries();
    }
}

TEST_F(DebSignCli, RelativePathsAndPathsWithBlanks) {
    std::filesystem::create_directories(env.dir / "a dir");
    const std::string deb = env.dir / "a dir/with blank.deb";
    std::filesystem::rename(build("blank"), deb);
    // The relative names have to resolve against env.dir, where the constructor's files and the
    // renamed package lie. The option has a single dash here, while other tests write
    // --no-timestamp; both spellings are accepted.
    RunResult r = sign({"-f", "a dir/with blank.deb", "-c", "appstore.crt", "-k", "appstore.key", "-no-timestamp"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(debcli::members(deb).back(), "sign");
    // Counts requests at the authority itself, which is stronger evidence than a missing timestamp
    // line in the output.
    EXPECT_EQ(tsa.Requests(), 0);
}

TEST_F(DebSignCli, AtLogLevelThreeSuccessIsSilent) {
    const std::string deb = build("quiet");
    // The success lines are logged as warnings, level 4 in the program's own option listing, so
    // level 3 drops them. The exit status is then the only sign of success.
    RunResult r = sign({"-logLevel", "3", "-f", deb, "-c", cert, "-k", key, "--no-timestamp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(DebSignCli, SameCertificateTwiceNeedsForce) {
    const std::string deb = build("twice");
    // Every later check builds on this first signature, so a failure here ends the test.
    ASSERT_EQ(sign({"-f", deb, "-c", cert, "-k", key, "-no-timestamp"}).status, 0);
    const std::string first = debcli::member(deb, "sign");

    RunResult again = sign({"-f", deb, "-c", cert, "-k", key, "-no-timestamp"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(withoutSites(again.out), "<warning> @ here a same certificate present\n");
    // The refusal must not touch the signature that is already stored.
    EXPECT_EQ(debcli::member(deb, "sign"), first);

    RunResult forced = sign({"-f", deb, "-c", cert, "-k", key, "-no-timestamp", "-force"});
    EXPECT_EQ(forced.status, 0) << forced.out;
    EXPECT_EQ(withoutSites(forced.out), "<warning> @ attach sign success\n<warning> @ Signed successfully!\n");
    // Forcing produces a different signature but no second "sign" member: the count stays at
    // debian-binary, control, data and sign.
    EXPECT_NE(debcli::member(deb, "sign"), first);
    EXPECT_EQ(debcli::members(deb).size(), 4u);
    expectNoTemporaries();
}

TEST_F(DebSignCli, AnotherCertificateIsMergedIntoTheSignMember) {
    const std::string deb = build("merged");
    ASSERT_EQ(sign({"-f", deb, "-c", cert, "-k", key}).status, 0);
    // No -force is needed, since this certificate is not in the signature yet.
    RunResult r = sign({"-f", deb, "-c", otherCert, "-k", otherKey});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(withoutSites(r.out),
              "<warning> @ sign timestamp success\n<warning> @ attach sign success\n<warning> @ Signed successfully!\n");
    // The string returned by member() lives only until the end of this statement, so the decoded
    // block must own its bytes for the checks below.
    auto block = der::PemDecode(std::string_view(debcli::member(deb, "sign")));
    ASSERT_TRUE(block);
    auto& p = pki::Pki::Get();
    EXPECT_TRUE(debcli::contains(block->bytes, p.Signer(Algorithm::kRsa, 2).certDer));
    EXPECT_TRUE(debcli::contains(block->bytes, p.Signer(Algorithm::kSm2, 1).certDer));
    EXPECT_EQ(debcli::members(deb).size(), 4u);

    // The second signer is now present as well.
    RunResult again = sign({"-f", deb, "-c", otherCert, "-k", otherKey});
    // The duplicate check therefore covers signers merged in later, not just the first one.
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(withoutSites(again.out), "<warning> @ here a same certificate present\n");
}

TEST_F(DebSignCli, FirstVersionMemberStaysAndGainsASignMember) {
    const std::string deb = build("first-version");
    const auto digests = debcli::memberDigests(deb);
    // The record is made over the two digests joined by a dash, and by the same RSA signer that
    // signs again below.
    const std::string record =
        debcli::firstVersionRecord(digests.control + "-" + digests.data, pki::Pki::Get().Signer(Algorithm::kRsa, 2));
    debcli::putMember(deb, "sign.tar.gz", record);

    RunResult r = sign({"-f", deb, "-c", cert, "-k", key, "-no-timestamp"});
    // Success without -force, although the record comes from the same certificate: the duplicate
    // check does not count the sign.tar.gz member.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(withoutSites(r.out), "<warning> @ Signed successfully!\n");
    EXPECT_EQ(debcli::members(deb),
              (std::vector<std::string>{"debian-binary", "control.tar.xz", "data.tar.xz", "sign.tar.gz", "sign"}));
    // The older record must stay identical byte for byte, not merely be present.
    EXPECT_EQ(debcli::member(deb, "sign.tar.gz"), record);
}

TEST_F(DebSignCli, CertificatesThatCannotSign) {
    auto& p = pki::Pki::Get();
    // Only the certificate path is kept. Each run below passes the appstore key, which does not
    // belong to these certificates, yet the expected message is about the certificate: that check
    // comes before any complaint about the key.
    const std::string expired = writeSigner(p.Expired(), "expired").first;
    const std::string early = writeSigner(p.NotYetValid(), "early").first;
    const std::string noPolicy = writeSigner(p.NoPolicy(), "nopolicy").first;
    // Each row pairs a certificate path with the full expected output. The last two rows differ in
    // how far reading gets: one file does not exist, the other is a readable key file that holds
    // no certificate.
    struct Case {
        std::string cert;
        const char* out;
    } cases[] = {
        {expired,
         "<warning> @ certificate has expired comparing with system time!\nyou should replace a valid certificate or "
         "check your system time at first!\n<warning> @ check cert time\n"},
        // Its validity ends in one or two whole days: the expiry notice comes
        // first.
        {early,
         "<warning> @ Current certificate would expire in days :  N\n"
         "<warning> @ certificate not yet valid comparing with system time!\n<warning> @ check cert time\n"},
        {noPolicy, "<warning> @ certificate lack policy data or machine-id does not match\n"},
        {env.dir / "missing.crt", "<warning> @ failed to read cert data\n"},
        {key, "<warning> @ failed to read certificate from pem\n"},
    };
    const std::string deb = build("refused");
    // The whole file is kept rather than its digests, so a refused run may not change even an
    // archive header.
    const std::string before = debcli::readFile(deb);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        RunResult r = sign({"-f", deb, "-c", c.cert, "-k", key, "-no-timestamp"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(anyDays(r.out), c.out);
        EXPECT_EQ(debcli::readFile(deb), before);
    }
}

TEST_F(DebSignCli, PackagesThatCannotBeSigned) {
    // A file that can be read but is not an archive; the run after it names a file that does not
    // exist. Both end in the same message, so the output does not tell them apart.
    const std::string notAr = env.dir.Write("not-ar.deb", "this is not an archive\n");
    RunResult r = sign({"-f", notAr, "-c", cert, "-k", key, "-no-timestamp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(withoutSites(r.out), "<warning> @ decompress deb file error\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(debcli::readFile(notAr), "this is not an archive\n");

    RunResult missing = sign({"-f", env.dir / "missing.deb", "-c", cert, "-k", key, "-no-timestamp"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(withoutSites(missing.out), "<warning> @ decompress deb file error\n");
    expectNoTemporaries();
}

TEST_F(DebSignCli, SignatureFailuresLeaveThePackageAlone) {
    const std::string deb = build("untouched");
    const std::string before = debcli::readFile(deb);

    // The certificate is valid and the key file is missing, so the failure falls after the
    // certificate checks. Only the status and the package are pinned here, not the wording.
    RunResult noKey = sign({"-f", deb, "-c", cert, "-k", env.dir / "missing.key", "-no-timestamp"});
    EXPECT_EQ(noKey.status, 1);
    EXPECT_EQ(debcli::readFile(deb), before);

    // Set after the missing-key run, which asks for no timestamp and so does not depend on it.
    // From here on the authority refuses, and a signature that needs a timestamp cannot be
    // finished.
    tsa.SetBehaviour(fixtures::tsa::Behaviour::Reject);
    RunResult rejected = sign({"-f", deb, "-c", cert, "-k", key, "-timeout", "5"});
    EXPECT_EQ(rejected.status, 1);
    EXPECT_NE(rejected.out, "");
    // The exact error text is left open; what counts is that something is reported and that it is
    // not success.
    EXPECT_EQ(rejected.out.find("Signed successfully!"), std::string::npos);
    EXPECT_EQ(debcli::readFile(deb), before);
    expectNoTemporaries();
}

TEST_F(DebSignCli, DeveloperBoundToThisMachineSignsWithoutPolicyObject) {
    // The bus has to live until the last run, since the program finds it through the address set
    // in the environment below.
    dbusfixture::PrivateBus bus;
    bus.StartHelper({.id = "brimor-test-machine-0001"});
    env.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
    auto& p = pki::Pki::Get();
    pki::CertSpec spec;
    spec.commonName = "developer bound without policy object";
    spec.key = p.LeafKey(Algorithm::kRsa);
    spec.issuer = &p.Intermediate(Algorithm::kRsa);
    // The empty braces give the policy no qualifier, so these certificates lack a policy object
    // and can only be accepted through their machine id.
    spec.policies = {pki::Policy{pki::PolicyOid(1, 1), {}}};
    spec.machineId = "brimor-test-machine-0001";
    const auto bound = writeSigner(pki::Issue(spec), "bound");
    // The spec is reused with a new name and machine id; key, issuer and policy stay the same. The
    // different outcome can thus be put down to the machine id, which does not match the one the
    // helper reports.
    spec.commonName = "developer bound elsewhere";
    spec.machineId = "another-machine";
    const auto elsewhere = writeSigner(pki::Issue(spec), "elsewhere");

    const std::string deb = build("bound");
    RunResult r = sign({"-f", deb, "-c", bound.first, "-k", bound.second, "-no-timestamp"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(withoutSites(r.out), "<warning> @ Signed successfully!\n");

    const std::string other = build("elsewhere");
    RunResult refused = sign({"-f", other, "-c", elsewhere.first, "-k", elsewhere.second, "-no-timestamp"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(withoutSites(refused.out), "<warning> @ certificate lack policy data or machine-id does not match\n");

    // The store-side form asks for the policy object only.
    const auto digests = debcli::memberDigests(deb);
    // The certificate that was just accepted for the package is refused here. This form also
    // reports differently: status 255 instead of 1, with the reason on standard error.
    RunResult store = sign({digests.control, digests.data, env.dir / "store.sign", bound.first, bound.second,
                            "--no-timestamp"});
    EXPECT_EQ(store.status, 255);
    EXPECT_EQ(store.err, "should have a policy obj in certificate!\n");
    EXPECT_EQ(withoutSites(store.out), "<warning> @ failed to sign deb for store-subcmd\n");
}

TEST_F(DebSignCli, HardwareKeySignsThePackage) {
    testtoken::TestToken token;
    // The token's files are written before its environment is handed to the program.
    token.Write();
    for (const auto& [name, value] : token.Env()) env.env[name] = value;
    auto& p = pki::Pki::Get();
    pki::CertSpec spec;
    spec.commonName = "app store signer on the token";
    EVP_PKEY* tokenKey = token.Key(testtoken::KeyKind::kRsa);
    // The shared_ptr calls EVP_PKEY_free when it goes away, which drops one reference. Taking an
    // extra one first keeps the token's own key alive.
    EVP_PKEY_up_ref(tokenKey);
    spec.key = std::shared_ptr<EVP_PKEY>(tokenKey, EVP_PKEY_free);
    spec.issuer = &p.Intermediate(Algorithm::kRsa);
    // Unlike in the machine-id test, this policy carries a qualifier, so the certificate meets the
    // demand for a policy object in both forms of the command.
    spec.policies = {pki::Policy{pki::PolicyOid(2, 1), {pki::Qualifier{.value = base::settings::PolicyUrl()}}}};
    // Only the certificate path is used. No -k is passed in the runs below, so the key must come
    // from the token named in the configuration.
    const std::string tokenCert = writeSigner(pki::Issue(spec), "token").first;
    const std::string conf = token.WriteWosignConf(testtoken::KeyKind::kRsa);

    const std::string deb = build("hardware");
    RunResult r = sign({"-f", deb, "-c", tokenCert, "-wosign-conf", conf, "-no-timestamp"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The count at the token shows that the signature was made there, and made once. The count
    // runs on, so the store-side run below brings it to 2.
    EXPECT_EQ(token.Count("C_Sign"), 1u);
    EXPECT_EQ(debcli::members(deb).back(), "sign");

    // Store-side: a fifth argument that is an option means the hardware key,
    // and --timeout takes its number.
    const auto digests = debcli::memberDigests(deb);
    const std::string out = env.dir / "store.sign";
    RunResult store = sign({digests.control, digests.data, out, tokenCert, "--timeout", "7", "--wosign-conf=" + conf});
    EXPECT_EQ(store.status, 0) << store.out << store.err;
    EXPECT_EQ(token.Count("C_Sign"), 2u);
    // Only the store-side run asked for a timestamp; the package was signed with -no-timestamp.
    EXPECT_EQ(tsa.Requests(), 1);
    // A result of 0 from rfind with start position 0 means that the text begins with this line.
    EXPECT_EQ(debcli::readFile(out).rfind("-----BEGIN PKCS7-----\n", 0), 0u);
}

TEST_F(DebSignCli, StoreSideFormSignsDigestsIntoAFile) {
    const std::string deb = build("store");
    const auto digests = debcli::memberDigests(deb);
    const std::string out = env.dir / "signinfo";

    // With five positional arguments and no -f, the program signs the two digests and writes the
    // result to the third argument. The package itself is not passed.
    RunResult r = sign({digests.control, digests.data, out, cert, key, "--no-timestamp"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(withoutSites(r.out), "<warning> @ success to sign deb for store-subcmd\n");
    EXPECT_EQ(r.err, "");
    const std::string first = debcli::readFile(out);
    auto block = der::PemDecode(std::string_view(first));
    ASSERT_TRUE(block);
    // The file holds one PEM block and nothing else, as the package's "sign" member does.
    EXPECT_EQ(der::PemEncode("PKCS7", block->bytes), first);

    // The same certificate again: refused without --force, merged with it.
    RunResult again = sign({digests.control, digests.data, out, cert, key, "--no-timestamp"});
    // The file written by the first run is now the input as well as the output, and that is where
    // the duplicate is found. A refusal must leave it unchanged.
    EXPECT_EQ(again.status, 255);
    EXPECT_EQ(again.err, "Here a same certificate present!\n");
    EXPECT_EQ(withoutSites(again.out), "<warning> @ failed to sign deb for store-subcmd\n");
    EXPECT_EQ(debcli::readFile(out), first);

    RunResult forced = sign({digests.control, digests.data, out, cert, key, "--force", "--no-timestamp"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    // Here the "attach" line comes without the log prefix that it has when a package is signed.
    EXPECT_EQ(withoutSites(forced.out), "attach sign success\n<warning> @ success to sign deb for store-subcmd\n");

    // Another certificate, with a timestamp.
    RunResult other = sign({digests.control, digests.data, out, otherCert, otherKey, "--timeout=9"});
    // A different certificate is merged without --force, just as with a package. The timeout is
    // joined by "=" here, while the hardware-key test gives it as a separate argument.
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(withoutSites(other.out),
              "<warning> @ sign timestamp success\nattach sign success\n<warning> @ success to sign deb for store-subcmd\n");
    // The three earlier runs had --no-timestamp, so the single request belongs to the last one.
    EXPECT_EQ(tsa.Requests(), 1);
    expectNoTemporaries();
}

TEST_F(DebSignCli, StoreSideFormWritesNewFilesWithTheUmask) {
    const std::string out = env.dir / "new.sign";
    // The digests are plain text arguments, so made-up strings of 64 characters will do and no
    // package has to be built.
    RunResult r = sign({std::string(64, 'a'), std::string(64, 'b'), out, cert, key, "--no-timestamp"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The tests' umask is the process's; 0666 less it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The & 0777 leaves out the file type bits. With a mask of 022 the expected mode is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(DebSignCli, StoreSideFormFailures) {
    const std::string out = env.dir / "signinfo";
    const std::string h(64, 'a');
    auto& p = pki::Pki::Get();
    const std::string expired = writeSigner(p.Expired(), "expired").first;
    const std::string early = writeSigner(p.NotYetValid(), "early").first;
    // Argument errors put the usage on standard output and leave standard error empty; certificate
    // errors put their reason on standard error. The early certificate fills both, since the
    // expiry notice is a log line.
    struct Case {
        std::vector<std::string> args;
        const char* out;  // standard output before the final log line
        const char* err;
    } cases[] = {
        {{h, h, out, cert, key, "--verbose"}, kStoreUsage, ""},
        {{h, h, out, cert, key, "--help"}, kStoreUsage, ""},
        {{h, h, out, cert, key, "--timeout", "soon"}, kStoreUsage, ""},
        {{h, h, out, cert, key, "--force=1"}, kStoreUsage, ""},
        {{h, h, out, cert, key, "-k", key}, kStoreUsage, ""},
        {{h, h, out, env.dir / "missing.crt", key, "--no-timestamp"}, "", "failed to read cert data"},
        {{h, h, out, expired, key, "--no-timestamp"},
         "",
         "certificate has expired comparing with system time!\nyou should replace a valid certificate or check your "
         "system time at first!\n"},
        {{h, h, out, early, key, "--no-timestamp"},
         "<warning> @ Current certificate would expire in days :  N\n",
         "certificate not yet valid comparing with system time!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunResult r = sign(c.args);
        EXPECT_EQ(r.status, 255);
        // Each failure ends with the same log line, so it is added here and not repeated in the
        // table.
        EXPECT_EQ(anyDays(r.out), std::string(c.out) + "<warning> @ failed to sign deb for store-subcmd\n");
        EXPECT_EQ(r.err, c.err);
        // Checked after every row, as they all share one output path: a file left by one row would
        // also become input for the next.
        EXPECT_FALSE(std::filesystem::exists(out));
    }

    // A timestamp authority that refuses: nothing is written.
    tsa.SetBehaviour(fixtures::tsa::Behaviour::Reject);
    RunResult rejected = sign({h, h, out, cert, key, "--timeout", "5"});
    EXPECT_EQ(rejected.status, 255);
    EXPECT_NE(rejected.err, "");
    EXPECT_FALSE(std::filesystem::exists(out));
    expectNoTemporaries();
}

TEST_F(DebSignCli, DashDOrDashTAnywhereDisablesTheStoreSideForm) {
    const std::string h(64, 'a');
    // Neither word needs a value or a sensible place to have this effect; here each comes last,
    // behind five arguments that would otherwise be signed.
    for (const char* word : {"-d", "-t"}) {
        SCOPED_TRACE(word);
        RunResult r = sign({h, h, env.dir / "signinfo", cert, key, word});
        EXPECT_EQ(r.status, 0);
        // Compares the beginning only, because more output may follow the notice.
        EXPECT_EQ(withoutSites(r.out).rfind("<warning> @ deb-corbanex：Warning: nothing to do\n", 0), 0u);
        EXPECT_FALSE(std::filesystem::exists(env.dir / "signinfo"));
    }
    // Three arguments are not enough for it either.
    RunResult few = sign({h, h, env.dir / "signinfo"});
    // Status 0 although nothing was signed, so a caller cannot tell this from success by the
    // status alone.
    EXPECT_EQ(few.status, 0);
    EXPECT_EQ(withoutSites(few.out).rfind("<warning> @ deb-corbanex：Warning: nothing to do\n", 0), 0u);
}

}  // namespace
