// The naming and format-text rules of the conversion routine, and the path splitting of a drop.
#include <gtest/gtest.h>

#include "imaging/Path.h"
#include "imaging/ImageHelper.h"

using namespace pix;

TEST(FormatText, NormalisesAndMatchesTheTableInOrder) {
    struct Case { const char* text; const char* normalized; std::optional<Container> container; };
    const Case cases[] = {
        {"Jpg", "jpg", Container::Jpeg},   {"Png", "png", Container::Png},   {"Gif", "gif", Container::Gif},
        {"Bmp", "bmp", Container::Bmp},    {"Tiff", "tiff", Container::Tiff}, {"Wmp", "wmp", Container::Wmp},
        {"Ico", "ico", Container::Ico},    {" JPEG\t", "jpeg", Container::Jpeg}, {"\x01png\x20", "png", Container::Png},
        {"Webp", "webp", Container::WebP}, {"Avif", "avif", Container::Avif}, {"Jxl", "jxl", Container::Jxl},
        {"tif", "tif", std::nullopt},      {"TIF", "tif", std::nullopt},     {"heic", "heic", std::nullopt},
        {"jpegxl", "jpegxl", std::nullopt}, {"wep", "wep", std::nullopt},
        {"", "", std::nullopt},            {"j p g", "j p g", std::nullopt}, {"\xc3\x89PNG", "\xc3\x89png", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalizeFormatText(c.text), c.normalized);
        EXPECT_EQ(containerForFormat(normalizeFormatText(c.text)), c.container);
    }
}

TEST(FormatText, DestinationJoinsFolderBaseMarkAndExtension) {
    EXPECT_EQ(destinationPath("/pics/", "cat", "jpg"), "/pics/cat_Q.jpg");
    EXPECT_EQ(destinationPath("/pics/", "", "tiff"), "/pics/_Q.tiff");
    EXPECT_EQ(destinationPath("", "cat.final", "png"), "cat.final_Q.png");
}

TEST(SplitPath, NameFolderAndBaseName) {
    struct Case { const char* path; const char* name; const char* folder; const char* base; };
    const Case cases[] = {
        {"/my.photos/cat.final.png", "cat.final.png", "/my.photos/", "cat.final"},
        {"/cat.png", "cat.png", "/", "cat"},
        {"/photos/readme", "readme", "/photos/", ""},
        {"/photos/.png", ".png", "/photos/", ""},
        {"/photos/..png", "..png", "/photos/", "."},
        {"cat.png", "cat.png", "", "cat"},
        {"/photos/dir/", "", "/photos/dir/", ""},
        {"/a b/\xe7\x8c\xab.jpeg", "\xe7\x8c\xab.jpeg", "/a b/", "\xe7\x8c\xab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const PathParts p = splitPath(c.path, PathStyle::Posix);
        EXPECT_EQ(p.name, c.name);
        EXPECT_EQ(p.folder, c.folder);
        EXPECT_EQ(p.baseName, c.base);
    }
    // Backslashes are ordinary name bytes on Linux.
    EXPECT_EQ(splitPath("C:\\my.photos\\cat.png", PathStyle::Posix).name, "C:\\my.photos\\cat.png");
}

TEST(SplitPath, WindowsPathsOnAnyPlatform) {
    struct Case { const char* path; const char* name; const char* folder; const char* base; };
    const Case cases[] = {
        {"C:\\my.photos\\cat.final.png", "cat.final.png", "C:\\my.photos\\", "cat.final"},
        {"C:/my.photos/cat.png", "cat.png", "C:/my.photos/", "cat"},
        {"C:\\photos/mixed\\cat.png", "cat.png", "C:\\photos/mixed\\", "cat"},
        {"D:\\cat.png", "cat.png", "D:\\", "cat"},
        {"D:cat.png", "cat.png", "D:", "cat"},          // relative to D:'s current folder
        {"D:.png", ".png", "D:", ""},
        {"D:", "", "D:", ""},
        {"\\\\server\\share\\photos\\cat.png", "cat.png", "\\\\server\\share\\photos\\", "cat"},
        {"\\\\server\\share\\cat.png", "cat.png", "\\\\server\\share\\", "cat"},
        {"\\\\server\\share.png", "", "\\\\server\\share.png", ""},  // a share is no file
        {"//server/share/cat.png", "cat.png", "//server/share/", "cat"},
        {"\\\\?\\C:\\long\\cat.png", "cat.png", "\\\\?\\C:\\long\\", "cat"},
        {"\\\\?\\C:", "", "\\\\?\\C:", ""},
        {"\\\\?\\UNC\\server\\share.x", "", "\\\\?\\UNC\\server\\share.x", ""},
        {"\\\\?\\unc\\server\\share\\cat.png", "cat.png", "\\\\?\\unc\\server\\share\\", "cat"},
        {"\\\\.\\pipe.x", "", "\\\\.\\pipe.x", ""},
        {"\\\\.\\pipe\\a.b", "a.b", "\\\\.\\pipe\\", "a"},
        {"\\photos\\cat.png", "cat.png", "\\photos\\", "cat"},  // rooted on the current drive
        {"photos\\.png", ".png", "photos\\", ""},
        {"cat", "cat", "", ""},
        {"1:cat.png", "1:cat.png", "", "1:cat"},  // not a drive letter
        // Multi-byte names: a trail byte of 0x5C in a legacy code page never reaches
        // here, names come in as UTF-8, where every byte of a character is >= 0x80.
        {"C:\\\xe5\x86\x99\xe7\x9c\x9f\\\xe7\x8c\xab.jpg", "\xe7\x8c\xab.jpg", "C:\\\xe5\x86\x99\xe7\x9c\x9f\\", "\xe7\x8c\xab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const PathParts p = splitPath(c.path, PathStyle::Windows);
        EXPECT_EQ(p.name, c.name);
        EXPECT_EQ(p.folder, c.folder);
        EXPECT_EQ(p.baseName, c.base);
    }
}
