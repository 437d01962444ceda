// What the package tools' command-line tests share: packages built with
// dpkg-deb, their members read back with ar, the test PKI's signers written
// as files, a timestamp authority and a private program environment.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "debpkg/debbuilder.h"
#include "der/pem.h"
#include "fixtures/pki/pki.h"
#include "fixtures/tsa/tsa.h"
#include "support/testsupport.h"

namespace debcli {

using testsupport::ProgramEnv;
using testsupport::RunResult;

// Console lines with the call site replaced by "@": "<warning> sign.cpp:12: x"
// reads "<warning> @ x".
inline std::string withoutSites(const std::string& out) {
    return std::regex_replace(out, std::regex("(<[a-z]+>) [A-Za-z0-9_.-]+\\.cpp:[0-9]+:"), "$1 @");
}

// What /usr/bin/ar prints for `args`; a test failure when it fails.
inline std::string ar(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/ar"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    auto status = base::RunProgram(argv, false, &out);
    EXPECT_TRUE(status && *status == 0) << out;
    return out;
}

// The member names of a package, in archive order.
inline std::vector<std::string> members(const std::string& deb) { return testsupport::Lines(ar({"t", deb})); }

inline std::string member(const std::string& deb, const std::string& name) { return ar({"p", deb, name}); }

inline std::string hex(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::vector<unsigned char> sha256(const std::string& data) {
    std::vector<unsigned char> md(32);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md.data(), &size, EVP_sha256(), nullptr), 1);
    return md;
}

inline std::string sha256Hex(const std::string& data) {
    auto md = sha256(data);
    return hex(md.data(), md.size());
}

// The control and data digests of a package, computed from its members as
// `ar p` prints them.
struct MemberDigests {
    std::string control;
    std::string data;
};

inline MemberDigests memberDigests(const std::string& deb) {
    MemberDigests out;
    for (const auto& name : members(deb)) {
        if (name.rfind("control", 0) == 0 && name.size() > 6) out.control = sha256Hex(member(deb, name));
        else if (name.rfind("data", 0) == 0) out.data = sha256Hex(member(deb, name));
    }
    return out;
}

inline std::string readFile(const std::string& path) {
    std::string out;
    auto status = base::RunProgram({"/usr/bin/cat", path}, false, &out);
    EXPECT_TRUE(status && *status == 0) << path;
    return out;
}

// Entries of `dir` whose names begin with `prefix`.
inline size_t entries(const std::string& dir, const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) n++;
    return n;
}

// The DER of a certificate's PEM text.
inline der::Bytes certDer(const pki::Credential& cred) { return cred.certDer; }

// True when `needle` occurs in `haystack`.
inline bool contains(const der::Bytes& haystack, const der::Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The first-version signature record "sign.tar.gz" for a package whose mode-1
// digest text is `digestText`: the certificate's PEM text and an
// RSASSA-PKCS1-v1_5 signature with SHA-256 whose digest is the SHA-256 of the
// 64 hexadecimal characters of SHA-256(digestText) and a zero byte.
inline std::string firstVersionRecord(const std::string& digestText, const pki::Credential& signer) {
    std::string hexText = sha256Hex(digestText);
    hexText.push_back('\0');
    const auto h2 = sha256(hexText);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(signer.pkey(), nullptr);
    std::vector<unsigned char> sig(512);
    size_t sigLen = sig.size();
    EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 1);
    EXPECT_EQ(EVP_PKEY_sign(ctx, sig.data(), &sigLen, h2.data(), h2.size()), 1);
    EVP_PKEY_CTX_free(ctx);

    std::string record(4620, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) record[at + i] = static_cast<char>(v >> (8 * i));
    };
    put32(0, 1);
    put32(4, static_cast<uint32_t>(signer.certPem.size()));
    record.replace(8, signer.certPem.size(), signer.certPem);
    put32(4104, static_cast<uint32_t>(sigLen));
    record.replace(4108, sigLen, std::string(sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(sigLen)));
    return record;
}

// Adds (or replaces) the member `name` with `contents` in the package.
inline void putMember(const std::string& deb, const std::string& name, const std::string& contents) {
    testsupport::TestDir dir;
    const std::string path = dir.Write(name, contents);
    ar({"r", deb, path});
}

// An ar archive written by hand: "!<arch>\n", then each member's header
// (zero time, owner and group, mode 100644) and data, padded to even length.
inline std::string arArchive(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "!<arch>\n";
    for (const auto& [name, data] : members) {
        char header[61];
        std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0",
                      "100644", data.size());
        out.append(header, 60);
        out += data;
        if (data.size() % 2) out += '\n';
    }
    return out;
}

inline std::string extension(const std::string& compression) {
    return compression == "gzip" ? "gz" : compression == "xz" ? "xz" : "zst";
}

// A system log that reads and drops every record as it arrives, so that
// programs which log a lot never wait for room in the socket's queue.
class DrainingSyslog {
public:
    explicit DrainingSyslog(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
        reader_ = std::thread([this] {
            char buf[8192];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) (void)::recv(fd_, buf, sizeof buf, 0);
            }
        });
    }
    DrainingSyslog(const DrainingSyslog&) = delete;
    DrainingSyslog& operator=(const DrainingSyslog&) = delete;
    ~DrainingSyslog() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// A private environment for the package tools with a timestamp authority,
// the RSA and SM2 authorities as trust anchors and signer files written below it.
class DebCli : public ::testing::Test {
protected:
    DebCli() : syslog(env.dir / "syslog") {
        env.env["BRIMOR_SYSLOG_SOCKET"] = syslog.path();
        env.env["BRIMOR_TSA_URL"] = tsa.Url();
        std::filesystem::create_directories(env.env["BRIMOR_CERT_DIR"]);
        auto& p = pki::Pki::Get();
        p.Root(pki::Algorithm::kRsa).WriteCert(env.env["BRIMOR_CERT_DIR"] + "/rsa-root.crt");
        p.Intermediate(pki::Algorithm::kRsa).WriteCert(env.env["BRIMOR_CERT_DIR"] + "/rsa-intermediate.crt");
        p.Root(pki::Algorithm::kSm2).WriteCert(env.env["BRIMOR_CERT_DIR"] + "/sm2-root.crt");
        p.Intermediate(pki::Algorithm::kSm2).WriteCert(env.env["BRIMOR_CERT_DIR"] + "/sm2-intermediate.crt");
        // The timestamp authority's anchor.
        tsaRoots = env.dir / "tsa-roots.pem";
        p.Root(pki::Algorithm::kRsa).WriteCert(tsaRoots);
        env.env["BRIMOR_TSA_ROOTS"] = tsaRoots;
    }

    // Writes a signer's certificate and key as <name>.crt and <name>.key in
    // the environment's directory; returns the two paths.
    std::pair<std::string, std::string> writeSigner(const pki::Credential& cred, const std::string& name) {
        const std::string certPath = env.dir / (name + ".crt");
        const std::string keyPath = env.dir / (name + ".key");
        cred.WriteCert(certPath);
        cred.WriteKey(keyPath);
        return {certPath, keyPath};
    }

    // A package built in the environment's directory.
    std::string build(const std::string& name, const std::string& compression = "xz",
                      const std::string& payload = "payload\n") {
        return fixtures::BuildDeb(env.dir.path(), name, compression, payload);
    }

    RunResult run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        return env.Run(args, env.dir.path());
    }

    // No private directory of the tools is left behind.
    void expectNoTemporaries() {
        EXPECT_EQ(entries(env.dir.path(), "signP7_"), 0u);
        EXPECT_EQ(entries(env.dir.path(), "arDeb_"), 0u);
    }

    fixtures::tsa::TestTsa tsa;
    ProgramEnv env;
    DrainingSyslog syslog;
    std::string tsaRoots;
};

}  // namespace debcli
