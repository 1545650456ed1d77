// Placeholder until the reader is written.
#include "IniFile.h"

namespace pix {

std::string decodeIniText(const std::string& bytes) { return bytes; }
std::optional<std::string> findIniValue(const std::string&, const std::string&, const std::string&) { return std::nullopt; }
std::string readIniString(const std::string&, const std::string&, const std::string&, const std::string& fallback) { return fallback; }
std::string executableFolder() { return "./"; }
std::vector<std::string> languageNamesIn(const std::string&) { return {}; }

}  // namespace pix
