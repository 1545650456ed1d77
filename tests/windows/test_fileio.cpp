// The Windows half of the file layer, checked against the system's own view of the files.
#include <algorithm>
#include <map>
#include <thread>

#include "WindowsSupport.h"
#include "imaging/FileIO.h"
#include "imaging/Path.h"

namespace pix {
namespace {

using test::contents;
using test::extended;
using test::kForeignName;
using test::listing;
using test::put;
using test::TempFolder;

// Views the string's bytes without copying, so the view is valid only while the string lives. Each
// call below passes a temporary that lasts until its write call returns.
ByteView bytes(const std::string& text) { return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

// Reads through the code under test and turns a failure into its message in angle brackets, so one
// EXPECT_EQ checks either outcome.
std::string readBack(const std::string& path) {
    auto got = readSourceFile(path);
    if (!got) return "<" + got.error().message + ">";
    return std::string(got->begin(), got->end());
}

// Numbered as results kept beside an earlier one are: "r.png", "r (2).png", ...
NameSource numbered(const std::string& base, unsigned limit = 1000) {
    // Attempt 0 gives the bare name and attempt k gives k+1 in brackets, so attempt 1 is "r
    // (2).png". From `limit` on it returns an empty name, which ends the numbering.
    return [base, limit](unsigned attempt) -> std::string {
        if (attempt >= limit) return {};
        return attempt == 0 ? base + ".png" : base + " (" + std::to_string(attempt + 1) + ").png";
    };
}

// Each spelling of the folder writes its own pair of files, checked both through the system's wide
// calls and through the code under test.
TEST(WindowsFileIO, EverySpellingOfAFolderReachesIt) {
    TempFolder dir;
    std::string slashed = dir.path();
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    struct Case { std::string folder; const char* what; };
    const Case cases[] = {
        {dir.path() + "\\", "drive letter, backslashes"},
        {slashed + "/", "drive letter, slashes"},
        {slashed + "\\", "both separators"},
        {"\\\\?\\" + dir.path() + "\\", "the extended form"},
    };
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "file" + std::to_string(++n);
        ASSERT_TRUE(writeFileAtomically(c.folder + name + "_Q.png", bytes("atomic " + name)));
        EXPECT_EQ(contents(dir / (name + "_Q.png")), "atomic " + name);
        auto written = writeNewFile(c.folder, numbered(name + "_new"), bytes("new " + name));
        ASSERT_TRUE(written) << written.error().message;
        // The returned path keeps the folder exactly as it was given, so a slashed or extended
        // spelling comes back unchanged.
        EXPECT_EQ(*written, c.folder + name + "_new.png");
        EXPECT_EQ(contents(dir / (name + "_new.png")), "new " + name);
        EXPECT_EQ(readBack(c.folder + name + "_Q.png"), "atomic " + name);
        EXPECT_TRUE(isRegularFile(c.folder + name + "_Q.png"));
        // File ids are compared, not texts: the spelling under test and the plain backslash path
        // must name one file.
        EXPECT_EQ(fileIdOf(c.folder + name + "_Q.png", false), fileIdOf(dir / (name + "_Q.png"), false));
    }
    // Four cases with two files each make eight entries; a temporary file left by an atomic write
    // would raise the count.
    EXPECT_EQ(listing(dir.path()).size(), 2 * std::size(cases)) << "a temporary file was left behind";
}

// "C:name" is relative to drive C's current folder, and "name" to the current folder.
TEST(WindowsFileIO, RelativePathsFollowTheCurrentFolder) {
    TempFolder dir;
    wchar_t before[MAX_PATH + 1];
    GetCurrentDirectoryW(MAX_PATH + 1, before);
    // The current folder is shared by the whole process. All results are captured first and the
    // old folder is restored before any ASSERT can return early.
    ASSERT_TRUE(SetCurrentDirectoryW(test::wide(dir.path()).c_str()));
    // The first two characters of the temporary path, such as "C:", make the drive-relative name
    // "C:drive_Q.png".
    const std::string drive = dir.path().substr(0, 2);
    const Status onDrive = writeFileAtomically(drive + "drive_Q.png", bytes("on the drive"));
    const Status plain = writeFileAtomically("plain_Q.png", bytes("plain"));
    // An empty folder means the current one, and the returned path is then just the bare name.
    auto here = writeNewFile("", numbered("here"), bytes("here"));
    const std::string entry = unfollowedEntry("plain_Q.png");
    SetCurrentDirectoryW(before);
    ASSERT_TRUE(onDrive) << onDrive.error().message;
    ASSERT_TRUE(plain) << plain.error().message;
    ASSERT_TRUE(here) << here.error().message;
    EXPECT_EQ(*here, "here.png");
    EXPECT_EQ(contents(dir / "drive_Q.png"), "on the drive");
    EXPECT_EQ(contents(dir / "plain_Q.png"), "plain");
    EXPECT_EQ(contents(dir / "here.png"), "here");
    // The relative name must come back as the absolute path under the current folder, built from
    // that folder's own followed entry.
    EXPECT_EQ(entry, followedEntry(dir.path()) + "\\plain_Q.png");
    // The drive-relative, plain and numbered results make three files; nothing else may be left.
    EXPECT_EQ(listing(dir.path()).size(), 3u);
}

TEST(WindowsFileIO, ReplacesAnEarlierResultButNeitherAReadOnlyOneNorAFolder) {
    TempFolder dir;
    put(dir / "a_Q.png", "earlier");
    // An existing result is replaced, not kept beside a numbered copy.
    ASSERT_TRUE(writeFileAtomically(dir / "a_Q.png", bytes("later")));
    EXPECT_EQ(contents(dir / "a_Q.png"), "later");

    put(dir / "b_Q.png", "kept");
    // With the read-only attribute set, the write must fail with its own message, keep the old
    // contents and leave the attribute set.
    ASSERT_TRUE(SetFileAttributesW(extended(dir / "b_Q.png").c_str(), FILE_ATTRIBUTE_READONLY));
    const Status readOnly = writeFileAtomically(dir / "b_Q.png", bytes("refused"));
    ASSERT_FALSE(readOnly);
    EXPECT_EQ(readOnly.error().message, "destination is read-only");
    EXPECT_EQ(contents(dir / "b_Q.png"), "kept");
    EXPECT_TRUE(GetFileAttributesW(extended(dir / "b_Q.png").c_str()) & FILE_ATTRIBUTE_READONLY);

    // A folder under the result's name is refused rather than written into or removed.
    ASSERT_TRUE(CreateDirectoryW(extended(dir / "c_Q.png").c_str(), nullptr));
    const Status folder = writeFileAtomically(dir / "c_Q.png", bytes("refused"));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "destination is a folder");
    // a_Q.png, b_Q.png and the c_Q.png folder make three entries, so neither refused write left a
    // temporary file.
    EXPECT_EQ(listing(dir.path()).size(), 3u) << "a temporary file was left behind";
}

// Writers racing for the same numbered names each end with a name of their own, and
// every file keeps what its writer wrote.
TEST(WindowsFileIO, TwoWritersNeverTakeTheSameName) {
    TempFolder dir;
    // Two threads write 40 files each under one numbering. Between them they must take every name
    // from r_Q.png to r_Q (80).png.
    constexpr int kEach = 40;
    std::vector<std::string> got[2];
    std::thread writers[2];
    for (int w = 0; w < 2; ++w) {
        // w is captured by value because the loop variable changes, and each thread appends only
        // to its own vector. A failure is stored as its message, so it still fills a slot.
        writers[w] = std::thread([&, w] {
            for (int i = 0; i < kEach; ++i) {
                auto written = writeNewFile(dir.path() + "\\", numbered("r_Q"), bytes(std::to_string(w) + "/" + std::to_string(i)));
                got[w].push_back(written ? *written : "<" + written.error().message + ">");
            }
        });
    }
    for (auto& t : writers) t.join();
    std::map<std::string, std::string> written;
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < kEach; ++i) {
            // emplace gives false when the path is already a key, which would mean two writes were
            // handed one name. The stored value is what that write put in its file.
            const auto [at, fresh] = written.emplace(got[w][i], std::to_string(w) + "/" + std::to_string(i));
            EXPECT_TRUE(fresh) << got[w][i] << " was handed out twice";
        }
    }
    // Every file must hold its own writer's text, so no write replaced another.
    for (const auto& [path, text] : written) EXPECT_EQ(contents(path), text) << path;
    EXPECT_EQ(listing(dir.path()).size(), std::size_t{2 * kEach});
    EXPECT_TRUE(written.contains(dir / "r_Q.png"));
    EXPECT_TRUE(written.contains(dir / ("r_Q (" + std::to_string(2 * kEach) + ").png")));

    // Every name taken: nothing is written, and nothing is left.
    auto none = writeNewFile(dir.path() + "\\", numbered("r_Q", 2 * kEach), bytes("no room"));
    // With a limit of 80 every numbered name is already taken. The call still succeeds, but
    // returns an empty path and writes nothing.
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
    EXPECT_EQ(listing(dir.path()).size(), std::size_t{2 * kEach});
}

// Reads the last-write time through the system. When the file cannot be opened, t stays
// zero-initialised and fails the comparison.
FILETIME writeTime(const std::string& path) {
    FILETIME t{};
    HANDLE h = CreateFileW(extended(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        GetFileTime(h, nullptr, nullptr, &t);
        CloseHandle(h);
    }
    return t;
}

TEST(WindowsFileIO, AResultKeepsItsSourcesModificationTime) {
    TempFolder dir;
    const std::string source = dir / (kForeignName + ".jpg");
    put(source, "source");
    // 2001-02-03 04:05:06.7 UTC, far from now and with a fraction of a second.
    const SYSTEMTIME when{2001, 2, 6, 3, 4, 5, 6, 700};
    FILETIME stamp{};
    // The time is converted once, and both results are compared against this same value as it was
    // set on the source.
    ASSERT_TRUE(SystemTimeToFileTime(&when, &stamp));
    {
        // Only the last-write time is set; the null arguments leave the creation and last-access
        // times as they are.
        HANDLE h = CreateFileW(extended(source).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &stamp));
        CloseHandle(h);
    }
    put(dir / (kForeignName + "_Q.png"), "earlier");
    // The source is passed to the replacing write and to the numbered write, and both results must
    // carry its last-write time.
    ASSERT_TRUE(writeFileAtomically(dir / (kForeignName + "_Q.png"), bytes("replaced"), kDefaultResultPermissions, source));
    auto beside = writeNewFile(dir.path() + "\\", numbered(kForeignName + "_Q"), bytes("beside"), kDefaultResultPermissions, source);
    ASSERT_TRUE(beside);
    // The bare name is taken already, so the writer's attempt 1 gives " (2)".
    EXPECT_EQ(*beside, dir / (kForeignName + "_Q (2).png"));
    for (const std::string& result : {dir / (kForeignName + "_Q.png"), *beside}) {
        const FILETIME t = writeTime(result);
        EXPECT_EQ(t.dwLowDateTime, stamp.dwLowDateTime) << result;
        EXPECT_EQ(t.dwHighDateTime, stamp.dwHighDateTime) << result;
    }
}

// Names outside the ANSI code page, which a narrow call would turn into "?".
TEST(WindowsFileIO, NamesOutsideTheAnsiCodePage) {
    TempFolder dir;
    const std::string folder = dir / kForeignName;
    // The folder is made first with a trailing separator, then again without one. The second call
    // meets an existing folder and must still succeed.
    ASSERT_TRUE(makeFolder(folder + "\\"));
    ASSERT_TRUE(makeFolder(folder)) << "a folder that is there already";
    const std::string source = folder + "\\" + kForeignName + ".png";
    put(source, "picture");
    EXPECT_EQ(readBack(source), "picture");
    EXPECT_TRUE(isRegularFile(source));
    EXPECT_FALSE(isRegularFile(folder));
    // The followed entry is the temporary folder's own followed entry with both names appended
    // unchanged.
    EXPECT_EQ(followedEntry(source), followedEntry(dir.path()) + "\\" + kForeignName + "\\" + kForeignName + ".png");
    ASSERT_TRUE(writeFileAtomically(folder + "\\" + kForeignName + "_Q.png", bytes("result")));
    EXPECT_EQ(contents(folder + "\\" + kForeignName + "_Q.png"), "result");
    std::vector<std::string> names = listing(folder);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{kForeignName + ".png", kForeignName + "_Q.png"}));
    // The temporary folder's only entry is the folder under its full name.
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{kForeignName});
}

// Past MAX_PATH (260) the plain path no longer reaches a file on Windows.
TEST(WindowsFileIO, PathsLongerThanMaxPath) {
    TempFolder dir;
    std::string folder = dir.path();
    // Each level adds a separator and 60 copies of the next letter, made by the code under test,
    // until the path reaches 300 characters.
    for (char level = 'a'; folder.size() < 300; ++level) {
        folder += "\\" + std::string(60, level);
        const Status st = makeFolder(folder);
        ASSERT_TRUE(st) << folder.size() << ": " << st.error().message;
    }
    const std::string result = folder + "\\" + kForeignName + "_Q.png";
    ASSERT_GT(result.size(), 300u);
    // Past MAX_PATH, systemPath must give the same extended form as the test's own helper, while a
    // short path is only widened.
    EXPECT_EQ(systemPath(result), extended(result));
    EXPECT_EQ(systemPath(dir / "short.png"), test::wide(dir / "short.png")) << "a short path stays as it is";

    ASSERT_TRUE(writeFileAtomically(result, bytes("long")));
    EXPECT_EQ(contents(result), "long");
    EXPECT_EQ(readBack(result), "long");
    // The result is written again with itself as the source, so its time is read from the very
    // file being replaced.
    ASSERT_TRUE(writeFileAtomically(result, bytes("longer"), kDefaultResultPermissions, result));
    EXPECT_EQ(readBack(result), "longer");
    auto beside = writeNewFile(folder + "\\", numbered(kForeignName + "_Q"), bytes("beside"));
    ASSERT_TRUE(beside) << beside.error().message;
    EXPECT_EQ(contents(*beside), "beside");
    EXPECT_TRUE(isRegularFile(result));
    EXPECT_TRUE(fileIdOf(result, true).exists());
    EXPECT_EQ(followedEntry(result), followedEntry(folder) + "\\" + kForeignName + "_Q.png");
    // The folder holds the result and the numbered file beside it.
    EXPECT_EQ(listing(folder).size(), 2u);
}

// One file, whatever the case of its name; another file, another id.
TEST(WindowsFileIO, NamesOfOneFileMeetWhateverTheirCase) {
    TempFolder dir;
    put(dir / "Photo_Q.png", "one");
    put(dir / "other.png", "two");
    const FileId id = fileIdOf(dir / "Photo_Q.png", false);
    ASSERT_TRUE(id.exists());
    // Different case reaches the same id, whether the flag is false or true.
    EXPECT_EQ(fileIdOf(dir / "PHOTO_q.PNG", false), id);
    EXPECT_EQ(fileIdOf(dir / "photo_q.png", true), id);
    EXPECT_NE(fileIdOf(dir / "other.png", false), id);
    EXPECT_FALSE(fileIdOf(dir / "missing.png", false).exists());
    EXPECT_TRUE(isSameEntry(dir / "photo_q.png", dir / "PHOTO_Q.PNG"));
    EXPECT_FALSE(isSameEntry(dir / "other.png", dir / "Photo_Q.png"));
    // A missing file is never the same entry as an existing one.
    EXPECT_FALSE(isSameEntry(dir / "other.png", dir / "missing.png"));
    // As the file system stores the name, so that two spellings give one text.
    EXPECT_EQ(followedEntry(dir / "PHOTO_Q.PNG"), followedEntry(dir / "photo_q.png"));
    // The name comes back in the case the file was created with, not in the case it was asked for.
    EXPECT_EQ(splitPath(followedEntry(dir / "PHOTO_Q.PNG")).name, "Photo_Q.png");
}

TEST(WindowsFileIO, WhatIsNoFileIsNotRead) {
    TempFolder dir;
    struct Case { std::string path; const char* error; };
    // NUL is a device, reached bare and under any folder, so both spellings are refused as not
    // regular. A missing folder in the path gives the same message as a missing file.
    const Case cases[] = {
        {dir.path(), "is a folder"},
        {dir / "missing.png", "file not found"},
        {dir / "missing\\a.png", "file not found"},
        {"NUL", "not a regular file"},
        {dir / "nul", "not a regular file"},  // a device in every folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = readSourceFile(c.path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.error);
        EXPECT_FALSE(isRegularFile(c.path));
    }
}

}  // namespace
}  // namespace pix
