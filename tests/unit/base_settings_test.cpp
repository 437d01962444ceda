// The configuration file's lines, and the order settings are taken in: the
// environment, then the file, then the system's value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/settings.h"
#include "support/testsupport.h"

namespace {

using base::settings::Config;
using base::settings::ParseConfig;

TEST(Settings, ConfigLines) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> values;
        std::vector<std::string> problems;
    } cases[] = {
        {"", {}, {}},
        {"# a comment\n\n   \t\n  # indented comment\n", {}, {}},
        {"tsa_url = http://a http://b\n", {{"tsa_url", "http://a http://b"}}, {}},
        {"\ttsa_roots=/etc/brimor/tsa.pem\r\n", {{"tsa_roots", "/etc/brimor/tsa.pem"}}, {}},
        {"policy_url = http://x/?a=b", {{"policy_url", "http://x/?a=b"}}, {}},
        {"cps_url =\n", {{"cps_url", ""}}, {}},
        {"pkcs11_module = a\npkcs11_module = b\n",
         {{"pkcs11_module", "a"}, {"pkcs11_module", "b"}},
         {"line 2: \"pkcs11_module\" given again: this one holds"}},
        {"tsa_url http://a\n", {}, {"line 1: not key = value: tsa_url http://a"}},
        {"\n\nTSA_URL = x\n", {}, {"line 3: unknown key \"TSA_URL\""}},
        {"cert_dir = /tmp\n", {}, {"line 1: unknown key \"cert_dir\""}},
        {std::string("tsa_url = a\0b\n", 14), {}, {"line 1: a NUL byte"}},
        {"k\x1b]0;x\x07 = 1\n", {}, {"line 1: unknown key \"k\\x1b]0;x\\x07\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Config config = ParseConfig(c.text);
        EXPECT_EQ(config.values, c.values);
        EXPECT_EQ(config.problems, c.problems);
    }
    const Config twice = ParseConfig("pkcs11_module = a\npkcs11_module = b\n");
    ASSERT_NE(twice.Find("pkcs11_module"), nullptr);
    // Both entries stay in `values`; it is Find that makes the later one hold.
    EXPECT_EQ(*twice.Find("pkcs11_module"), "b");
    EXPECT_EQ(twice.Find("tsa_url"), nullptr);
}

// The file is read once per process: this test runs in a child of its own.
TEST(Settings, EnvironmentThenFileThenDefault) {
    testsupport::TestDir dir;
    const std::string path = dir.Write("brimor.conf", "tsa_url = http://from-file\npkcs11_module = /opt/p11.so\n");
    // Each setting covers one step of the order: the TSA URL is in the environment and the file,
    // the module only in the file, the CPS URL in neither. The variables are set inside the child,
    // so this process's environment stays as it was. std::exit runs no destructors of local
    // objects, so the directory is left for the parent to remove. The exit code is the only
    // report: it does not tell which comparison failed.
    EXPECT_EXIT(
        {
            ::setenv("BRIMOR_CONF", path.c_str(), 1);
            ::setenv("BRIMOR_TSA_URL", "http://from-env", 1);
            ::unsetenv("BRIMOR_PKCS11_MODULE");
            ::unsetenv("BRIMOR_CPS_URL");
            const bool ok = base::settings::TsaUrl() == "http://from-env" &&
                            base::settings::Pkcs11Module() == "/opt/p11.so" &&
                            base::settings::CpsUrl() == "http://ca.brimor.cn/ca/cps" &&
                            base::settings::LoadedConfig().problems.empty();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
