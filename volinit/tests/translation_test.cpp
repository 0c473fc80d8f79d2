// SPDX-License-Identifier: GPL-2.0-or-later
// volinit in a German locale. The catalogue is put where volinit binds it
// (/usr/share/locale) inside a private mount namespace, so the system's own
// files are never touched; the locale itself is compiled into a temporary
// directory and found through LOCPATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "build_paths.h"
#include "devices.h"
#include "emulation.h"
#include "files.h"
#include "process.h"
#include "target.h"

namespace {

using namespace sysforge::testing;

const std::string SUMMARY_1440 =
    "480 Inodes\n1440 Blöcke\nErste Datenzone=19 (19)\nZonengröße=1024\n"
    "Maximale Dateigröße=268966912\n\n";
const std::string USAGE =
    "volinit (sysforge-2.12)\n"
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

class GermanVolinit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!private_mount_skip_reason().empty())
            return;
        dir = new TempDir();
        // The German locale, compiled privately.
        std::vector<std::string> options = localedef_options();
        options.insert(options.end(), {"-i", "de_DE", "-f", "UTF-8", dir->file("de_DE.UTF-8")});
        ProcessResult made = run("/usr/bin/localedef", options);
        struct stat st {};
        locale_ok = ::stat(dir->file("de_DE.UTF-8/LC_MESSAGES").c_str(), &st) == 0;
        locale_report = describe(made);
        // A catalogue with the real translations and the traps above.
        ::mkdir(dir->file("traps").c_str(), 0755);
        ::mkdir(dir->file("traps/de").c_str(), 0755);
        ::mkdir(dir->file("traps/de/LC_MESSAGES").c_str(), 0755);
        write_file(dir->file("traps.po"), read_file(source_dir() + "/po/de.po") + TRAPS);
        ProcessResult built =
            run("/usr/bin/msgfmt",
                {"-o", dir->file("traps/de/LC_MESSAGES/sysforge.mo"), dir->file("traps.po")});
        traps_report = describe(built);
        traps_ok = built.exited && built.status == 0;
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        std::string why = private_mount_skip_reason();
        if (!why.empty())
            GTEST_SKIP() << why << " (the catalogue is mounted in a private mount namespace)";
        ASSERT_TRUE(locale_ok) << "localedef could not build de_DE.UTF-8: " << locale_report;
        ASSERT_TRUE(traps_ok) << traps_report;
    }

    // Runs volinit with `tree` mounted over /usr/share/locale.
    static ProcessResult run_german(const std::string& tree, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env = {}) {
        ProcessOptions o;
        o.program = "/usr/bin/unshare";
        o.argv = {"unshare",
                  "--mount",
                  "--propagation",
                  "private",
                  "/bin/sh",
                  "-c",
                  "mount --bind \"$0\" /usr/share/locale && exec \"$@\"",
                  tree};
        for (const auto& word : target_command(volinit_path()))
            o.argv.push_back(word);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = env;
        o.env["LC_ALL"] = "de_DE.UTF-8";
        o.env["LOCPATH"] = dir->path();
        o.cwd = dir->path();
        return run_process(o);
    }

    static TempDir* dir;
    static bool locale_ok, traps_ok;
    static std::string locale_report, traps_report;
};
TempDir* GermanVolinit::dir = nullptr;
bool GermanVolinit::locale_ok = false;
bool GermanVolinit::traps_ok = false;
std::string GermanVolinit::locale_report;
std::string GermanVolinit::traps_report;

struct GermanCase {
    const char* name;
    std::vector<std::string> args;  // "@IMG@" stands for a fresh 1440-block image
    std::string out;
    std::string err;
    int status;
};

TEST_F(GermanVolinit, LooksUpItsMessagesInTheInstalledCatalogue) {
    const std::vector<GermanCase> cases = {
        {"version", {"-V"}, "volinit aus sysforge-2.12\n", "", 0},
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
    };
    write_file(dir->file("one"), "100\n");
    write_file(dir->file("two"), "100 200\n");
    for (const GermanCase& c : cases) {
        SCOPED_TRACE(c.name);
        make_image(dir->file("img"), 1440 * 1024);
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a == "@IMG@"   ? dir->file("img")
                           : a == "@ONE@" ? dir->file("one")
                           : a == "@TWO@" ? dir->file("two")
                                          : a);
        ProcessResult r = run_german(catalogue_dir(), args);
        EXPECT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status) << describe(r);
    }
}

// The first usage line and fatal's prefix are printed as they are even when
// the catalogue has an entry for them.
TEST_F(GermanVolinit, LeavesTheUsageBannerAndTheFatalPrefixAlone) {
    ProcessResult usage = run_german(dir->file("traps"), {"-x"});
    EXPECT_EQ(usage.err, USAGE);
    EXPECT_EQ(usage.status, 16) << describe(usage);

    ProcessResult fatal = run_german(dir->file("traps"), {"/nonexistent/disk", "100"});
    EXPECT_EQ(fatal.err, "volinit: /nonexistent/disk kann nicht geöffnet werden\n");
    EXPECT_EQ(fatal.status, 8) << describe(fatal);
}

// The scan's progress report is printed as it is. A read that hangs for six
// seconds on an emulated disk makes the scan last long enough for one report.
TEST_F(GermanVolinit, LeavesTheProgressReportAlone) {
    make_image(dir->file("disk.img"), 1440 * 1024);
    Emulation emulation(dir->path());
    emulation.add_device(dir->file("disk"), "block",
                         {{"image", dir->file("disk.img")},
                          {"rdev", "8:17"},
                          {"hang_blocks", "300"},
                          {"hang_seconds", "6"}});
    ProcessResult r = run_german(dir->file("traps"), {"-c", dir->file("disk")}, emulation.env());
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.rfind(SUMMARY_1440, 0), 0u) << r.out;
    std::string progress = r.out.substr(SUMMARY_1440.size());
    EXPECT_TRUE(std::regex_match(progress, std::regex("([0-9]+ \\.\\.\\.)+")))
        << "progress: '" << progress << "'";
}

}  // namespace
