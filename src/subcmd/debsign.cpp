// The package signer's store-side form: sign the control and data digests a
// packaging service computed, and write the signature (merged with the one
// the package already had) to a file instead of into a package.
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/replace.h"
#include "cert/cert.h"
#include "cli/optparse.h"
#include "pkcs7/build.h"
#include "sha256/sha256.h"
#include "subcmd/report.h"
#include "subcmd/storeside.h"
#include "subcmd/subcmd.h"

namespace subcmd {

namespace {

constexpr const char* kDebSignUsage =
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

struct debSignOption {
    std::string WosignFile;
    bool NoSta = false;
    bool Force = false;
    int64_t To = 0;
};

// True when `arg` is one of the options of the store-side form rather than a
// key file.
bool isDebSignOption(std::string_view arg) {
    return arg == "--no-timestamp" || arg == "--force" || arg == "--wosign-conf" ||
           arg.starts_with("--wosign-conf=") || arg == "--timeout" || arg.starts_with("--timeout=");
}

}  // namespace

bool DebSignWithHash(const std::vector<std::string>& args) {
    debSignOption opt;
    cli::OptionParser parser;
    parser.String(&opt.WosignFile, 0, "wosign-conf");
    parser.Bool(&opt.NoSta, 0, "no-timestamp");
    parser.Bool(&opt.Force, 0, "force");
    parser.Int(&opt.To, 0, "timeout");
    const std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    if (!parser.Parse(rest) || args.size() < 5) {
        writeTo(stdout, kDebSignUsage);
        return false;
    }

    // The positional arguments are taken by their place on the command line.
    const std::string& controlHash = args[1];
    const std::string& dataHash = args[2];
    const std::string& signInfoFile = args[3];
    const std::string& certFile = args[4];
    const std::string keyFile = args.size() > 5 && !isDebSignOption(args[5]) ? args[5] : std::string();

    auto digest = sha256::Sha256(std::string_view(controlHash + dataHash));
    if (!digest) return fail(digest.error());

    auto certificate = LoadStoreSideCertificate(certFile, "\n");
    if (!certificate) return fail(certificate.error());
    if (!certificate->GetX509PolicyObj()) return fail("should have a policy obj in certificate!\n");

    pkcs7::SignatureRequest request;
    request.certificate = &*certificate;
    request.digest = *digest;
    request.package = true;
    request.key = {keyFile, opt.WosignFile};
    return SignToFile(std::move(request), signInfoFile, opt.NoSta, opt.To, opt.Force, "\n");
}

}  // namespace subcmd
