// SPDX-License-Identifier: GPL-2.0-or-later
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "abort.h"

namespace sysforge::testing {

// Gives tests a scratch directory, whole-file reads and writes, and disk images of an exact size.
// TempDir makes the directory when constructed and deletes the tree when destroyed, so paths taken
// from it are good only while it lives. The byte-vector helpers go through the string ones, and
// both image makers write their files in chunks through a raw descriptor. A failed step goes to
// abort_test_support instead of a return value, except in reachable_by_others, which answers
// false, and in the destructor, which ignores it.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/sysforge-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        abort_test_support("mkdtemp");
    path_ = buf.data();
    ::chmod(path_.c_str(), 0755);  // tests that drop privileges still reach the files
}

// Climbs from the name itself to the root, which is not tested. A missing component gives false,
// and only directories need the others' execute bit. A relative name is followed only to its first
// component.
bool reachable_by_others(const std::string& name) {
    for (std::filesystem::path path(name); !path.empty() && path != path.root_path();
         path = path.parent_path()) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && !(st.st_mode & S_IXOTH)))
            return false;
    }
    return true;
}

TempDir::~TempDir() {
    // With an error_code, a failed removal is reported in ec instead of thrown out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        abort_test_support("read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::string s = read_file(path);
    return {s.begin(), s.end()};
}

void write_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out)
        abort_test_support("write " + path);
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

void make_image(const std::string& path, std::uint64_t size, std::uint8_t fill) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        abort_test_support("create " + path);
    // O_TRUNC left the file empty, so ftruncate extends it with zeros without writing any data.
    if (fill == 0) {
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
            abort_test_support("ftruncate " + path);
    } else {
        std::vector<std::uint8_t> chunk(1 << 20, fill);
        std::uint64_t done = 0;
        while (done < size) {
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
            if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n))
                abort_test_support("write " + path);
            done += n;
        }
    }
    ::close(fd);
}

// The remainder is 0 to 250, so the result is 1 to 251: offset 0 gives 90 % 251 + 1 = 91, offset
// 1024 gives 134241 % 251 + 1 = 208.
std::uint8_t pattern_byte(std::uint64_t offset) {
    // Never 0 nor 0xFF, and different in every block, so neither a cleared area
    // nor a bitmap fill can pass for untouched data.
    return static_cast<std::uint8_t>((offset * 131 + (offset >> 10) * 7 + 0x5A) % 251 + 1);
}

void make_pattern_image(const std::string& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        abort_test_support("create " + path);
    std::vector<std::uint8_t> chunk(1 << 16);
    std::uint64_t done = 0;
    while (done < size) {
        size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
        // The pattern follows the file offset, not the chunk index, so a test can check any byte
        // with pattern_byte alone.
        for (size_t i = 0; i < n; ++i)
            chunk[i] = pattern_byte(done + i);
        if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n))
            abort_test_support("write " + path);
        done += n;
    }
    ::close(fd);
}

}  // namespace sysforge::testing
