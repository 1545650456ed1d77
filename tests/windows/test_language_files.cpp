// The language files' Windows half: the executable's folder, and files and folders with
// names outside the ANSI code page.
#include "WindowsSupport.h"
#include "lang/IniFile.h"

namespace pix {
namespace {

using test::kForeignName;
using test::put;
using test::TempFolder;

TEST(WindowsLanguageFiles, TheExecutablesFolder) {
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    std::wstring program(self, n);
    // The expected folder is this program's path up to and including its last backslash, so
    // executableFolder must end with a separator.
    EXPECT_EQ(executableFolder(), test::utf8(program.substr(0, program.find_last_of(L'\\') + 1)));
}

TEST(WindowsLanguageFiles, NamesOutsideTheAnsiCodePage) {
    TempFolder dir;
    const std::string folder = dir / kForeignName;
    ASSERT_TRUE(CreateDirectoryW(test::extended(folder).c_str(), nullptr));
    const std::string greek = "\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac";  // Ελληνικά
    put(folder + "\\" + greek + ".ini", "[Main]\r\nTitle=" + kForeignName + "\r\n");
    put(folder + "\\English.INI", "[Main]\r\nTitle=Pixmuter\r\n");
    put(folder + "\\notes.txt", "");
    // Only .ini files count, matched whatever the case of the extension and listed without it, in
    // this order.
    EXPECT_EQ(languageNamesIn(folder + "\\"), (std::vector<std::string>{"English", greek}));
    // Section and key are asked in lower case against "[Main]" and "Title"; a missing file gives
    // the default.
    EXPECT_EQ(readIniString(folder + "\\" + greek + ".ini", "main", "title", "none"), kForeignName);
    EXPECT_EQ(readIniString(folder + "\\missing.ini", "main", "title", "none"), "none");
}

}  // namespace
}  // namespace pix
