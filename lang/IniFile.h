#pragma once
// Language files are Windows initialization files. This reader follows the rules of
// the Windows profile-string reader so that files written for it keep working:
// section and key names match without regard to case, white space around names and
// values is trimmed, one pair of matching quotes around a value is removed, the first
// of repeated sections and keys wins, "key=" gives the empty text, values are cut to
// 2047 characters and any other line is ignored. Files may be UTF-16 LE with a BOM,
// UTF-8 with or without one, or Windows-1252 where the bytes are not valid UTF-8.
// Texts are returned as UTF-8.
#include <optional>
#include <string>
#include <vector>

namespace pix {

constexpr std::size_t kMaxIniValueLength = 2047;  // characters, not bytes

// Decodes a whole file's bytes to UTF-8 by the encoding rules above.
std::string decodeIniText(const std::string& bytes);

// The value of `key` in `section` of the text, or nullopt when absent.
std::optional<std::string> findIniValue(const std::string& utf8Text, const std::string& section, const std::string& key);

// Reads the file anew; an absent or unreadable file, or a folder, gives `fallback`.
// The result is cut to kMaxIniValueLength characters, the fallback too.
std::string readIniString(const std::string& path, const std::string& section, const std::string& key,
                          const std::string& fallback);

// The folder of the running executable, ending with the path separator.
std::string executableFolder();

// The names of the entries in `folder` (ending with its separator) that match "*.ini"
// without regard to case, folders and hidden files included, each without the extension
// from its last "." (Pt.Br.ini -> Pt.Br, .ini -> .ini), ordered by name without regard to case.
std::vector<std::string> languageNamesIn(const std::string& folder);

}  // namespace pix
