#pragma once
// The one place a path is cut into folder, name and base name: the batch names its rows
// and results with it, the file layer finds the folder a result is written into.
#include <string>
#include <string_view>

namespace pix {

#ifdef _WIN32
inline constexpr char kNativeSeparator = '\\';
#else
inline constexpr char kNativeSeparator = '/';
#endif

struct PathParts {
    std::string name;      // after the last separator; the whole path when there is none
    std::string folder;    // up to and including the last separator; empty when there is none
    std::string baseName;  // name before its last "."; empty when none, or the only "." is first
};

PathParts splitPath(std::string_view path, char separator = kNativeSeparator);

}  // namespace pix
