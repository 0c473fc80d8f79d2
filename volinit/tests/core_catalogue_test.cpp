// SPDX-License-Identifier: GPL-2.0-or-later
// volinit's texts come from the message catalogue of its domain, bound to
// /usr/share/locale. A private mount namespace puts a test catalogue there, and
// a locale built for the test selects it; the system stays as it was.
#include <sys/stat.h>

#include "build_paths.h"
#include "core_support.h"
#include "devices.h"
#include "files.h"
#include "process.h"
#include "target.h"

using namespace core_tests;

namespace {

// Runs volinit with a marked catalogue and checks its exact output and status, to show which texts
// pass through gettext. The Translated fixture builds the catalogue and a locale in a temporary
// directory, or leaves a reason in why_not, which must be read before run is called. A run then
// starts volinit in a mount namespace of its own. The mark [xx] tells a looked-up text from a
// built-in one, and a translation takes the same conversions in the same order as its msgid, since
// volinit passes it the same arguments.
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

// The directory has to live as long as the runs do, because both the bind mount and LOCPATH point
// into it. A non-empty why_not means the directory may be half built, so the test skips.
struct Translated {
    st::TempDir dir;
    std::string why_not;
    Translated() {
        if (auto why = st::private_mount_skip_reason(); !why.empty()) {
            why_not = why;
            return;
        }
        // gettext tries en_US after en_US.UTF-8, so the catalogue can sit under the shorter name.
        std::string messages = dir.file("locale/en_US/LC_MESSAGES");
        auto mk = st::run("/bin/mkdir", {"-p", messages, dir.file("locales")});
        st::write_file(dir.file("sysforge.po"), CATALOGUE);
        auto fmt = st::run("/usr/bin/msgfmt", {"--check-format", "-o", messages + "/sysforge.mo",
                                               dir.file("sysforge.po")});
        std::vector<std::string> options = st::localedef_options();
        options.insert(options.end(),
                       {"-i", "en_US", "-f", "UTF-8", dir.file("locales/en_US.UTF-8")});
        auto def = st::run("/usr/bin/localedef", options);
        // localedef returns 1 when it gave warnings but still wrote the locale, so 1 passes here
        // and a higher status becomes a reason to skip.
        if (mk.status != 0 || fmt.status != 0)
            why_not = "cannot build the test catalogue: " + st::describe(fmt);
        else if (def.status != 0 && def.status != 1)
            why_not = "cannot build a locale: " + st::describe(def);
    }
    st::ProcessResult run(const std::vector<std::string>& args) {
        st::ProcessOptions o;
        o.program = "/usr/bin/unshare";
        // With sh -c the first word after the script becomes $0, here the catalogue directory, and
        // the rest become "$@", the volinit command. The exec makes volinit's own status the one
        // that comes back, and the && keeps it from running if the mount failed.
        o.argv = {
            "unshare",          "-m", "--",
            "/bin/sh",          "-c", "mount --bind \"$0\" /usr/share/locale && exec \"$@\"",
            dir.file("locale"),
        };
        for (const auto& word : st::target_command(st::volinit_path()))
            o.argv.push_back(word);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = {{"LC_ALL", "en_US.UTF-8"}, {"LOCPATH", dir.file("locales")}};
        return st::run_process(o);
    }
};

TEST(Catalogue, EveryTextButTheFixedOnesIsLookedUp) {
    Translated t;
    if (!t.why_not.empty())
        GTEST_SKIP() << t.why_not;
    std::string img = t.dir.file("fs.img");
    st::make_image(img, 0);
    // The first usage line and the program-name prefix are fixed texts.
    const std::string usage = "volinit (sysforge-2.12)\n[xx] use: volinit dev\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // In the last case 1000 inodes round up to 1024, which fill 32 table blocks, so the first data
    // zone is 2 + 1 + 0 + 32 = 35. That lies past the 10 blocks, and the run fails after its
    // summary.
    const Case cases[] = {
        {{"-V"}, 0, "[xx] volinit of sysforge-2.12\n", ""},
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
        auto r = t.run(c.args);
        EXPECT_EQ(r.status, c.status) << st::describe(r);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // And the system's catalogue directory is untouched outside the namespace.
    struct stat st {};
    EXPECT_NE(::stat("/usr/share/locale/en_US/LC_MESSAGES/sysforge.mo", &st), 0);
}

}  // namespace
