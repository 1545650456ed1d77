// What a drop's claims learn of each source: the shortcut a large drop takes (one lstat,
// folders resolved once) must give what asking for each fact on its own gives, for every
// shape of path a drop can hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "batch/SourceFiles.h"

using namespace pix;
using namespace pix::test;

TEST(BatchSources, TheShortcutKnowsWhatEachCallWouldSay) {
    TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "real" / "sub");
    writeFile(d / "real" / "a.png", Bytes{1, 2, 3});
    fs::create_hard_link(d / "real" / "a.png", d / "real" / "b.png");
    fs::create_directory_symlink(d / "real", d / "link");
    fs::create_directory_symlink(d / "real" / "sub", d / "down");  // down/.. is real, not d
    fs::create_symlink("a.png", d / "real" / "s.png");
    fs::create_symlink("gone.png", d / "real" / "dangling.png");
    fs::create_symlink("loop.png", d / "real" / "loop.png");
    ASSERT_EQ(::mkfifo((d / "real" / "pipe.png").c_str(), 0600), 0);

    const std::string base = followedEntry(d.string()) + "/";  // the temporary folder may lie behind a link
    const std::string relative = fs::relative(d / "real" / "a.png", fs::current_path()).string();
    const std::string relativeLinked = fs::relative(d, fs::current_path()).string() + "/link/a.png";
    ASSERT_FALSE(relative.starts_with("/"));

    struct Case {
        std::string path;
        std::string entry;  // below base; "-" for none, "/..." as it is
        bool regular;
    };
    const std::string p = dir.str();
    const std::vector<Case> cases = {
        {p + "real/a.png", "real/a.png", true},
        {p + "real/b.png", "real/b.png", true},  // a hard link: its own entry, a's file
        {p + "link/a.png", "real/a.png", true},
        {p + "link/s.png", "real/a.png", true},
        {p + "real//a.png", "real/a.png", true},
        {p + "real/./a.png", "real/a.png", true},
        {p + "real/sub/../a.png", "real/a.png", true},
        {p + "down/../a.png", "real/a.png", true},
        {p + "real/s.png", "real/a.png", true},
        {relative, "real/a.png", true},
        {relativeLinked, "real/a.png", true},
        {p + "real/dangling.png", "-", false},
        {p + "real/loop.png", "-", false},
        {p + "real/missing.png", "-", false},
        {p + "real/a.png/", "-", false},
        {p + "real/a.png/x.png", "-", false},
        {p + "real/sub", "real/sub", false},
        {p + "real/sub/", "real/sub", false},
        {p + "real/sub/.", "real/sub", false},
        {p + "real/sub/..", "real", false},
        {p + "real/pipe.png", "real/pipe.png", false},
        {"/dev/null", "/dev/null", false},
        {"", "-", false},
        {p + "real/a.png" + std::string(1, '\0') + "/x.png", "real/a.png", true},  // the calls stop at the NUL
    };

    SourceFiles shortcut;
    // Twice through one SourceFiles: the second round finds every folder already resolved.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE("round " + std::to_string(round) + ": " + c.path);
            const SourceFacts each = sourceFactsOf(c.path);
            const SourceFacts fast = shortcut(c.path);
            const std::string entry = c.entry == "-" ? "" : c.entry.starts_with("/") ? c.entry : base + c.entry;
            EXPECT_EQ(each.entry, entry);
            EXPECT_EQ(each.regular, c.regular);
            EXPECT_EQ(fast.entry, each.entry);
            EXPECT_EQ(fast.id, each.id);
            EXPECT_EQ(fast.regular, each.regular);
        }
    }
    // The hard link and the names through links are one file; the pipe another.
    const FileId a = sourceFactsOf(p + "real/a.png").id;
    ASSERT_TRUE(a.exists());
    for (const char* name : {"real/b.png", "link/a.png", "real/s.png"}) EXPECT_EQ(shortcut(p + name).id, a) << name;
    EXPECT_NE(shortcut(p + "real/pipe.png").id, a);
}

// A short name (through a link) of a file whose real name is PATH_MAX long or more: realpath()
// refuses it, so the source counts as missing, and the shortcut may not find it either.
TEST(BatchSources, ARealNameAtTheLengthLimit) {
    TempDir dir;
    const std::string real = followedEntry(dir.path().string());
    // A folder whose real name is 100 bytes short of the limit, made a level at a time
    // through folder handles (no level longer than a name may be).
    std::string deep = real;
    int fd = ::open(real.c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::size_t folderLength = PATH_MAX - 100;
    ASSERT_LT(deep.size() + 2, folderLength);
    while (deep.size() < folderLength) {
        const std::size_t left = folderLength - deep.size();  // a separator and a level
        const std::string level(left <= 201 ? left - 1 : left == 202 ? 150 : 200, 'd');
        ASSERT_EQ(::mkdirat(fd, level.c_str(), 0700), 0);
        const int next = ::openat(fd, level.c_str(), O_DIRECTORY | O_RDONLY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        deep += "/" + level;
    }
    ASSERT_EQ(deep.size(), folderLength);
    fs::create_directory_symlink(deep, dir / "l");
    for (const std::size_t length : {PATH_MAX - 2, PATH_MAX - 1, PATH_MAX, PATH_MAX + 1}) {
        const std::string name = std::string(length - deep.size() - 1 - 4, 'n') + ".png";
        SCOPED_TRACE("real name of " + std::to_string(length) + " bytes");
        const int file = ::openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(file, 0);
        ::close(file);
        const std::string path = dir.str() + "l/" + name;
        const SourceFacts each = sourceFactsOf(path);
        EXPECT_EQ(each.entry.empty(), length >= PATH_MAX);
        const SourceFacts fast = SourceFiles{}(path);
        EXPECT_EQ(fast.entry, each.entry);
        EXPECT_EQ(fast.id, each.id);
        EXPECT_EQ(fast.regular, each.regular);
        ASSERT_EQ(::unlinkat(fd, name.c_str(), 0), 0);
    }
    ::close(fd);
}
