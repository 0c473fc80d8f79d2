// SPDX-License-Identifier: GPL-2.0-or-later
// volinit -d: a filesystem filled from a directory tree. Each image is read
// back by the independent reader and every entry compared with the source.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "source_tree.h"
#include "volinit_support.h"

namespace volinit_tests {
namespace {

// The tests' layouts, and the name length chosen for each.
struct Layout {
    const char* name;  // for file names and traces
    const TestLayout* base;
    std::size_t name_length;
    bool length_chosen;  // with -n
    std::vector<std::string> options() const {
        return length_chosen ? with_options(*base, {"-n", std::to_string(name_length)})
                             : base->options;
    }
    bool one_time() const { return base->version == 1; }  // the mtime only
};

const Layout LAYOUTS[] = {
    {"v1_30", &V1, 30, false},        {"v1_14", &V1, 14, true},
    {"v2_30", &V2, 30, false},        {"v2_14", &V2, 14, true},
    {"v3_1024", &V3_1024, 60, false}, {"v3_2048", &V3_2048, 60, false},
    {"v3_4096", &V3_4096, 60, false},
};

void write_at(const std::string& path, off_t at, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + i / 1000) & 0xFF);
    return s;
}

void set_times(const std::string& path, std::int64_t atime, std::int64_t mtime) {
    struct timespec t[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every entry below root by its path below it, with what lstat says; links
// are not followed.
std::map<std::string, struct stat> entries_below(const std::string& root,
                                                 const std::string& prefix = "") {
    std::map<std::string, struct stat> out;
    // Listed without touching the folders' atimes, which the image must show.
    const int fd = ::open((root + "/" + prefix).c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (d == nullptr)
        return out;
    while (const struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::lstat((root + "/" + path).c_str(), &st) != 0)
            continue;
        out[path] = st;
        if (S_ISDIR(st.st_mode))
            out.merge(entries_below(root, path));
    }
    ::closedir(d);
    return out;
}

// Every kind of entry the filesystem holds: holes, hard links, a link of two
// blocks' text, a file through the double-indirect block, special modes, a
// name at the layout's limit. Created in listed or reversed order.
void make_tree(const std::string& root, std::size_t name_length, bool reversed) {
    std::vector<std::function<void()>> steps = {
        [&] { write_at(root + "/hello", 0, "hello, world\n"); },
        [&] { write_at(root + "/empty", 0, ""); },
        [&] {
            write_at(root + "/setuid", 0, "#!/bin/sh\n");
            ::chmod((root + "/setuid").c_str(), 04755);
        },
        [&] {
            ::mkdir((root + "/sticky").c_str(), 01777);
            ::chmod((root + "/sticky").c_str(), 01777);
        },
        [&] {
            ::mkdir((root + "/shared").c_str(), 02750);
            ::chmod((root + "/shared").c_str(), 02750);
            ::mkdir((root + "/shared/deep").c_str(), 0700);
            // More than the 519 blocks of 1024 bytes the direct and single
            // indirect zones reach.
            write_at(root + "/shared/deep/big", 0, pattern(600 * 1024 + 17, 3));
        },
        [&] {
            // Data, a hole of 2 MiB, data, and a hole to the end.
            write_at(root + "/sparse", 0, pattern(5000, 1));
            write_at(root + "/sparse", 5000 + (2 << 20), pattern(3000, 2));
            ASSERT_EQ(::truncate((root + "/sparse").c_str(), 4 << 20), 0);
        },
        [&] { ASSERT_EQ(::symlink("shared/deep/big", (root + "/link").c_str()), 0); },
        [&] {
            ASSERT_EQ(::symlink(std::string(1500, 'x').c_str(), (root + "/long-link").c_str()), 0);
        },
        [&] { ::mkfifo((root + "/fifo").c_str(), 0620); },
        [&] { write_at(root + "/" + std::string(name_length, 'n'), 0, "at the limit"); },
    };
    if (reversed)
        std::reverse(steps.begin(), steps.end());
    for (auto& step : steps)
        step();
    // The names of one file, once all three folders are there.
    ASSERT_EQ(::link((root + "/hello").c_str(), (root + "/shared/hello-again").c_str()), 0);
    ASSERT_EQ(::link((root + "/hello").c_str(), (root + "/sticky/hello-third").c_str()), 0);
    for (const auto& [path, _] : entries_below(root))
        set_times(root + "/" + path, 1600000000,
                  1500000000 + static_cast<std::int64_t>(path.size()));
}

// The image, judged as a whole tree: every directory walked, every link
// count against its names. Fails the test on any problem.
st::MinixImage judged_tree(const std::string& path) {
    st::MinixImage image = st::read_minix_image(path);
    EXPECT_TRUE(image.readable) << path;
    std::string problems;
    for (const auto& p : st::judge_tree(image, path))
        problems += p.text + "\n";
    EXPECT_EQ(problems, "") << path;
    return image;
}

// The source as the image must hold it, taken before volinit reads it.
struct Source {
    std::map<std::string, struct stat> entries;  // by the path below the root
    struct stat root {};
};

Source snapshot(const std::string& root) {
    Source s;
    ::lstat(root.c_str(), &s.root);
    for (const auto& [path, st] : entries_below(root))
        if (!S_ISSOCK(st.st_mode))
            s.entries[path] = st;
    return s;
}

struct Expect {
    bool one_time = false;
    bool all_root = false;
    std::int64_t epoch = -1;  // SOURCE_DATE_EPOCH, -1 for none
};

std::uint32_t clamped(std::int64_t t, const Expect& e) {
    return static_cast<std::uint32_t>(e.epoch >= 0 && t > e.epoch ? e.epoch : t);
}

void expect_same_inode(const st::MinixImage& img, const st::MinixInode& ino, const struct stat& st,
                       const Expect& e, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(ino.mode, st.st_mode & 0xFFFF);
    EXPECT_EQ(ino.uid, e.all_root ? 0u : st.st_uid);
    EXPECT_EQ(ino.gid, e.all_root ? 0u : st.st_gid & (e.one_time ? 0xFF : 0xFFFF));
    EXPECT_EQ(ino.mtime, clamped(st.st_mtim.tv_sec, e));
    if (!e.one_time) {
        EXPECT_EQ(ino.atime, clamped(st.st_atim.tv_sec, e));
        EXPECT_EQ(ino.ctime, clamped(st.st_ctim.tv_sec, e));
    }
    if (!S_ISDIR(st.st_mode)) {
        const bool no_data = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode);
        EXPECT_EQ(ino.size, no_data ? 0 : static_cast<std::uint32_t>(st.st_size));
    }
    (void)img;
}

// Every entry of the source is in the image, with the same facts, and the
// image has no other.
void expect_image_holds(const std::string& image_path, const std::string& root, const Source& src,
                        const Expect& e) {
    auto img = judged_tree(image_path);
    expect_same_inode(img, img.inode(1), src.root, e, "the root");
    std::map<std::string, std::uint32_t> names = st::minix_paths(img, image_path);
    names.erase(".badblocks");
    std::set<std::string> want, got;
    for (const auto& [path, _] : src.entries)
        want.insert(path);
    for (const auto& [path, _] : names)
        got.insert(path);
    EXPECT_EQ(got, want);
    std::map<ino_t, std::uint32_t> image_inode_of;  // source inode -> image inode
    for (const auto& [path, st] : src.entries) {
        auto found = names.find(path);
        if (found == names.end())
            continue;
        const st::MinixInode& ino = img.inode(found->second);
        expect_same_inode(img, ino, st, e, path);
        // The same image inode exactly for the names of one source inode.
        auto known = image_inode_of.emplace(st.st_ino, found->second).first;
        EXPECT_EQ(known->second, found->second) << path;
        if (!S_ISDIR(st.st_mode)) {
            EXPECT_EQ(ino.nlinks, st.st_nlink) << path;
        }
        const std::string full = root + "/" + path;
        if (S_ISREG(st.st_mode)) {
            auto bytes = st::read_minix_file(image_path, img, ino.number);
            EXPECT_TRUE(bytes == st::read_bytes(full)) << path << ": the bytes differ";
            // A hole in the source is one in the image: no more zones than
            // the source has blocks of data.
            const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
            const std::uint64_t block = img.block_size;
            if (allocated < static_cast<std::uint64_t>(st.st_size)) {
                EXPECT_LE(ino.data_zones.size() * block, allocated + 2 * block) << path;
            }
        } else if (S_ISLNK(st.st_mode)) {
            char text[4096];
            ssize_t n = ::readlink(full.c_str(), text, sizeof text);
            auto bytes = st::read_minix_file(image_path, img, ino.number);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
                      std::string(text, static_cast<std::size_t>(n)))
                << path;
        } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            EXPECT_EQ(ino.zone[0], major(st.st_rdev) * 256 + minor(st.st_rdev)) << path;
        }
    }
    // And different source inodes have different image inodes.
    std::set<std::uint32_t> distinct;
    for (const auto& [_, number] : image_inode_of)
        distinct.insert(number);
    EXPECT_EQ(distinct.size(), image_inode_of.size());
}

// fsck.minix -f, read-only, on an image of 1024-byte blocks (the only ones it
// reads); -1 when it is not installed.
int fsck_status(const std::string& image) {
    const std::string fsck = "/usr/sbin/fsck.minix";
    if (::access(fsck.c_str(), X_OK) != 0)
        return -1;
    auto r = st::run(fsck, {"-f", image});
    return r.exited ? r.status : 128;
}

void make_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0) << path;
    ::close(fd);
}

std::vector<std::string> with(std::vector<std::string> options,
                              const std::vector<std::string>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// An ordinary user's group may lie past version 1's 8 bits (nogroup is
// 65534), which volinit rightly refuses: the runs that are not about owners
// then give every entry to root.
bool group_past_version_1() {
    return ::getegid() > 255;
}
std::vector<std::string> owners_for(const Layout& layout) {
    return layout.one_time() && group_past_version_1() ? std::vector<std::string>{"-U"}
                                                       : std::vector<std::string>{};
}

TEST(SourceTree, EveryLayoutHoldsEveryKindOfEntry) {
    for (const Layout& layout : LAYOUTS)
        for (bool bad_blocks : {false, true}) {
            SCOPED_TRACE(std::string(layout.name) + (bad_blocks ? " with bad blocks" : ""));
            st::TempDir dir;
            const std::string src = dir.file("src"), img = dir.file("fs.img");
            ::mkdir(src.c_str(), 0755);
            make_tree(src, layout.name_length, false);
            // Sockets cannot be stored: left out, with one line each.
            make_socket(dir.file("src/shared/sock"));
            const Source before = snapshot(src);
            st::make_image(img, 8 << 20);
            std::vector<std::string> options = with(layout.options(), owners_for(layout));
            const std::vector<std::uint32_t> bad = {300, 301, 1000, 1500};
            if (bad_blocks) {
                st::write_file(dir.file("bad"), "300\n301\n1000\n1500\n");
                options = with(options, {"-l", dir.file("bad")});
            }
            auto r = run_volinit(with(options, {"-d", src, img}));
            ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
            EXPECT_NE(r.err.find("volinit: " + src +
                                 "/shared/sock is a socket, which a MINIX filesystem cannot "
                                 "hold; left out\n"),
                      std::string::npos)
                << r.err;
            Expect e;
            e.one_time = layout.one_time();
            e.all_root = !owners_for(layout).empty();
            expect_image_holds(img, src, before, e);
            auto fs = st::read_minix_image(img);
            // The bad blocks belong to the bad-block file, and nothing else
            // has them (the reader reports a zone claimed twice).
            if (bad_blocks) {
                EXPECT_EQ(bad_zones_of(fs), bad);
            }
            if (fs.block_size == 1024) {
                EXPECT_NE(fsck_status(img), 8) << "fsck.minix finds fault";
            }
        }
}

TEST(SourceTree, TheSameTreeMadeInAnotherOrderGivesTheSameBytes) {
    st::TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    ::mkdir(a.c_str(), 0755);
    ::mkdir(b.c_str(), 0755);
    make_tree(a, 30, false);
    make_tree(b, 30, true);
    set_times(a, 1600000000, 1500000000);
    set_times(b, 1600000000, 1500000000);
    // Later than every time set, earlier than every ctime: those are clamped.
    const std::map<std::string, std::string> env = {{"SOURCE_DATE_EPOCH", "1650000000"}};
    // Every image made before any is judged: reading the files back changes
    // their atimes. Reading a link does too (no flag asks otherwise): the
    // facts are taken just before each run.
    std::map<std::string, Source> before;
    const Layout* layouts[] = {&LAYOUTS[0], &LAYOUTS[2], &LAYOUTS[4]};
    for (const Layout* layout : layouts)
        for (const std::string& tree : {a, b}) {
            const std::string img = tree + "-" + layout->name + ".img";
            before[img] = snapshot(tree);
            st::make_image(img, 4 << 20, 0xA5);
            auto r = run_volinit(
                with(with(layout->options(), owners_for(*layout)), {"-d", tree, img}), env);
            ASSERT_EQ(r.status, 0) << st::describe(r);
        }
    for (const Layout* layout : layouts) {
        SCOPED_TRACE(layout->name);
        const std::string img = a + "-" + layout->name + ".img";
        EXPECT_TRUE(st::read_bytes(img) == st::read_bytes(b + "-" + layout->name + ".img"));
        Expect e;
        e.one_time = layout->one_time();
        e.all_root = !owners_for(*layout).empty();
        e.epoch = 1650000000;
        expect_image_holds(img, a, before[img], e);
    }
}

bool have_fakeroot() {
    return ::access("/usr/bin/fakeroot", X_OK) == 0;
}

// fakeroot's owners and device nodes reach the image; -U makes every owner 0.
TEST(SourceTree, OwnersAndDevicesMadeUnderFakerootAndAllRoot) {
    if (!have_fakeroot())
        GTEST_SKIP() << "fakeroot is not installed";
    // Its preloaded library is the build machine's, which a program run by
    // qemu-user cannot load.
    if (!st::user_mode_emulator().empty())
        GTEST_SKIP() << "volinit runs under " << st::user_mode_emulator()
                     << ", which fakeroot's library cannot enter";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool all_root;
    };
    const Case cases[] = {{"v1", {}, false},
                          {"v2", {"-v"}, false},
                          {"v3", {"-3"}, false},
                          {"v2 all root", {"-v", "-U"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        st::TempDir dir;
        const std::string src = dir.file("src"), img = dir.file("fs.img");
        ::mkdir(src.c_str(), 0755);
        write_at(src + "/owned", 0, "mine\n");
        st::make_image(img, 2 << 20);
        std::string command =
            "chown 1234:56 \"$0/owned\" && mknod \"$0/tty\" c 4 5 && "
            "mknod \"$0/disk\" b 8 17 && chown 7:8 \"$0/disk\" && exec \"$@\"";
        std::vector<std::string> args = {"--", "/bin/sh", "-c", command, src, st::volinit_path()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"-d", src, img});
        auto r = st::run("/usr/bin/fakeroot", args);
        ASSERT_TRUE(r.exited && r.status == 0) << st::describe(r);
        auto fs = judged_tree(img);
        const auto paths = st::minix_paths(fs, img);
        ASSERT_EQ(paths.count("owned") + paths.count("tty") + paths.count("disk"), 3u);
        const auto& owned = fs.inode(paths.at("owned"));
        const auto& tty = fs.inode(paths.at("tty"));
        const auto& disk = fs.inode(paths.at("disk"));
        EXPECT_EQ(owned.uid, c.all_root ? 0 : 1234);
        EXPECT_EQ(owned.gid, c.all_root ? 0 : 56);
        EXPECT_EQ(tty.mode & 0xF000, 0x2000);
        EXPECT_EQ(tty.zone[0], 4u * 256 + 5);
        EXPECT_EQ(disk.mode & 0xF000, 0x6000);
        EXPECT_EQ(disk.zone[0], 8u * 256 + 17);
        EXPECT_EQ(disk.uid, c.all_root ? 0 : 7);
        EXPECT_EQ(fs.inode(1).uid, 0);  // the root folder, as fakeroot shows it
    }
}

// Each limit is found before the first write: the target keeps every byte.
TEST(SourceTree, LimitsAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::function<void(const std::string& src)> make;
        std::string message;  // a part of what is said
        bool needs_root = false;
        bool needs_user = false;  // the superuser reads what others may not
        bool needs_wide_time = false;
    };
    const Case cases[] = {
        {"name past 14",
         {"-n", "14"},
         [](auto& s) { write_at(s + "/fifteen-chars-x", 0, ""); },
         "/fifteen-chars-x: the name is longer than the 14 characters this layout holds"},
        {"name past 60",
         {"-3"},
         [](auto& s) { write_at(s + "/" + std::string(61, 'z'), 0, ""); },
         "the name is longer than the 60 characters"},
        {"too few blocks",
         {},
         [](auto& s) { write_at(s + "/big", 0, pattern(200 << 10, 0)); },
         "/src needs 202 blocks; the filesystem has 94"},
        {"too few inodes asked",
         {"-i", "16"},
         [](auto& s) {
             for (int i = 0; i < 40; ++i)
                 write_at(s + "/f" + std::to_string(i), 0, "");
         },
         "-i 16 is too few for ",
         false},
        {"file past version 1's largest",
         {},
         [](auto& s) {
             write_at(s + "/huge", 0, "x");
             ASSERT_EQ(::truncate((s + "/huge").c_str(), 268966913), 0);
         },
         "/huge: its 268966913 bytes are more than the largest file this layout holds, "
         "268966912"},
        {"links past version 1's",
         {},
         [](auto& s) {
             write_at(s + "/one", 0, "");
             for (int i = 0; i < 250; ++i)
                 ASSERT_EQ(::link((s + "/one").c_str(), (s + "/l" + std::to_string(i)).c_str()), 0);
         },
         ": its 251 links are more than the 250 this layout holds"},
        {"subdirectories past version 1's",
         {},
         [](auto& s) {
             for (int i = 0; i < 249; ++i)
                 ::mkdir((s + "/d" + std::to_string(i)).c_str(), 0755);
         },
         ": its 251 links are more than the 250 this layout holds"},
        {"time past 2106",
         {"-v"},
         [](auto& s) {
             write_at(s + "/late", 0, "");
             set_times(s + "/late", 1, 5000000000);
         },
         "/late: its time 5000000000 is outside what the filesystem holds (0 to 4294967295)",
         false,
         false,
         true},
        {"group past version 1's 8 bits",
         {},
         [](auto& s) {
             write_at(s + "/g", 0, "");
             ASSERT_EQ(::chown((s + "/g").c_str(), 0, 300), 0);
         },
         "/g: its group 300 is beyond the largest this layout holds, 255",
         true},
        {"owner past 16 bits",
         {"-v"},
         [](auto& s) {
             write_at(s + "/u", 0, "");
             ASSERT_EQ(::chown((s + "/u").c_str(), 70000, 0), 0);
         },
         "/u: its owner 70000 is beyond the largest this layout holds, 65535",
         true},
        {"device number past 8 bits",
         {"-v"},
         [](auto& s) {
             ASSERT_EQ(::mknod((s + "/dev").c_str(), S_IFCHR | 0600, makedev(300, 1)), 0);
         },
         "/dev: its device number 300:1 is beyond what the filesystem holds",
         true},
        // Found sparse, so opened by the walk; and one it asks about.
        {"a file with holes that cannot be read",
         {},
         [](auto& s) {
             write_at(s + "/holes", 0, "x");
             ASSERT_EQ(::truncate((s + "/holes").c_str(), 1 << 20), 0);
             ASSERT_EQ(::chmod((s + "/holes").c_str(), 0), 0);
         },
         "/src/holes: Permission denied",
         false,
         true},
        {"a file that cannot be read",
         {},
         [](auto& s) {
             write_at(s + "/secret", 0, "x");
             ASSERT_EQ(::chmod((s + "/secret").c_str(), 0), 0);
         },
         "/src/secret: Permission denied",
         false,
         true},
        {"boot loader past 1024 bytes",
         {"-s", "LOADER"},
         [](auto& s) { write_at(s + "/../loader", 0, std::string(1025, 'b')); },
         "the boot loader LOADER is 1025 bytes; at most 1024 fit before the superblock"},
    };
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root)
            continue;  // only the superuser makes such owners and nodes
        if (c.needs_user && root)
            continue;
        if (c.needs_wide_time && sizeof(time_t) < 8)
            continue;  // a 32-bit time_t cannot name such a time
        st::TempDir dir;
        const std::string src = dir.file("src"), img = dir.file("fs.img");
        ::mkdir(src.c_str(), 0755);
        c.make(src);
        st::make_pattern_image(img, 100 << 10);
        const auto before = st::read_bytes(img);
        std::vector<std::string> options = owners_for(LAYOUTS[0]);
        for (const std::string& o : c.options)
            options.push_back(o == "LOADER" ? dir.file("loader") : o);
        std::string message = c.message;
        if (auto at = message.find("LOADER"); at != std::string::npos)
            message.replace(at, 6, dir.file("loader"));
        auto r = run_volinit(with(options, {"-d", src, img}));
        EXPECT_TRUE(r.exited && r.status == 8) << st::describe(r);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_TRUE(st::read_bytes(img) == before) << "the target was written";
    }
}

// A file that differs at its copy from what the walk found ends the run, and
// what was written is no filesystem: an earlier one on the target is gone too.
TEST(SourceTreeDeathTest, ASourceThatChangesEndsTheRunAndLeavesNoFilesystem) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
        const char* said;
    };
    const Case cases[] = {
        {"shorter", [](auto& p) { ASSERT_EQ(::truncate(p.c_str(), 50000), 0); },
         "/src/b changed while it was copied"},
        {"longer", [](auto& p) { write_at(p, 100000, "more"); },
         "/src/b changed while it was copied"},
        {"rewritten in place", [](auto& p) { write_at(p, 10, "new"); },
         "/src/b changed while it was copied"},
        {"another file",
         [](auto& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             write_at(p, 0, pattern(100000, 5));
         },
         // Its folder changed with it, and is copied first.
         "/src changed while it was copied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        st::TempDir dir;
        const std::string src = dir.file("src"), img = dir.file("fs.img");
        ::mkdir(src.c_str(), 0755);
        write_at(src + "/a", 0, "first");
        write_at(src + "/b", 0, pattern(100000, 4));
        st::make_image(img, 1440 * 1024);
        auto r = run_volinit({img});  // an earlier filesystem, which must not survive
        ASSERT_EQ(r.status, 0) << st::describe(r);
        EXPECT_EXIT(
            {
                volinit::Settings s;
                s.device_name = img.c_str();
                s.source_dir = src.c_str();
                s.block_count = 1440;
                s.all_root = group_past_version_1();
                volinit::SourceTree tree;
                volinit::walk_source_tree(s, tree);
                c.change(src + "/b");
                static volinit::Volinit v{s};
                volinit::open_device(v.settings, v.target);
                volinit::plan_layout(v.settings, v.tables);
                volinit::refuse_unless_the_zones_fit(v);
                volinit::refuse_unless_the_tree_fits(v, tree);
                volinit::write_filesystem_with_tree(v, tree);
                std::exit(0);
            },
            ::testing::ExitedWithCode(8), c.said);
        auto fs = st::read_minix_image(img);
        EXPECT_NE(st::describe_problems(fs).find("bad magic"), std::string::npos)
            << st::describe_problems(fs);
        st::ProcessOptions o;
        o.program = "/sbin/blkid";
        o.argv = {"blkid", "-p", "-o", "export", img};
        auto seen = st::run_process(o);
        EXPECT_EQ(seen.out.find("TYPE="), std::string::npos) << seen.out;
        const int fsck = fsck_status(img);
        EXPECT_TRUE(fsck == -1 || fsck != 0) << "fsck.minix accepts what was left";
    }
}

TEST(SourceTree, TheTargetInsideTheTreeIsLeftOut) {
    st::TempDir dir;
    const std::string src = dir.file("src"), img = dir.file("src/fs.img");
    ::mkdir(src.c_str(), 0755);
    write_at(src + "/kept", 0, "kept\n");
    st::make_image(img, 1440 * 1024);
    // A second name of the target is the target too.
    ASSERT_EQ(::link(img.c_str(), (src + "/alias.img").c_str()), 0);
    auto r = run_volinit(with(owners_for(LAYOUTS[0]), {"-d", src, img}));
    ASSERT_EQ(r.status, 0) << st::describe(r);
    EXPECT_NE(r.err.find(src + "/fs.img is the target itself; left out\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(src + "/alias.img is the target itself; left out\n"), std::string::npos)
        << r.err;
    auto fs = judged_tree(img);
    const auto paths = st::minix_paths(fs, img);
    EXPECT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths.count("kept"), 1u);
}

// Without a tree, -U gives the empty filesystem's root folder to root too.
TEST(SourceTree, AllRootWithoutATreeOwnsTheRootFolder) {
    st::TempDir dir;
    const std::string img = dir.file("fs.img");
    st::make_image(img, 1440 * 1024);
    auto r = run_volinit({"-v", "-U", img});
    ASSERT_EQ(r.status, 0) << st::describe(r);
    auto fs = checked_image(img);
    EXPECT_EQ(fs.inode(1).uid, 0);
    EXPECT_EQ(fs.inode(1).gid, 0);
}

// The space the tree's files take is reserved with the rest before the first
// write: a filesystem too full for them refuses the run with nothing written.
TEST(SourceTree, TheTreesSpaceIsReservedBeforeTheFirstWrite) {
    if (std::string why = st::root_skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    std::string why;
    // 256 KiB: an empty filesystem's areas fit, the tree's 300 KiB file does not.
    auto mount = st::Mount::make("sysforge-tree-full", "tmpfs", &why, "size=256k,mode=0700");
    if (!mount)
        GTEST_SKIP() << why;
    st::TempDir dir;
    const std::string src = dir.file("src");
    ::mkdir(src.c_str(), 0755);
    write_at(src + "/big", 0, pattern(300 << 10, 8));
    const std::string image = mount->target() + "/disk.img";
    st::make_image(image, 1440 * 1024);  // sparse: takes no page
    auto r = run_volinit({"-d", src, image});
    EXPECT_EQ(r.status, 8) << st::describe(r);
    EXPECT_EQ(r.err, "volinit: unable to reserve the space of the filesystem on " + image +
                         ": No space left on device\n");
    EXPECT_TRUE(st::read_bytes(image) == std::vector<std::uint8_t>(1440 * 1024, 0))
        << "the image was written";
}

TEST(SourceTree, TheInodeCountGrowsToHoldTheTree) {
    st::TempDir dir;
    const std::string src = dir.file("src"), img = dir.file("fs.img");
    ::mkdir(src.c_str(), 0755);
    for (int i = 0; i < 600; ++i)
        write_at(src + "/f" + std::to_string(i), 0, "");
    st::make_image(img, 1440 * 1024);
    // The default for 1440 blocks is 480 inodes; 602 are needed with the root
    // and the bad-block inode.
    auto r = run_volinit(with(owners_for(LAYOUTS[0]), {"-d", src, img}));
    ASSERT_EQ(r.status, 0) << st::describe(r);
    auto fs = judged_tree(img);
    EXPECT_GE(fs.ninodes, 602u);
    EXPECT_EQ(st::minix_paths(fs, img).size(), 600u);
}

TEST(SourceTree, ABootLoaderFillsTheBootArea) {
    st::TempDir dir;
    const std::string src = dir.file("src"), img = dir.file("fs.img");
    ::mkdir(src.c_str(), 0755);
    const std::string loader = pattern(700, 9);
    write_at(dir.file("loader"), 0, loader);
    for (bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "with -d" : "without -d");
        st::make_pattern_image(img, 1440 * 1024);
        const auto before = st::read_bytes(img);
        std::vector<std::string> args = {"-s", dir.file("loader"), img};
        if (tree) {
            args.insert(args.begin(), {"-d", src});
            const auto owners = owners_for(LAYOUTS[0]);
            args.insert(args.begin(), owners.begin(), owners.end());
        }
        auto r = run_volinit(args);
        ASSERT_EQ(r.status, 0) << st::describe(r);
        const auto after = st::read_bytes(img);
        EXPECT_TRUE(std::equal(loader.begin(), loader.end(), after.begin(),
                               [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
        // Past the loader, the boot area is left as found.
        EXPECT_TRUE(std::equal(after.begin() + 700, after.begin() + 1024, before.begin() + 700));
        judged_tree(img);
    }
}

}  // namespace
}  // namespace volinit_tests
