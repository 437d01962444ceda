// The manual pages: they render without warnings, and their option entries
// say what the programs' own option listings (-h) say, option for option;
// brimor-batch's page names the options of its usage texts (--help) and every
// key of its report.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/settings.h"
#include "support/testsupport.h"

namespace {

using testsupport::Lines;
using testsupport::ProgramEnv;
using testsupport::RunResult;

struct Page {
    const char* program;  // the built program
    const char* name;     // its name, and the manual page's
};

const Page kPages[] = {
    {BRIMOR_ELF_SIGN, "brimor-elf-sign"},
    {BRIMOR_DEB_SIGN, "brimor-deb-sign"},
    {BRIMOR_DEB_VERIFY, "brimor-deb-verify"},
};

// Every manual page, the one of brimor-batch included.
const char* const kPageNames[] = {"brimor-elf-sign", "brimor-deb-sign", "brimor-deb-verify", "brimor-batch"};

std::string manSource(const std::string& name) { return std::string(BRIMOR_SOURCE_DIR) + "/man/" + name + ".1"; }

// Runs of blanks and tabs become one blank; leading and trailing ones go.
std::string squeeze(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// One entry of a -h option listing: "  -name kind" or "  -name\thelp", then
// help lines indented by four blanks and a tab.
struct ListedOption {
    std::string name;               // with its dash: "-logLevel"
    std::string heading;            // "-logLevel int", "-force", "-d"
    std::vector<std::string> help;  // the help text's lines, the default included
};

std::vector<ListedOption> parseListing(const std::string& err) {
    std::vector<ListedOption> options;
    for (const std::string& line : Lines(err)) {
        if (line.rfind("    \t", 0) == 0) {
            if (!options.empty()) options.back().help.push_back(line.substr(5));
        } else if (line.rfind("  -", 0) == 0) {
            ListedOption o;
            std::string entry = line.substr(2);
            if (auto tab = entry.find('\t'); tab != std::string::npos) {
                o.help.push_back(entry.substr(tab + 1));
                entry.resize(tab);
            }
            o.heading = entry;
            o.name = entry.substr(0, entry.find(' '));
            options.push_back(o);
        }
    }
    return options;
}

// The manual page as plain text, one paragraph per line: no line is broken,
// no word hyphenated, no bold or underlining.
std::string render(const std::string& name, const ProgramEnv& env) {
    RunResult r = env.Run({"/usr/bin/groff", "-man", "-Tascii", "-P-cbou", "-rLL=2000n", manSource(name)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

// The lines of one section (from its heading to the next), blanks squeezed.
std::vector<std::string> section(const std::string& rendered, const std::string& heading) {
    std::vector<std::string> lines;
    bool inside = false;
    for (const std::string& line : Lines(rendered)) {
        const bool isHeading = !line.empty() && line[0] != ' ';
        if (isHeading) {
            inside = line == heading;
            continue;
        }
        if (inside) lines.push_back(squeeze(line));
    }
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The first words of a section's lines that start at its indentation (7
// columns): the tags of its entries, and the first words of its paragraphs.
std::set<std::string> tags(const std::string& rendered, const std::string& heading) {
    std::set<std::string> words;
    bool inside = false;
    for (const std::string& line : Lines(rendered)) {
        if (!line.empty() && line[0] != ' ') {
            inside = line == heading;
            continue;
        }
        if (inside && line.size() > 7 && line.rfind("       ", 0) == 0 && line[7] != ' ') {
            std::string tag = line.substr(7);
            words.insert(tag.substr(0, tag.find_first_of(" ,")));
        }
    }
    return words;
}

// The option entries of the OPTIONS section: the tags that begin with a dash.
std::set<std::string> entryNames(const std::string& rendered) {
    std::set<std::string> names;
    for (const std::string& tag : tags(rendered, "OPTIONS"))
        if (tag.rfind("-", 0) == 0) names.insert(tag);
    return names;
}

TEST(ManPage, OptionsMatchTheProgramsListing) {
    ProgramEnv env;
    for (const Page& page : kPages) {
        SCOPED_TRACE(page.name);
        RunResult h = env.Run({page.program, "-h"});
        ASSERT_EQ(h.status, 0) << h.err;
        const std::vector<ListedOption> listed = parseListing(h.err);
        ASSERT_GE(listed.size(), 5u) << h.err;

        const std::string rendered = render(page.name, env);
        const std::vector<std::string> options = section(rendered, "OPTIONS");
        ASSERT_FALSE(options.empty()) << rendered;

        std::set<std::string> listedNames;
        for (const ListedOption& o : listed) {
            SCOPED_TRACE(o.heading);
            listedNames.insert(o.name);
            // The heading "-name kind" begins a line of its own.
            bool headed = false;
            for (const std::string& line : options)
                if (line == o.heading || line.rfind(o.heading + " ", 0) == 0) headed = true;
            EXPECT_TRUE(headed) << "no entry " << o.heading;
            ASSERT_FALSE(o.help.empty());
            // Each help line is a line of the page as it stands; a help text
            // that the listing prints beside the name stands beside it too.
            for (const std::string& help : o.help) {
                const std::string wanted = squeeze(help);
                bool found = false;
                for (const std::string& line : options)
                    if (line == wanted || line == o.heading + " " + wanted) found = true;
                EXPECT_TRUE(found) << "missing: " << help;
            }
        }
        // And the page lists no option the program does not have.
        EXPECT_EQ(entryNames(rendered), listedNames);
    }
}

TEST(ManPage, DefaultsAreTheListingsDefaults) {
    // A changed default must show in the page: the listing's "(default N)"
    // is part of the help text compared above; here, that both say it.
    ProgramEnv env;
    for (const Page& page : kPages) {
        SCOPED_TRACE(page.name);
        RunResult h = env.Run({page.program, "-h"});
        const std::regex defaultText(R"(\(default [^)]*\))");
        std::multiset<std::string> inListing, inPage;
        for (std::sregex_iterator i(h.err.begin(), h.err.end(), defaultText), end; i != end; ++i)
            inListing.insert(i->str());
        for (const std::string& line : section(render(page.name, env), "OPTIONS"))
            for (std::sregex_iterator i(line.begin(), line.end(), defaultText), end; i != end; ++i)
                inPage.insert(i->str());
        EXPECT_FALSE(inListing.empty());
        EXPECT_EQ(inPage, inListing);
    }
}

// The subcommands' usage texts name their options as "-e or --elf-file" or
// "--force"; the page names each of them.
TEST(ManPage, SubcommandOptionsAreDescribed) {
    ProgramEnv env;
    struct Case {
        Page page;
        std::vector<std::string> args;
        const char* sectionHeading;
    };
    const Case cases[] = {
        {kPages[0], {"hash", "-h"}, "SPLIT SIGNING"},
        {kPages[0], {"sign", "-h"}, "SPLIT SIGNING"},
        {kPages[0], {"attach-sign", "-h"}, "SPLIT SIGNING"},
        {kPages[1], {"c", "d", "s", "cert", "--help"}, "DESCRIPTION"},
    };
    const std::regex pair(R"(^(-\w) or (--[\w-]+))");
    const std::regex alone(R"(^(--[\w-]+)[\s:])");
    const std::regex positional(R"(^(\w+)\s+: )");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv{c.page.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = env.Run(argv);
        ASSERT_NE(r.out.find("Usage"), std::string::npos) << r.out;
        const std::vector<std::string> text = section(render(c.page.name, env), c.sectionHeading);
        ASSERT_FALSE(text.empty());
        int names = 0;
        for (const std::string& line : Lines(r.out)) {
            std::smatch m;
            if (std::regex_search(line, m, pair)) {
                ++names;
                EXPECT_TRUE(contains(text, m[1].str() + ", " + m[2].str())) << line;
            } else if (std::regex_search(line, m, alone) || std::regex_search(line, m, positional)) {
                ++names;
                EXPECT_TRUE(contains(text, m[1].str())) << line;
            }
        }
        EXPECT_GE(names, 2);
    }
}

TEST(ManPage, EnvironmentNamesEverySetting) {
    // Every variable the programs read, the settings of src/base/settings.h
    // and the logger's, has an entry in every page.
    const char* const variables[] = {
        "BRIMOR_CERT_DIR",       "BRIMOR_INTERNAL_APPSTORE_DIR", "BRIMOR_TSA_URL",        "BRIMOR_TSA_ROOTS",
        "BRIMOR_POLICY_URL",     "BRIMOR_CPS_URL",               "BRIMOR_PKCS11_MODULE",  "BRIMOR_WOSIGN_CONF",
        "BRIMOR_VERIFY_ETC_DIR", "BRIMOR_VERIFY_SHARE_DIR",      "BRIMOR_SYSLOG_SOCKET",  "BRIMOR_ENTROPY_FILE",
        "BRIMOR_DEBUG_MARKER",   "TAVO_DEBUG_LEVEL",             "TAVO_DEBUG",            "TAVO_DEBUG_MATCH",
        "TAVO_DEBUG_CONSOLE",    "DBUS_SYSTEM_BUS_ADDRESS",      "TMPDIR",                "BRIMOR_CONF",
    };
    ProgramEnv env;
    for (const char* name : kPageNames) {
        SCOPED_TRACE(name);
        const std::set<std::string> entries = tags(render(name, env), "ENVIRONMENT");
        for (const char* v : variables) EXPECT_TRUE(entries.count(v)) << v;
    }
}

// The configuration file's page renders cleanly and describes every key the
// programs read from the file.
TEST(ManPage, ConfigurationFile) {
    ProgramEnv env;
    env.env["LC_ALL"] = "C.UTF-8";
    env.env["MANWIDTH"] = "80";
    env.env["MANPAGER"] = "cat";
    const std::string page = std::string(BRIMOR_SOURCE_DIR) + "/man/brimor.conf.5";
    RunResult man = env.Run({"/usr/bin/man", "--warnings", "-l", page});
    EXPECT_EQ(man.status, 0);
    EXPECT_EQ(man.err, "");
    RunResult groff = env.Run({"/usr/bin/groff", "-ww", "-z", "-man", page});
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "");
    for (const char* key : {"tsa_url", "tsa_roots", "policy_url", "cps_url", "pkcs11_module"}) {
        EXPECT_NE(man.out.find(std::string("\n       ") + key + "\n"), std::string::npos) << key;
        // Each is a key the programs take from the file.
        EXPECT_TRUE(base::settings::ParseConfig(std::string(key) + " = x\n").problems.empty()) << key;
    }
}

TEST(ManPage, RendersWithoutWarnings) {
    ProgramEnv env;
    env.env["LC_ALL"] = "C.UTF-8";
    env.env["MANWIDTH"] = "80";
    env.env["MANPAGER"] = "cat";
    for (const char* name : kPageNames) {
        SCOPED_TRACE(name);
        RunResult man = env.Run({"/usr/bin/man", "--warnings", "-l", manSource(name)});
        EXPECT_EQ(man.status, 0);
        EXPECT_EQ(man.err, "");
        EXPECT_NE(man.out.find("NAME"), std::string::npos);
        RunResult groff = env.Run({"/usr/bin/groff", "-ww", "-z", "-man", manSource(name)});
        EXPECT_EQ(groff.status, 0);
        EXPECT_EQ(groff.err, "");
    }
}

// An option entry of brimor-batch's page: "-j, --jobs=N", its body beginning
// with the commands that take it, "(sign, verify)"; no list: every command.
struct BatchOption {
    std::set<std::string> names;     // "-j", "--jobs"
    std::set<std::string> commands;  // "sign", "verify"
};

std::vector<BatchOption> batchOptions(const std::string& rendered) {
    const std::regex name(R"((^|, )(--?[A-Za-z][\w-]*))");
    const std::regex commandList(R"(^\(([^)]*)\))");
    std::vector<BatchOption> options;
    bool inside = false, bodyNext = false;
    for (const std::string& line : Lines(rendered)) {
        if (!line.empty() && line[0] != ' ') {
            inside = line == "OPTIONS";
            continue;
        }
        if (!inside) continue;
        if (line.rfind("       -", 0) == 0) {
            BatchOption o;
            const std::string tag = line.substr(7);
            for (std::sregex_iterator i(tag.begin(), tag.end(), name), end; i != end; ++i) o.names.insert((*i)[2]);
            options.push_back(o);
            bodyNext = true;
        } else if (bodyNext && line.rfind("              ", 0) == 0) {
            bodyNext = false;
            const std::string body = line.substr(14);
            std::smatch m;
            if (!std::regex_search(body, m, commandList)) continue;
            std::istringstream list(std::regex_replace(m[1].str(), std::regex("; required"), ""));
            for (std::string command; std::getline(list >> std::ws, command, ',');) options.back().commands.insert(command);
        }
    }
    return options;
}

// The options a usage text names: "-t", "--type" in "[-t TYPE | --type TYPE]".
std::set<std::string> namedOptions(const std::string& text) {
    const std::regex name(R"((^|[^\w-])(--?[A-Za-z][\w-]*))");
    std::set<std::string> names;
    for (std::sregex_iterator i(text.begin(), text.end(), name), end; i != end; ++i) names.insert((*i)[2]);
    return names;
}

TEST(ManPage, BatchOptionsMatchItsUsage) {
    ProgramEnv env;
    const std::vector<BatchOption> documented = batchOptions(render("brimor-batch", env));
    ASSERT_EQ(documented.size(), 21u);
    const std::string commands[] = {"sign", "verify", "sign-digests", "doctor", "apt-hook"};
    // The program's usage, and each command's.
    const std::vector<std::vector<std::string>> usages{{"--help"},           {"sign", "--help"},
                                                       {"verify", "--help"}, {"sign-digests", "--help"},
                                                       {"doctor", "--help"}, {"apt-hook", "--help"}};
    for (const std::vector<std::string>& args : usages) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv{BRIMOR_BATCH};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = env.Run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Usage: brimor-batch"), std::string::npos) << r.out;
        // The options the usage names are the page's entries, name for name.
        std::set<std::string> inPage;
        for (const BatchOption& o : documented) inPage.insert(o.names.begin(), o.names.end());
        EXPECT_EQ(namedOptions(r.out), inPage) << r.out;
        // Each command's synopsis line(s), "  brimor-batch sign --cert CERT ...",
        // name the options that the page says the command takes.
        for (const std::string& command : commands) {
            SCOPED_TRACE(command);
            std::string synopsis;
            bool inside = false;
            for (const std::string& line : Lines(r.out)) {
                if (line.rfind("  brimor-batch ", 0) == 0) inside = line.rfind("  brimor-batch " + command + " ", 0) == 0;
                if (line.empty()) inside = false;
                if (inside) synopsis += line + "\n";
            }
            ASSERT_FALSE(synopsis.empty()) << r.out;
            std::set<std::string> forCommand;
            for (const BatchOption& o : documented)
                if (o.commands.count(command))
                    for (const std::string& name : o.names)
                        if (name.rfind("--", 0) == 0) forCommand.insert(name);
            EXPECT_EQ(namedOptions(synopsis), forCommand) << synopsis;
        }
    }
}

TEST(ManPage, BatchReportKeysAreDescribed) {
    ProgramEnv env;
    const std::string rendered = render("brimor-batch", env);
    const std::set<std::string> keys = tags(rendered, "REPORT");
    for (const char* key : {"path", "path_bytes", "kind", "outcome", "reason", "link_of", "link_of_bytes", "signer",
                            "timestamp", "signers", "subject", "type", "depth", "summary", "command", "files",
                            "signed", "verified", "unsigned", "skipped", "failed", "bytes", "seconds", "interrupted"})
        EXPECT_TRUE(keys.count(key)) << key;
    const std::vector<std::string> text = section(rendered, "REPORT");
    for (const char* value :
         {R"("elf", "deb" or "other")", R"("signed", "skipped" or "failed")",
          R"("verified", "unsigned", "failed" or "skipped")", R"(kind "digest")",
          R"("sign", "verify" or "sign-digests")", R"("section signature", "appended signature" or "package signature")",
          R"(", nested in the existing signature")", R"("not an ELF file or Debian package")",
          R"("symbolic link, not followed" or "not a regular file")",
          R"("signature" or "signature, nested in the existing signature")", R"("YYYY-MM-DDThh:mm:ssZ")",
          "RFC 2253 form (UTF-8)", "null"})
        EXPECT_TRUE(contains(text, value)) << value;
}

// The keys of a report the program writes are keys the page describes.
TEST(ManPage, BatchReportKeysAreTheProgramsKeys) {
    ProgramEnv env;
    const std::string tree = env.dir / "tree";
    env.dir.Write("tree/notes.txt", "not signed\n");
    const std::string report = env.dir / "report.jsonl";
    RunResult r = env.Run({BRIMOR_BATCH, "verify", "--report", report, tree});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(report);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(Lines(written).size(), 2u) << written;
    const std::regex key(R"re("(\w+)":)re");
    std::set<std::string> keys;
    for (std::sregex_iterator i(written.begin(), written.end(), key), end; i != end; ++i) keys.insert((*i)[1]);
    EXPECT_EQ(keys, (std::set<std::string>{"path", "path_bytes", "kind", "outcome", "reason", "link_of",
                                           "link_of_bytes", "signer", "timestamp", "covers_image", "signers", "summary",
                                           "command",
                                           "files", "verified", "unsigned", "failed", "skipped", "bytes", "seconds",
                                           "interrupted"}))
        << written;
    const std::set<std::string> described = tags(render("brimor-batch", env), "REPORT");
    for (const std::string& k : keys) EXPECT_TRUE(described.count(k)) << k;
}

TEST(ManPage, BatchCommandsAndExitStatuses) {
    ProgramEnv env;
    const std::string rendered = render("brimor-batch", env);
    EXPECT_EQ(tags(rendered, "COMMANDS"), (std::set<std::string>{"sign", "verify", "sign-digests", "doctor", "apt-hook"}));
    EXPECT_EQ(tags(rendered, "EXIT STATUS"), (std::set<std::string>{"0", "1", "2", "129", "130", "143"}));
}

}  // namespace
