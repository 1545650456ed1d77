// Initialization-file reading with the rules of the Windows profile-string reader.
// Texts are handled as UTF-8 internally and decoded to code points only where case,
// white space or length matters.
#include "IniFile.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pix {

namespace {

namespace fs = std::filesystem;

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t c) {
    if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;  // a lone surrogate has no UTF-8 form
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 sequence at `i` (advancing it); nullopt when the bytes there are not
// well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::optional<char32_t> nextUtf8(const std::string& s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, c = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, c = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + length > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (b & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    i += length;
    return c;
}

// Code points of a text this module produced (always well-formed UTF-8).
std::u32string toCodePoints(const std::string& utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        if (auto c = nextUtf8(utf8, i)) {
            out += *c;
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

std::string toUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) appendUtf8(out, c);
    return out;
}

bool isValidUtf8(const std::string& bytes, std::size_t from) {
    for (std::size_t i = from; i < bytes.size();) {
        if (!nextUtf8(bytes, i)) return false;
    }
    return true;
}

std::string decodeUtf8Lenient(const std::string& bytes, std::size_t from) {
    std::string out;
    out.reserve(bytes.size() - from);
    for (std::size_t i = from; i < bytes.size();) {
        if (auto c = nextUtf8(bytes, i)) {
            appendUtf8(out, *c);
        } else {
            appendUtf8(out, kReplacement);
            ++i;
        }
    }
    return out;
}

std::string decodeUtf16(const std::string& bytes, std::size_t from, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size() - from);
    const auto unitAt = [&](std::size_t k) -> char32_t {
        const auto lo = static_cast<unsigned char>(bytes[k + (bigEndian ? 1 : 0)]);
        const auto hi = static_cast<unsigned char>(bytes[k + (bigEndian ? 0 : 1)]);
        return static_cast<char32_t>(lo | (hi << 8));
    };
    std::size_t i = from;
    while (i + 1 < bytes.size()) {
        char32_t unit = unitAt(i);
        i += 2;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < bytes.size()) {
            const char32_t next = unitAt(i);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                i += 2;
            }
        }
        appendUtf8(out, unit);
    }
    return out;
}

// Windows-1252 for 0x80..0x9F; the five unassigned bytes map to the C1 controls, as the
// system's conversion does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decodeWindows1252(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        appendUtf8(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
    }
    return out;
}

// Simple upper-case mapping for the scripts a language file's names are likely to use.
// Upper rather than lower case: NTFS orders names by their upper-case form, so "_"
// sorts after the letters, and the language list follows that order.
char32_t foldUpper(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    if (c < 0x80) return c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;  // Latin-1
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {  // Latin Extended-A pairs
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c % 2 == 1) ? c - 1 : c;
    }
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;  // Greek
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;  // Cyrillic
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

std::u32string folded(std::u32string_view s) {
    std::u32string out(s);
    for (auto& c : out) c = foldUpper(c);
    return out;
}

bool equalsIgnoringCase(std::u32string_view a, std::u32string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (foldUpper(a[i]) != foldUpper(b[i])) return false;
    }
    return true;
}

// The profile reader's white space: ASCII blanks and Ctrl-Z, the old end-of-file mark.
bool isBlank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x1A; }

std::u32string_view trimmed(std::u32string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Keeps at most kMaxIniValueLength UTF-16 units, the size of the reader's buffer on the
// original platform, without splitting a surrogate pair.
std::u32string_view cutToMaxLength(std::u32string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        units += s[i] > 0xFFFF ? 2 : 1;
        if (units > kMaxIniValueLength) return s.substr(0, i);
    }
    return s;
}

std::string cutUtf8ToMaxLength(const std::string& utf8) {
    if (utf8.size() <= kMaxIniValueLength) return utf8;  // fewer bytes than the limit: nothing to cut
    const std::u32string text = toCodePoints(utf8);
    const std::u32string_view kept = cutToMaxLength(text);
    return kept.size() == text.size() ? utf8 : toUtf8(kept);
}

std::string nameOf(const fs::path& p) {
    const auto u8 = p.filename().u8string();
    return std::string(u8.begin(), u8.end());
}

fs::path pathFromUtf8(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

}  // namespace

std::string decodeIniText(const std::string& bytes) {
    const auto starts = [&](std::string_view bom) { return bytes.compare(0, bom.size(), bom) == 0; };
    if (starts("\xFF\xFE")) return decodeUtf16(bytes, 2, false);
    if (starts("\xFE\xFF")) return decodeUtf16(bytes, 2, true);
    if (starts("\xEF\xBB\xBF")) return decodeUtf8Lenient(bytes, 3);
    if (isValidUtf8(bytes, 0)) return bytes;
    return decodeWindows1252(bytes);
}

std::optional<std::string> findIniValue(const std::string& utf8Text, const std::string& section, const std::string& key) {
    const std::u32string text = toCodePoints(utf8Text);
    const std::u32string wantedSection = toCodePoints(section);
    const std::u32string wantedKey = toCodePoints(key);
    const std::u32string_view all(text);

    // Only the first section of the name counts, and only its first entry of the key.
    bool inSection = false;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = pos;
        while (end < all.size() && all[end] != U'\n' && all[end] != U'\r') ++end;
        const std::u32string_view line = trimmed(all.substr(pos, end - pos));
        pos = end + 1;

        if (!line.empty() && line.front() == U'[') {
            const std::size_t close = line.rfind(U']');
            if (close == std::u32string_view::npos) continue;  // not a section line: ignored
            if (inSection) return std::nullopt;  // the first such section ended without the key
            inSection = equalsIgnoringCase(trimmed(line.substr(1, close - 1)), wantedSection);
            continue;
        }
        if (!inSection) continue;
        const std::size_t equals = line.find(U'=');
        if (equals == std::u32string_view::npos) continue;
        if (!equalsIgnoringCase(trimmed(line.substr(0, equals)), wantedKey)) continue;

        std::u32string_view value = trimmed(line.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == U'"' || value.front() == U'\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return toUtf8(cutToMaxLength(value));
    }
    return std::nullopt;
}

std::string readIniString(const std::string& path, const std::string& section, const std::string& key,
                          const std::string& fallback) {
    const fs::path file = pathFromUtf8(path);
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(file, ec)) return cutUtf8ToMaxLength(fallback);
    std::ifstream in(file, std::ios::binary);
    if (!in) return cutUtf8ToMaxLength(fallback);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return cutUtf8ToMaxLength(fallback);
    if (auto value = findIniValue(decodeIniText(bytes), section, key)) return *value;
    return cutUtf8ToMaxLength(fallback);
}

std::string executableFolder() {
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    const fs::path exe(buffer);
#else
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
#endif
    const auto u8 = exe.parent_path().u8string();
    std::string folder(u8.begin(), u8.end());
    const char separator = static_cast<char>(fs::path::preferred_separator);
    if (folder.empty() || folder.back() != separator) folder += separator;
    return folder;
}

std::vector<std::string> languageNamesIn(const std::string& folder) {
    struct Entry {
        std::u32string key;  // the whole entry name in upper case: the folder search's order
        std::string fileName;
        std::string language;
    };
    std::vector<Entry> entries;
    if (folder.empty()) return {};
    std::error_code ec;
    for (fs::directory_iterator it(pathFromUtf8(folder), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = nameOf(it->path());
        const std::u32string wide = toCodePoints(name);
        if (wide.size() < 4 || !equalsIgnoringCase(std::u32string_view(wide).substr(wide.size() - 4), U".ini")) continue;
        const std::size_t dot = name.rfind('.');
        std::string language = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
        entries.push_back({folded(wide), name, std::move(language)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.fileName < b.fileName;
    });
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.language));
    return names;
}

}  // namespace pix
