// brimor-deb-verify on packages signed by brimor-deb-sign (both of its
// forms) and by hand-made first-version records, as its users run it.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <tuple>

#include "deb_cli_support.h"

namespace {

using debcli::withoutSites;
using pki::Algorithm;
using testsupport::RunResult;

// Compared with the whole of standard error, so a test that uses it also shows that nothing else
// was written there. The warnings go to standard output and are checked apart.
const char* const kVerified = "[INFO] signature verified!\n";
const char* const kFailed = "[ERROR] verify deb file failed!\n";

// Matched to the last byte when -t is out of range. The colon after DEB is a full-width character,
// so retyping it as ASCII would break the comparison.
const char* const kVerifyUsage =
    "<warning> @ Usage: \n\tverify DEB： brimor-deb-verify -f DEB_FILENAME [-t cert-type] [-d]\noption:\n";

// The common name of a certificate.
std::string commonName(X509* cert) {
    // The zeroed buffer gives an empty string for a subject without a common name, because the
    // OpenSSL call then returns without writing. A name longer than 255 bytes would be cut.
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

// The common names of the subjects of the certificate texts in `out`, in
// order.
std::vector<std::string> dumpedSubjects(const std::string& out) {
    std::vector<std::string> names;
    // The line break and eight spaces anchor the match to a Subject line of the certificate text,
    // so "Subject Public Key Info:" is not taken. The name ends at a comma or line break and must
    // be the last part of the line: "Subject: O=x, CN=Alice" gives "Alice".
    std::regex subject("\n        Subject: [^\n]*CN=([^,\n]+)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), subject); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

// Fixture that gives each test two signers on disk and runs both programs on packages made by the
// base class. Tests build or sign a package, change some of its members, and then compare exit
// status, standard output and standard error separately.
class DebVerifyCli : public debcli::DebCli {
protected:
    DebVerifyCli() {
        auto& p = pki::Pki::Get();
        std::tie(cert, key) = writeSigner(p.Signer(Algorithm::kRsa, 2), "appstore");
        // An SM2 app-store signer under another policy identifier, so that its
        // signature is nested beside the first one's rather than replacing it.
        std::tie(otherCert, otherKey) = writeSigner(p.Signer(Algorithm::kSm2, 2, 2), "sm2-appstore");
    }
    // Neither wrapper checks the exit status. A test whose later steps rest on a signature has to
    // assert the status itself.
    RunResult sign(std::vector<std::string> args) { return run(BRIMOR_DEB_SIGN, std::move(args)); }
    RunResult verify(std::vector<std::string> args) { return run(BRIMOR_DEB_VERIFY, std::move(args)); }

    // A package signed by the app-store signer (with a timestamp unless told
    // otherwise).
    std::string signedPackage(const std::string& name, const std::string& compression = "xz",
                              bool timestamp = true) {
        // A failed signing is recorded with EXPECT, so the path is returned even then and the
        // calling test runs on with a package that is not signed.
        const std::string deb = build(name, compression);
        std::vector<std::string> args{"-f", deb, "-c", cert, "-k", key};
        // With a timestamp, the authority's certificate joins those that -d prints. Tests that
        // count or list certificates depend on this choice.
        if (!timestamp) args.push_back("-no-timestamp");
        RunResult r = sign(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return deb;
    }

    // Replaces the member `name` of `deb` by that of the package `from`.
    void transplant(const std::string& deb, const std::string& from, const std::string& name) {
        // Both packages must hold a member of exactly this name, so they have to be built with the
        // same compression. The signature in `deb` is not touched and goes on covering the old
        // contents.
        debcli::putMember(deb, name, debcli::member(from, name));
    }

    // Fits second-version signatures alone: a package accepted through its first-version record
    // prints nothing on standard output and would fail the second comparison.
    void expectVerified(const std::vector<std::string>& args) {
        RunResult r = verify(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(withoutSites(r.out), "<warning> @ verify success\n");
        EXPECT_EQ(r.err, kVerified);
    }

    // Paths of the PEM files handed to -c and -k: the RSA app-store signer first, then the SM2 one
    // used for merging.
    std::string cert, key, otherCert, otherKey;
};

TEST_F(DebVerifyCli, SignedPackagesVerify) {
    for (const char* compression : {"xz", "gzip", "zstd"}) {
        SCOPED_TRACE(compression);
        const std::string deb = signedPackage(std::string("pkg-") + compression, compression);
        // Read after signing, so the comparison below covers the signature member as well as the
        // payload.
        const std::string before = debcli::readFile(deb);
        expectVerified({"-f", deb});
        EXPECT_EQ(debcli::readFile(deb), before) << "verification only reads";
        expectNoTemporaries();
    }
    // Without a timestamp, and through a relative path.
    signedPackage("plain", "xz", false);
    // The bare name resolves because the program runs in the directory where the packages are
    // built.
    expectVerified({"-f", "plain.deb"});
}

TEST_F(DebVerifyCli, ChangedControlOrDataMembersFail) {
    // Built under another name and with another payload. Both of its members have to differ from
    // those of the signed package, or the transplant would change nothing and the expected failure
    // would not come.
    const std::string other = build("other", "xz", "another payload\n");
    for (const char* name : {"data.tar.xz", "control.tar.xz"}) {
        SCOPED_TRACE(name);
        // Gives "changed-data" or "changed-control", a newly signed package for each round, so
        // that one member at a time is wrong.
        const std::string deb = signedPackage(std::string("changed-") + (name[0] == 'd' ? "data" : "control"));
        transplant(deb, other, name);
        RunResult r = verify({"-f", deb});
        EXPECT_EQ(r.status, 1);
        // Two reports are expected: one from the check of the signature itself, then the closing
        // one for the package.
        EXPECT_EQ(withoutSites(r.out), "<warning> @ verify failed\n<warning> @ failed to verify signature\n");
        EXPECT_EQ(r.err, kFailed);
    }
    // Other members are not covered.
    const std::string deb = signedPackage("extra");
    debcli::putMember(deb, "debian-binary", "2.0\n");
    // A member the signature does not cover. The control and data digests stay the same, so the
    // package still verifies.
    debcli::putMember(deb, "zz-notes", "not signed\n");
    expectVerified({"-f", deb});
}

TEST_F(DebVerifyCli, MergedSignaturesVerifyAndDumpEveryCertificate) {
    const std::string deb = signedPackage("merged");
    // The second signer takes no timestamp, so the authority appears once in the dump: three
    // certificates are expected below, not four.
    ASSERT_EQ(sign({"-f", deb, "-c", otherCert, "-k", otherKey, "-no-timestamp"}).status, 0);
    expectVerified({"-f", deb});

    RunResult r = verify({"-f", deb, "-d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kVerified);
    auto& p = pki::Pki::Get();
    // The first signer, its timestamp authority, then the nested signer.
    EXPECT_EQ(dumpedSubjects(r.out),
              (std::vector<std::string>{commonName(p.Signer(Algorithm::kRsa, 2).x509()), commonName(tsa.TsaCert()),
                                        commonName(p.Signer(Algorithm::kSm2, 2, 2).x509())}));
    // With -d the certificate texts come before the verdict on standard output, so just the end is
    // compared.
    EXPECT_TRUE(withoutSites(r.out).ends_with("<warning> @ verify success\n"));

    // The outer signer is no longer trusted: the nested one still verifies.
    std::filesystem::remove(env.env["BRIMOR_CERT_DIR"] + "/rsa-root.crt");
    // The SM2 signer chains to a root of its own, which is still installed. One signer that
    // verifies is enough for the whole package.
    RunResult nested = verify({"-f", deb});
    EXPECT_EQ(nested.status, 0) << nested.out;
    EXPECT_EQ(nested.err, kVerified);
}

// Separates two outcomes. Without a readable PEM signature the program reports missing signature
// data on standard error and leaves standard output empty. Text that has PEM form but no PKCS7
// inside gets further, and its warnings go to standard output instead.
TEST_F(DebVerifyCli, PackagesWithoutUsableSignatures) {
    const std::string unsignedDeb = build("unsigned");
    const std::string notPem = build("not-pem");
    debcli::putMember(notPem, "sign", "this is not PEM text\n");
    const std::string garbage = build("garbage");
    debcli::putMember(garbage, "sign", "-----BEGIN PKCS7-----\nAAECAwQ=\n-----END PKCS7-----\n");
    const std::string notAr = env.dir.Write("not-ar.deb", "plain text\n");
    struct Case {
        std::string deb;
        const char* out;
        const char* err;
    } cases[] = {
        {unsignedDeb, "", "cannot find signinfo in deb file\n"},
        {notPem, "", "cannot find signinfo in deb file\n"},
        {garbage, "<warning> @ failed to verify pkcs7\n<warning> @ failed to verify signature\n", ""},
        {notAr, "", "cannot find signinfo in deb file\n"},
        {env.dir / "missing.deb", "", "cannot find signinfo in deb file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deb);
        RunResult r = verify({"-f", c.deb});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(withoutSites(r.out), c.out);
        // The closing failure line follows in every case, including the one whose own error text
        // is empty.
        EXPECT_EQ(r.err, std::string(c.err) + kFailed);
    }
    // Checked after the loop, so files left behind by any of the failed runs would show here.
    expectNoTemporaries();
}

TEST_F(DebVerifyCli, ArchivesThatCannotBeExtracted) {
    // The signature member is read; the member after it claims more bytes
    // than the file holds, so the archive cannot be read through.
    const std::string signedDeb = signedPackage("source", "xz", false);
    // Makes one ar member header. The widths 16+12+6+6+8+10 and the two closing characters add up
    // to 60 bytes, and the 61st place in the buffer is for the terminating zero. Widths are
    // minimums, so a longer field would shift those after it.
    auto header = [](const std::string& name, size_t size) {
        char h[61];
        std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "100644", size);
        return std::string(h, 60);
    };
    std::string archive = debcli::arArchive({{"debian-binary", debcli::member(signedDeb, "debian-binary")},
                                             {"control.tar.xz", debcli::member(signedDeb, "control.tar.xz")},
                                             {"data.tar.xz", debcli::member(signedDeb, "data.tar.xz")},
                                             {"sign", debcli::member(signedDeb, "sign")}});
    // The header promises 1 << 20 = 1048576 bytes and five follow. It has to come after "sign", so
    // that the signature can be found before the reader runs into the damage.
    archive += header("_extra", 1 << 20) + "short";
    const std::string deb = env.dir.Write("truncated.deb", archive);

    RunResult r = verify({"-f", deb});
    EXPECT_EQ(r.status, 1);
    // A different message from the one for missing signature data, which shows that the signature
    // was found and the run stopped at extraction.
    EXPECT_EQ(withoutSites(r.out), "<warning> @ decompress deb file error\n");
    EXPECT_EQ(r.err, std::string("extract deb_file failed!\n") + kFailed);
    expectNoTemporaries();
}

TEST_F(DebVerifyCli, MalformedArchivesAreReportedNeverCrash) {
    // Takes the size as text, unlike the helper in the test above, so that a field such as "12x"
    // can be written.
    auto header = [](const std::string& name, const std::string& size) {
        char h[61];
        std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10s`\n", name.c_str(), "0", "0", "0", "100644",
                      size.c_str());
        return std::string(h, 60);
    };
    const std::string pem = "-----BEGIN PKCS7-----\nAAECAwQ=\n-----END PKCS7-----\n";
    // `out` is the expected standard output and `err` what precedes the closing line on standard
    // error. In the refused case the offset is 8 because the first header follows the 8-byte
    // magic, and the size is quoted with its padding: three characters and seven spaces fill the
    // 10-byte field.
    struct Case {
        const char* name;
        std::string bytes;
        const char* out;
        const char* err;
    } cases[] = {
        {"empty file", "", "", "cannot find signinfo in deb file\n"},
        {"global header only", "!<arch>\n", "", "cannot find signinfo in deb file\n"},
        {"truncated header", "!<arch>\n" + header("sign/", "10").substr(0, 30), "",
         "cannot find signinfo in deb file\n"},
        // A size field read one way by one reader and another by the next:
        // the package is refused outright.
        {"size not a number", "!<arch>\n" + header("sign/", "12x") + pem,
         "<warning> @ deb package refused: malformed size field \"12x       \" of member \"sign\" at offset 8\n",
         "extract deb_file failed!\n"},
        {"size beyond the file", "!<arch>\n" + header("sign", "99999999") + pem, "",
         "cannot find signinfo in deb file\n"},
        {"first version beyond the file", "!<arch>\n" + header("sign.tar.gz", "4620") + "abc", "",
         "cannot find signinfo in deb file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is written anew for each case, and the verifier runs before the signer, because
        // a signer that accepts the archive may rewrite it.
        const std::string deb = env.dir.Write("malformed.deb", c.bytes);
        RunResult r = verify({"-f", deb});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(withoutSites(r.out), c.out);
        EXPECT_EQ(r.err, std::string(c.err) + kFailed);

        // The signer refuses what ar cannot read, and never crashes.
        RunResult s = sign({"-f", deb, "-c", cert, "-k", key, "-no-timestamp"});
        // Both answers are allowed because some of these inputs may be signable. Any other status
        // counts as a crash.
        EXPECT_TRUE(s.status == 0 || s.status == 1) << s.status;
        expectNoTemporaries();
    }
}

TEST_F(DebVerifyCli, FirstVersionRecords) {
    auto& p = pki::Pki::Get();
    const pki::Credential& signer = p.Signer(Algorithm::kRsa, 2);
    const std::string deb = build("first");
    const auto digests = debcli::memberDigests(deb);
    // The signed text is the two digests joined by a hyphen, control first. Another order or
    // separator would sign a text the verifier does not expect.
    const std::string record = debcli::firstVersionRecord(digests.control + "-" + digests.data, signer);
    debcli::putMember(deb, "sign.tar.gz", record);

    RunResult r = verify({"-f", deb});
    EXPECT_EQ(r.status, 0) << r.out;
    // Success through a first-version record is silent on standard output, which is why the shared
    // helper for verified packages is not used here.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kVerified);
    // -d has nothing to show for the first version.
    RunResult dumped = verify({"-f", deb, "-d"});
    EXPECT_EQ(dumped.out, "");
    EXPECT_EQ(dumped.err, kVerified);

    // Records that do not verify.
    std::string longCert = record;
    // The certificate length is little-endian from offset 4. Bytes 01 20 read as 0x2001 = 8193,
    // more than the whole record can hold.
    longCert[4] = '\x01';
    longCert[5] = '\x20';  // 8193
    std::string negative = record;
    // Offset 4104 + 3 is the top byte of the little-endian signature length, so 0x80 there sets
    // the sign bit of the 32-bit number.
    negative[4104 + 3] = '\x80';
    std::string flipped = record;
    // Flipping a bit changes the byte whatever it held. Assigning a fixed value might by chance
    // leave the signature as it was.
    flipped[4108 + 7] ^= 1;
    // A well-formed record with a real signature, but over the text "0-0", which is not the digest
    // text of a package.
    const std::string other = debcli::firstVersionRecord("0-0", signer);
    struct Case {
        const char* name;
        std::string record;
    } cases[] = {
        {"short", record.substr(0, 4619)},
        {"certificate too long", longCert},
        {"negative signature length", negative},
        {"signature changed", flipped},
        {"other digest text", other},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bad = build("bad-first");
        debcli::putMember(bad, "sign.tar.gz", c.record);
        RunResult failed = verify({"-f", bad});
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(withoutSites(failed.out), "<warning> @ failed to verify signature\n");
        EXPECT_EQ(failed.err, kFailed);
    }

    // A changed data member.
    transplant(deb, build("other", "xz", "another payload\n"), "data.tar.xz");
    // The good record is still in the package. What no longer matches is the data digest it was
    // signed over.
    RunResult changed = verify({"-f", deb});
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(changed.err, kFailed);
}

TEST_F(DebVerifyCli, BothVersions) {
    auto& p = pki::Pki::Get();
    // A first-version record that fails, and a second-version signature that
    // verifies: success, and no report of the first failure.
    const std::string deb = build("both");
    debcli::putMember(deb, "sign.tar.gz", debcli::firstVersionRecord("0-0", p.Signer(Algorithm::kRsa, 2)));
    ASSERT_EQ(sign({"-f", deb, "-c", cert, "-k", key, "-no-timestamp"}).status, 0);
    // The helper compares all of standard output, so a warning about the failed first-version
    // record would make this fail.
    expectVerified({"-f", deb});

    // Both fail: only the second version's report.
    debcli::putMember(deb, "sign", "not PEM\n");
    RunResult r = verify({"-f", deb});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("cannot find signinfo in deb file\n") + kFailed);

    // A valid first-version record is enough.
    const auto digests = debcli::memberDigests(deb);
    debcli::putMember(deb, "sign.tar.gz",
                      debcli::firstVersionRecord(digests.control + "-" + digests.data, p.Signer(Algorithm::kRsa, 2)));
    // The "sign" member is still the unusable text from the step before, so this success can come
    // from the first-version record alone, and the bad member goes unreported.
    RunResult first = verify({"-f", deb});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, kVerified);
}

TEST_F(DebVerifyCli, RequestedCertificateTypes) {
    auto& p = pki::Pki::Get();
    const std::string appStore = signedPackage("appstore", "xz", false);
    const std::string fourthDeb = build("fourth");
    // The number given to the test PKI is not the type the verifier reports: signer 3 counts as
    // type 4 and, in the next test, signer 4 counts as type 3.
    const auto fourth = writeSigner(p.Signer(Algorithm::kRsa, 3), "fourth");
    ASSERT_EQ(sign({"-f", fourthDeb, "-c", fourth.first, "-k", fourth.second, "-no-timestamp"}).status, 0);

    const char* typeRefused = "<warning> @ check current certificate failed\n<warning> @ verify failed\n"
                              "<warning> @ failed to verify signature\n";
    // Request 0 asks for no particular type. It accepts the app-store signer but not the fourth
    // kind, which passes just when type 4 is named.
    struct Case {
        std::string deb;
        const char* type;
        const char* out;  // nullptr: verified
    } cases[] = {
        {appStore, "0", nullptr},
        {appStore, "2", nullptr},
        {appStore, "1", typeRefused},
        {appStore, "3", typeRefused},
        {appStore, "4", typeRefused},
        {fourthDeb, "0",
         "<warning> @ verify cert failed, certType:  4\n<warning> @ verify failed\n"
         "<warning> @ failed to verify signature\n"},
        {fourthDeb, "4", nullptr},
        {fourthDeb, "2", typeRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deb + " -t " + c.type);
        // Each case runs with -f and with the bare path, and both forms must give the same verdict
        // and the same text.
        for (bool positional : {false, true}) {
            RunResult r = positional ? verify({c.deb, "-t", c.type}) : verify({"-f", c.deb, "-t", c.type});
            if (c.out == nullptr) {
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_EQ(withoutSites(r.out), "<warning> @ verify success\n");
                EXPECT_EQ(r.err, kVerified);
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(withoutSites(r.out), c.out);
                EXPECT_EQ(r.err, kFailed);
            }
        }
    }

    // Out of range: refused before anything is read.
    for (const char* type : {"5", "-1"}) {
        // 5 and -1 lie just outside the accepted 0 to 4. The status is 0 here, so the usage text
        // is what tells this answer from a verification.
        RunResult r = verify({"-f", appStore, "-t", type});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(withoutSites(r.out), std::string("<warning> @ deb verify -t type (1/2/3) failed\n") + kVerifyUsage);
    }
}

// The certificate type asked for with -t holds for a first-version record
// as it does for a second-version signature, signer by signer: the same
// verdict and the same warnings, but for the "verify failed" line that only
// the second version's verifier logs.
TEST_F(DebVerifyCli, RequestedTypesHoldForBothVersions) {
    auto& p = pki::Pki::Get();
    // The two refusals differ in cause and message: the signer is not of the type asked for, or
    // the type fits the request but the certificate itself is not accepted.
    enum Verdict { kAccepted, kTypeRefused, kCertRefused };
    // `type` is the number printed in the warning, and `byRequest` is indexed by the -t value. The
    // app-store row is accepted at 0 and 2 and refused for its type at 1, 3 and 4.
    const struct Signer {
        const char* name;
        const pki::Credential& credential;
        int type;
        Verdict byRequest[5];  // -t 0 to 4
    } signers[] = {
        {"developer of another machine", p.Developer(Algorithm::kRsa, "elsewhere"), 1,
         {kCertRefused, kAccepted, kTypeRefused, kTypeRefused, kTypeRefused}},
        {"app store", p.Signer(Algorithm::kRsa, 2), 2,
         {kAccepted, kTypeRefused, kAccepted, kTypeRefused, kTypeRefused}},
        {"internal app store, not installed", p.Signer(Algorithm::kRsa, 4), 3,
         {kCertRefused, kTypeRefused, kTypeRefused, kAccepted, kTypeRefused}},
        {"fourth kind", p.Signer(Algorithm::kRsa, 3), 4,
         {kCertRefused, kTypeRefused, kTypeRefused, kTypeRefused, kAccepted}},
    };
    for (const Signer& signer : signers) {
        const auto [certPath, keyPath] = writeSigner(signer.credential, "typed");
        const std::string second = build("second");
        ASSERT_EQ(sign({"-f", second, "-c", certPath, "-k", keyPath, "-no-timestamp"}).status, 0) << signer.name;
        const std::string first = build("first");
        // Taken from the package that will carry the record. The digests of the other package
        // would not do, as the two are built under different names.
        const auto digests = debcli::memberDigests(first);
        debcli::putMember(first, "sign.tar.gz",
                          debcli::firstVersionRecord(digests.control + "-" + digests.data, signer.credential));
        for (int requested = 0; requested <= 4; ++requested) {
            const Verdict verdict = signer.byRequest[requested];
            const std::string type = std::to_string(requested);
            std::string refusal;
            if (verdict == kTypeRefused) refusal = "<warning> @ check current certificate failed\n";
            // For the developer signer and -t 0 this gives "certType:  1". The two spaces are part
            // of the program's message.
            if (verdict == kCertRefused)
                refusal = "<warning> @ verify cert failed, certType:  " + std::to_string(signer.type) + "\n";
            for (bool firstVersion : {false, true}) {
                SCOPED_TRACE(std::string(signer.name) + ", -t " + type + (firstVersion ? ", first version" : ""));
                RunResult r = verify({"-f", firstVersion ? first : second, "-t", type});
                if (verdict == kAccepted) {
                    EXPECT_EQ(r.status, 0) << r.out;
                    EXPECT_EQ(withoutSites(r.out), firstVersion ? "" : "<warning> @ verify success\n");
                    EXPECT_EQ(r.err, kVerified);
                } else {
                    EXPECT_EQ(r.status, 1);
                    // For the app-store signer and -t 1, the second version gives the type
                    // warning, "verify failed" and the closing warning. The first version gives
                    // the same without the middle line.
                    EXPECT_EQ(withoutSites(r.out), refusal + (firstVersion ? "" : "<warning> @ verify failed\n") +
                                                       "<warning> @ failed to verify signature\n");
                    EXPECT_EQ(r.err, kFailed);
                }
            }
        }
    }
}

TEST_F(DebVerifyCli, PositionalForms) {
    const std::string deb = signedPackage("positional", "xz", false);
    expectVerified({deb});
    expectVerified({"positional.deb", "-t", "2"});
    expectVerified({deb, "-t", "x"});  // not a number: 0

    RunResult dumped = verify({deb, "-t", "2", "-d"});
    EXPECT_EQ(dumped.status, 0);
    EXPECT_EQ(dumpedSubjects(dumped.out),
              (std::vector<std::string>{commonName(pki::Pki::Get().Signer(Algorithm::kRsa, 2).x509())}));
    RunResult dumpOnly = verify({deb, "-d"});
    EXPECT_EQ(dumpOnly.status, 0);
    // One certificate, since the package was signed without a timestamp.
    EXPECT_EQ(dumpedSubjects(dumpOnly.out).size(), 1u);

    // Type 1 refuses this signer here, which gives the last call its meaning: it passes the same
    // -t 1 with one argument more and must succeed without a dump. The six arguments counted there
    // include the program's name.
    RunResult refused = verify({deb, "-t", "1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, kFailed);

    // Six arguments and more: neither type nor dump.
    expectVerified({deb, "-t", "1", "-d", "extra"});
}

TEST_F(DebVerifyCli, LogLevelThreeKeepsOnlyTheFinalLine) {
    const std::string deb = signedPackage("quiet", "xz", false);
    // The level silences the certificate dump as well as the warnings, so -d leaves standard
    // output empty.
    RunResult ok = verify({"-logLevel", "3", "-f", deb, "-d"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(ok.err, kVerified);

    transplant(deb, build("other", "xz", "another payload\n"), "data.tar.xz");
    RunResult failed = verify({"-logLevel", "3", "-f", deb});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, kFailed);

    const std::string unsignedDeb = build("unsigned");
    RunResult none = verify({"-logLevel", "3", "-f", unsignedDeb});
    EXPECT_EQ(none.status, 1);
    // The missing-signature line goes to standard error and stays at this level, so two lines
    // remain for an unsigned package.
    EXPECT_EQ(none.err, std::string("cannot find signinfo in deb file\n") + kFailed);
}

TEST_F(DebVerifyCli, StoreSideSignaturesMatchThePackageForm) {
    // The store signs the digests the test computes; the signature, put into
    // the package as its "sign" member, verifies.
    const std::string deb = build("store");
    const auto digests = debcli::memberDigests(deb);
    const std::string signInfo = env.dir / "sign";
    // This form is given the two digests and a signature file, not the package. No timestamp
    // option is passed, so the authority's certificate appears in the dump further down.
    RunResult stored = sign({digests.control, digests.data, signInfo, cert, key});
    ASSERT_EQ(stored.status, 0) << stored.out << stored.err;
    // ar names a member after the last part of the path, so the signature file has to be called
    // "sign".
    debcli::ar({"r", deb, signInfo});
    expectVerified({"-f", deb});

    // The package form merges another signer into it, and the store merges a
    // third into what the package then holds.
    ASSERT_EQ(sign({"-f", deb, "-c", otherCert, "-k", otherKey, "-no-timestamp"}).status, 0);
    // The store form merges into what the signature file already holds, so the package's merged
    // signature is copied there first. The temporary stream closes at the end of the statement,
    // which puts the text on disk before the signer reads it.
    std::ofstream(signInfo, std::ios::trunc) << debcli::member(deb, "sign");
    const auto third = writeSigner(pki::Pki::Get().Signer(Algorithm::kRsa, 4), "internal");
    // This form is given the option with two hyphens, the package form with one.
    RunResult merged = sign({digests.control, digests.data, signInfo, third.first, third.second, "--no-timestamp"});
    ASSERT_EQ(merged.status, 0) << merged.err;
    debcli::ar({"r", deb, signInfo});
    RunResult dumped = verify({"-f", deb, "-d"});
    EXPECT_EQ(dumped.status, 0);
    auto& p = pki::Pki::Get();
    EXPECT_EQ(dumpedSubjects(dumped.out),
              (std::vector<std::string>{commonName(p.Signer(Algorithm::kRsa, 2).x509()), commonName(tsa.TsaCert()),
                                        commonName(p.Signer(Algorithm::kSm2, 2, 2).x509()),
                                        commonName(p.Signer(Algorithm::kRsa, 4).x509())}));

    // Digests of another package do not verify.
    const std::string other = build("store-other", "xz", "another payload\n");
    const auto otherDigests = debcli::memberDigests(other);
    // A directory of its own, because the file must again be called "sign" and the first one is
    // still in the way.
    const std::string otherInfo = env.dir / "other/sign";
    std::filesystem::create_directories(env.dir / "other");
    ASSERT_EQ(sign({otherDigests.control, otherDigests.data, otherInfo, cert, key, "--no-timestamp"}).status, 0);
    const std::string wrong = build("store-wrong");
    debcli::ar({"r", wrong, otherInfo});
    RunResult refused = verify({"-f", wrong});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, kFailed);
}

}  // namespace
