// SPDX-License-Identifier: GPL-2.0-or-later
// volinit's texts come from the message catalogue of its domain, bound to
// /usr/share/locale: every text but the fixed ones is looked up, and the
// German catalogue gives them all. Each run puts its catalogue there inside a
// private mount namespace, in a locale compiled for the test, so the system's
// own files are never touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "volinit_support.h"

namespace {

using namespace volinit_tests;
using st::ProcessResult;

const std::string SUMMARY_1440 =
    "480 Inodes\n1440 Blöcke\nErste Datenzone=19 (19)\nZonengröße=1024\n"
    "Maximale Dateigröße=268966912\n\n";
const std::string USAGE = "volinit (" + PACKAGE +
                          ")\n"
                          "Aufruf: volinit [-c | -l Dateiname] [-nXX] [-iXX] /dev/Name [Blöcke]\n";

// Texts volinit prints without looking them up. This catalogue "translates"
// them as well, so a lookup would show in the output.
const char* const TRAPS = R"(
msgid "%s (%s)\n"
msgstr "LOOKED UP %s (%s)\n"

msgid "%s: "
msgstr "LOOKED UP %s: "

#, c-format
msgid "%d ..."
msgstr "LOOKED UP %d ..."
)";

// Every text but the fixed ones is looked up: a catalogue that marks each
// translation shows which.
const char* const CATALOGUE = R"(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

msgid "%s from %s\n"
msgstr "[xx] %s of %s\n"

msgid "Usage: %s [-c | -l filename] [-nXX] [-iXX] /dev/name [blocks]\n"
msgstr "[xx] use: %s dev\n"

msgid "strtol error: number of blocks not specified"
msgstr "[xx] bad count"

msgid "%ld inodes\n"
msgstr "[xx] inodes %ld\n"

msgid "%ld blocks\n"
msgstr "[xx] blocks %ld\n"

msgid "Firstdatazone=%ld (%ld)\n"
msgstr "[xx] first %ld (%ld)\n"

msgid "Zonesize=%d\n"
msgstr "[xx] zone %d\n"

msgid "Maxsize=%ld\n\n"
msgstr "[xx] max %ld\n\n"

msgid "not enough good blocks"
msgstr "[xx] no good blocks"

msgid "unable to open %s"
msgstr "[xx] cannot open %s"
)";

TEST(Catalogue, EveryTextButTheFixedOnesIsLookedUp) {
    CatalogueRun t("en_US");
    if (!t.skip_reason().empty())
        GTEST_SKIP() << t.skip_reason();
    const std::string tree = t.catalogue("marked", "en_US", CATALOGUE);
    ASSERT_EQ(t.failure(), "");
    std::string img = t.dir.file("fs.img");
    st::make_image(img, 0);
    // The first usage line and the program-name prefix are fixed texts.
    const std::string usage = "volinit (" + PACKAGE + ")\n[xx] use: volinit dev\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{"-V"}, 0, "[xx] volinit of " + PACKAGE + "\n", ""},
        {{"-q"}, 16, "", usage},
        {{img, "12k"}, 16, "[xx] bad count", usage},
        {{t.dir.file("none"), "20"},
         8,
         "",
         "volinit: [xx] cannot open " + t.dir.file("none") + "\n"},
        {{"-i", "1000", img, "10"},
         8,
         "[xx] inodes 1024\n[xx] blocks 10\n[xx] first 35 (35)\n[xx] zone 1024\n"
         "[xx] max 268966912\n\n",
         "volinit: [xx] no good blocks\n"},
    };
    for (const auto& c : cases) {
        auto r = t.run(tree, c.args);
        EXPECT_EQ(r.status, c.status) << st::describe(r);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // And the system's catalogue directory is untouched outside the namespace.
    struct stat st {};
    EXPECT_NE(::stat("/usr/share/locale/en_US/LC_MESSAGES/sysforge.mo", &st), 0);
}

// One German locale and two catalogue trees for the suite: the installed
// translations, and the same with "translations" of the fixed texts.
class GermanVolinit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        run = new CatalogueRun("de_DE");
        if (!run->skip_reason().empty() || !run->failure().empty())
            return;
        traps =
            run->catalogue("traps", "de", st::read_file(st::source_dir() + "/po/de.po") + TRAPS);
    }
    static void TearDownTestSuite() {
        delete run;
        run = nullptr;
    }
    void SetUp() override {
        if (!run->skip_reason().empty())
            GTEST_SKIP() << run->skip_reason();
        ASSERT_EQ(run->failure(), "");
    }
    static ProcessResult run_german(const std::string& tree, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env = {}) {
        return run->run(tree, args, env);
    }
    static std::string file(const std::string& name) { return run->dir.file(name); }

    static CatalogueRun* run;
    static std::string traps;
};
CatalogueRun* GermanVolinit::run = nullptr;
std::string GermanVolinit::traps;

struct GermanCase {
    const char* name;
    std::vector<std::string> args;  // "@IMG@" stands for a fresh 1440-block image
    std::string out;
    std::string err;
    int status;
};

TEST_F(GermanVolinit, LooksUpItsMessagesInTheInstalledCatalogue) {
    const std::vector<GermanCase> cases = {
        {"version", {"-V"}, "volinit aus " + PACKAGE + "\n", "", 0},
        {"usage", {}, "", USAGE, 16},
        {"block count with junk",
         {"@IMG@", "100k"},
         "strtol-Fehler: Anzahl der Blöcke nicht angegeben",
         USAGE,
         16},
        {"cannot open",
         {"/nonexistent/disk", "100"},
         "",
         "volinit: /nonexistent/disk kann nicht geöffnet werden\n",
         8},
        {"summary", {"@IMG@"}, SUMMARY_1440, "", 0},
        {"version 1 leaves blocks unused",
         {"@IMG@", "100000"},
         "21856 Inodes\n65535 Blöcke\nErste Datenzone=696 (696)\nZonengröße=1024\n"
         "Maximale Dateigröße=268966912\n\n",
         "volinit: das Dateisystem belegt 65535 der 100000 Blöcke von @IMG@, mehr fasst Version 1 "
         "nicht; Optionen, die alle belegen: -v, -3\n",
         0},
        {"help", {"--help"}, "@HELP@", "", 0},
        {"no room for data",
         {"-i", "1000", "@IMG@", "10"},
         "1024 Inodes\n10 Blöcke\nErste Datenzone=35 (35)\nZonengröße=1024\n"
         "Maximale Dateigröße=268966912\n\n",
         "volinit: nicht genug intakte Blöcke\n",
         8},
        {"one bad block", {"-l", "@ONE@", "@IMG@"}, SUMMARY_1440 + "ein defekter Block\n", "", 0},
        {"two bad blocks", {"-l", "@TWO@", "@IMG@"}, SUMMARY_1440 + "2 defekte Blöcke\n", "", 0},
        {"no list",
         {"-l", "/nonexistent/list", "@IMG@"},
         SUMMARY_1440,
         "volinit: Datei mit der Liste defekter Blöcke kann nicht geöffnet werden\n",
         8},
        {"an earlier filesystem",
         {"@OLD@"},
         SUMMARY_1440,
         "volinit: das frühere minix-Dateisystem auf @IMG@ wurde ersetzt\n",
         0},
    };
    st::write_file(file("one"), "100\n");
    st::write_file(file("two"), "100 200\n");
    for (const GermanCase& c : cases) {
        SCOPED_TRACE(c.name);
        st::make_image(file("img"), 1440 * 1024);
        // "@OLD@": the image after an earlier run.
        if (c.args == std::vector<std::string>{"@OLD@"}) {
            ASSERT_EQ(st::run(st::volinit_path(), {file("img")}).status, 0);
        }
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a == "@IMG@" || a == "@OLD@" ? file("img")
                           : a == "@ONE@"               ? file("one")
                           : a == "@TWO@"               ? file("two")
                                                        : a);
        ProcessResult r = run_german(st::catalogue_dir(), args);
        EXPECT_TRUE(r.exited) << st::describe(r);
        // The help's German text is checked by its first words; its lines are the catalogue's.
        if (c.out == "@HELP@")
            EXPECT_TRUE(r.out.starts_with("Aufruf: volinit [-c | -l Dateiname] [-n 14|30]"))
                << r.out;
        else
            EXPECT_EQ(r.out, c.out);
        std::string err = c.err;
        if (auto at = err.find("@IMG@"); at != std::string::npos)
            err.replace(at, 5, file("img"));
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.status, c.status) << st::describe(r);
    }
}

// The first usage line and fatal's prefix are printed as they are even when
// the catalogue has an entry for them.
TEST_F(GermanVolinit, LeavesTheUsageBannerAndTheFatalPrefixAlone) {
    ProcessResult usage = run_german(traps, {"-x"});
    EXPECT_EQ(usage.err, USAGE);
    EXPECT_EQ(usage.status, 16) << st::describe(usage);

    ProcessResult fatal = run_german(traps, {"/nonexistent/disk", "100"});
    EXPECT_EQ(fatal.err, "volinit: /nonexistent/disk kann nicht geöffnet werden\n");
    EXPECT_EQ(fatal.status, 8) << st::describe(fatal);
}

// The scan's progress report is printed as it is. A read that hangs for six
// seconds on an emulated disk makes the scan last long enough for one report.
TEST_F(GermanVolinit, LeavesTheProgressReportAlone) {
    st::make_image(file("disk.img"), 1440 * 1024);
    st::Emulation emulation(run->dir.path());
    emulation.add_device(file("disk"), "block",
                         {{"image", file("disk.img")},
                          {"rdev", "8:17"},
                          {"hang_blocks", "300"},
                          {"hang_seconds", "6"}});
    ProcessResult r = run_german(traps, {"-c", file("disk")}, emulation.env());
    EXPECT_EQ(r.status, 0) << st::describe(r);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.rfind(SUMMARY_1440, 0), 0u) << r.out;
    std::string progress = r.out.substr(SUMMARY_1440.size());
    EXPECT_TRUE(std::regex_match(progress, std::regex("([0-9]+ \\.\\.\\.)+")))
        << "progress: '" << progress << "'";
}

}  // namespace
