// scripts/check-layers on small source trees of its own: every include must
// be one src/layers allows, every package must be listed, and every package
// a package is allowed to include must be included by one of its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/testsupport.h"

namespace {

using testsupport::RunResult;
using testsupport::TestDir;

// The layers of every case; a tree adds its files.
const char* const kLayers =
    "# lowest first\n"
    "split client: net/client\n"
    "base:\n"
    "net: base\n"
    "client: base net\n"
    "cmd/tool: base client\n";

using Files = std::vector<std::pair<std::string, std::string>>;

// A tree in which every allowance is used.
Files cleanTree() {
    return {
        {"base/base.h", "#pragma once\n"},
        {"net/net.h", "#pragma once\n#include \"base/base.h\"\n"},
        {"net/client.h", "#pragma once\n#include \"base/base.h\"\n"},
        {"net/client.cpp", "#include \"net/client.h\"\n#include \"net/net.h\"\n"},
        {"cmd/tool/main.cpp", "# include \"base/base.h\"\n#include \"net/client.h\"\n#include <vector>\n"},
    };
}

TEST(CheckLayers, ReportsEveryIncludeAndAllowanceOutOfLine) {
    struct Case {
        const char* label;
        Files changes;  // files written over the clean tree ("" removes one)
        int status;
        std::string out, err;
    } cases[] = {
        {"every include allowed, every allowance used", {}, 0, "src/layers: every include is allowed\n", ""},
        {"an allowance no file uses",
         {{"net/client.cpp", "#include \"net/client.h\"\n"}},
         1, "", "src/layers: client may include net, but none of its files does\n"},
        {"an include the list does not allow",
         {{"cmd/tool/extra.cpp", "#include \"net/net.h\"\n"}},
         1, "", "cmd/tool/extra.cpp: includes \"net/net.h\": cmd/tool may not include net (src/layers)\n"},
        {"a package missing from the list, and the allowances it leaves unused",
         {{"net/client.cpp", ""}, {"net/client.h", ""}, {"extra/extra.cpp", "#include \"base/base.h\"\n"},
          {"cmd/tool/main.cpp", "#include \"base/base.h\"\n"}},
         1, "",
         "extra/extra.cpp: package \"extra\" is not in src/layers\n"
         "src/layers: client may include base, but none of its files does\n"
         "src/layers: client may include net, but none of its files does\n"
         "src/layers: cmd/tool may include client, but none of its files does\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestDir dir;
        const std::filesystem::path src = dir / "src";
        Files files = cleanTree();
        files.emplace_back("layers", kLayers);
        files.insert(files.end(), c.changes.begin(), c.changes.end());
        for (const auto& [name, contents] : files) {
            std::filesystem::create_directories((src / name).parent_path());
            if (contents.empty()) {
                std::filesystem::remove(src / name);
            } else {
                dir.Write("src/" + name, contents);
            }
        }
        RunResult r = testsupport::Run({"/bin/bash", std::string(BRIMOR_SOURCE_DIR) + "/scripts/check-layers", src},
                                       {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
