#include "Path.h"

#include <algorithm>

namespace pix {

namespace {

bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The end of the component that starts at `from`: the next separator, or the end.
std::size_t componentEnd(std::string_view path, std::size_t from) {
    while (from < path.size() && !isWindowsSeparator(path[from])) ++from;
    return from;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Setting bit 0x20 folds ASCII upper case onto lower case, which is enough for
               // matching "UNC".
               return (x | 0x20) == (y | 0x20);
           });
}

// How many leading bytes are a drive or a share: the part that no split may cut into.
std::size_t windowsRootLength(std::string_view path) {
    // A drive letter owns two bytes, so "C:a.png" splits into folder "C:" and name "a.png".
    if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':') return 2;
    if (path.size() < 2 || !isWindowsSeparator(path[0]) || !isWindowsSeparator(path[1])) return 0;
    // \\server\share, \\?\C:, \\.\device; \\?\UNC\server\share names a share as well.
    const std::size_t serverEnd = componentEnd(path, 2);
    // A path of only "\\server" is all root, so its name is empty.
    if (serverEnd >= path.size()) return path.size();
    std::size_t shareEnd = componentEnd(path, serverEnd + 1);
    const std::string_view server = path.substr(2, serverEnd - 2);
    const std::string_view share = path.substr(serverEnd + 1, shareEnd - serverEnd - 1);
    // For "\\?\UNC\srv\sh\x.png" the first pass stops at "UNC". Two more components reach the end
    // of "sh", so the root is "\\?\UNC\srv\sh".
    if ((server == "?" || server == ".") && equalsNoCase(share, "UNC") && shareEnd < path.size()) {
        shareEnd = componentEnd(path, shareEnd + 1);
        if (shareEnd < path.size()) shareEnd = componentEnd(path, shareEnd + 1);
    }
    return shareEnd;
}

}  // namespace

PathParts splitPath(std::string_view path, PathStyle style) {
    PathParts parts;
    std::size_t nameStart = 0;
    if (style == PathStyle::Posix) {
        const auto p = path.find_last_of('/');
        if (p != std::string_view::npos) nameStart = p + 1;
    } else {
        nameStart = windowsRootLength(path);
        const auto p = path.find_last_of("\\/");
        // A separator inside the root, as in "\\server\share", cannot start the name, but one at
        // or after its end can.
        if (p != std::string_view::npos && p >= nameStart) nameStart = p + 1;
    }
    parts.folder = std::string(path.substr(0, nameStart));
    parts.name = std::string(path.substr(nameStart));
    const auto d = parts.name.find_last_of('.');
    // Requiring d > 0 leaves ".profile" without a base name, while "a.tar.gz" gives "a.tar".
    if (d != std::string::npos && d > 0) parts.baseName = parts.name.substr(0, d);
    return parts;
}

// At least one byte is kept, so "/" stays "/" while "/tmp//" becomes "/tmp".
std::string withoutTrailingSeparators(std::string_view path) {
    while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
    return std::string(path);
}

}  // namespace pix
