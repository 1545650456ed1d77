// The language-file reader: the Windows profile-string rules, encodings and the language list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "lang/IniFile.h"

namespace {

using pix::test::TempDir;
namespace fs = std::filesystem;

const std::string kFallback = "<fallback>";

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// UTF-16 LE bytes with a byte-order mark, from a UTF-8 text of this file.
std::string utf16le(const std::u16string& text) {
    std::string out = "\xFF\xFE";
    for (char16_t unit : text) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out;
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

enum class Kind { File, Missing, Folder };

struct ReaderCase {
    const char* name;
    std::string bytes;
    std::string section;
    std::string key;
    std::optional<std::string> expected;  // nullopt: the fallback comes back
    Kind kind = Kind::File;
};

std::vector<ReaderCase> readerCases() {
    const std::string head = "[Translations]\n";
    return {
        {"plain", head + "lblTotal.Caption=Total:\n", "Translations", "lblTotal.Caption", "Total:"},
        {"names ignore case", "[TRANSLATIONS]\nLBLTOTAL.caption=x\n", "Translations", "lblTotal.Caption", "x"},
        {"Cyrillic names ignore case", "[Перевод]\nКлюч=да\n", "ПЕРЕВОД", "ключ", "да"},
        {"blanks around names and values", "  [ Translations ] \t\n \t lblTotal.Caption \t=  spaced  value \t\n",
         "Translations", "lblTotal.Caption", "spaced  value"},
        {"CRLF line ends", "[Translations]\r\na=1\r\nb=2\r\n", "Translations", "b", "2"},
        {"CR line ends", "[Translations]\ra=1\rb=2\r", "Translations", "b", "2"},
        {"no line end at the end", head + "k=last", "Translations", "k", "last"},
        {"Ctrl-Z at the end", head + "k=v\x1A", "Translations", "k", "v"},
        {"double quotes removed", head + "k=\"  quoted  \"\n", "Translations", "k", "  quoted  "},
        {"single quotes removed", head + "k='x'\n", "Translations", "k", "x"},
        {"only one pair of quotes removed", head + "k=\"\"x\"\"\n", "Translations", "k", "\"x\""},
        {"quotes that do not match stay", head + "k=\"x'\n", "Translations", "k", "\"x'"},
        {"a lone quote stays", head + "k=\"\n", "Translations", "k", "\""},
        {"quotes inside stay", head + "k=say \"hi\"\n", "Translations", "k", "say \"hi\""},
        {"empty quotes give the empty text", head + "k=\"\"\n", "Translations", "k", ""},
        {"nothing after = gives the empty text", head + "lblTotal.Caption=\n", "Translations", "lblTotal.Caption", ""},
        {"only blanks after = give the empty text", head + "k=  \t\n", "Translations", "k", ""},
        {"= inside the value", head + "k=a=b\n", "Translations", "k", "a=b"},
        {"no inline comments", head + "k=v ; not a comment\n", "Translations", "k", "v ; not a comment"},
        {"first of repeated keys wins", head + "k=first\nK=second\n", "Translations", "k", "first"},
        {"first of repeated sections wins", "[Translations]\nk=first\n[Other]\n[translations]\nk=second\nj=only later\n",
         "Translations", "k", "first"},
        {"keys of a repeated section are not seen", "[Translations]\nk=first\n[Translations]\nj=only later\n",
         "Translations", "j", std::nullopt},
        {"key in another section", "[Other]\nk=v\n[Translations]\n", "Translations", "k", std::nullopt},
        {"key before any section", "k=v\n[Translations]\n", "Translations", "k", std::nullopt},
        {"missing key", head + "a=1\n", "Translations", "k", std::nullopt},
        {"missing section", "[Other]\nk=v\n", "Translations", "k", std::nullopt},
        {"empty file", "", "Translations", "k", std::nullopt},
        {"other lines ignored",
         head + "just words\n;k=commented\nk\n[broken section\n#k=hash\nk=v\n", "Translations", "k", "v"},
        {"a line without = is not a key", head + "k\n", "Translations", "k", std::nullopt},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + head + "k=Größe €\n", "Translations", "k", "Größe €"},
        {"UTF-8 without BOM", head + "k=Größe €\n", "Translations", "k", "Größe €"},
        {"UTF-8 BOM with a stray byte", "\xEF\xBB\xBF" + head + "k=a\xFF" "b\n", "Translations", "k", "a\xEF\xBF\xBD" "b"},
        {"UTF-16 LE with BOM", utf16le(u"[Translations]\r\nk = Größe € \U0001F600\r\n"), "Translations", "k",
         "Größe € \U0001F600"},
        {"UTF-16 LE names ignore case", utf16le(u"[translations]\r\nK=v\r\n"), "Translations", "k", "v"},
        {"Windows-1252 when not UTF-8", head + "k=Gr\xF6\xDF" "e \x80 \x93quoted\x94\n", "Translations", "k",
         "Größe € “quoted”"},
        {"Windows-1252 unassigned bytes", head + "k=\x81\x8D\n", "Translations", "k", "\xC2\x81\xC2\x8D"},
        {"value cut to 2047 characters", head + "k=" + repeat("a", 3000) + "\n", "Translations", "k", repeat("a", 2047)},
        {"the cut counts characters, not bytes", head + "k=" + repeat("é", 3000) + "\n", "Translations", "k",
         repeat("é", 2047)},
        {"the cut never splits a surrogate pair", head + "k=" + repeat("a", 2046) + "\U0001F600b\n", "Translations", "k",
         repeat("a", 2046)},
        {"a value of exactly 2047 characters stays", head + "k=" + repeat("é", 2047) + "\n", "Translations", "k",
         repeat("é", 2047)},
        {"missing file", "", "Translations", "k", std::nullopt, Kind::Missing},
        {"a folder named like the file", "", "Translations", "k", std::nullopt, Kind::Folder},
    };
}

TEST(IniFile, ReaderFollowsTheProfileStringRules) {
    for (const auto& c : readerCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "x.ini";
        if (c.kind == Kind::File) writeBytes(file, c.bytes);
        if (c.kind == Kind::Folder) fs::create_directory(file);
        const std::string got = pix::readIniString(file.string(), c.section, c.key, kFallback);
        EXPECT_EQ(got, c.expected.value_or(kFallback));
    }
}

TEST(IniFile, FallbackIsCutLikeAValue) {
    TempDir dir;
    EXPECT_EQ(pix::readIniString((dir / "none.ini").string(), "Translations", "k", repeat("ü", 2100)),
              repeat("ü", 2047));
}

TEST(IniFile, EachReadSeesTheFileAsItIsNow) {
    TempDir dir;
    const fs::path file = dir / "Lang.ini";
    writeBytes(file, "[Translations]\nk=old\n");
    EXPECT_EQ(pix::readIniString(file.string(), "Translations", "k", kFallback), "old");
    writeBytes(file, "[Translations]\nk=new\n");
    EXPECT_EQ(pix::readIniString(file.string(), "Translations", "k", kFallback), "new");
    fs::remove(file);
    EXPECT_EQ(pix::readIniString(file.string(), "Translations", "k", kFallback), kFallback);
}

TEST(IniFile, LanguageNamesAreOrderedLikeTheFolderSearch) {
    TempDir dir;
    for (const char* name : {"English.ini", "deutsch.INI", "Pt.Br.ini", "Pt.ini", ".ini", ".hidden.ini", "Zulu.Ini",
                             "_under.ini", "Español.ini", "-.ini", "readme.txt", "ini", "notes.ini.bak", "x.inix"}) {
        writeBytes(dir / name, "[Translations]\n");
    }
    fs::create_directory(dir / "Test.ini");
    fs::create_directory(dir / "folder");

    // Upper-case order of the whole names, as NTFS yields them: "." and "-" before letters,
    // "_" after them, and "Pt.Br.ini" before "Pt.ini".
    const std::vector<std::string> expected = {"-",     ".hidden", ".ini", "deutsch", "English", "Español",
                                               "Pt.Br", "Pt",      "Test", "Zulu",    "_under"};
    EXPECT_EQ(pix::languageNamesIn(dir.str()), expected);
}

TEST(IniFile, LanguageNamesOfAnEmptyOrMissingFolder) {
    TempDir dir;
    EXPECT_TRUE(pix::languageNamesIn(dir.str()).empty());
    EXPECT_TRUE(pix::languageNamesIn((dir / "absent").string() + "/").empty());
}

TEST(IniFile, ExecutableFolderDoesNotDependOnTheWorkingDirectory) {
    const std::string folder = pix::executableFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(fs::exists(folder + "pixmuter-tests")) << folder;

    TempDir elsewhere;
    const fs::path before = fs::current_path();
    fs::current_path(elsewhere.path());
    const std::string again = pix::executableFolder();
    fs::current_path(before);
    EXPECT_EQ(again, folder);
}

}  // namespace
