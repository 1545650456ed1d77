#pragma once
// The one place a path is cut into folder, name and base name: the batch names its rows
// and results with it, the file layer finds the folder a result is written into.
#include <string>
#include <string_view>

namespace pix {

// How a path is read. Windows takes both "\" and "/", and a path may start with a drive
// ("C:", "C:\") or a share ("\\server\share\", "\\?\C:\", "\\?\UNC\server\share\") that
// is never a name, however short.
enum class PathStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
inline constexpr char kNativeSeparator = '\\';
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
inline constexpr char kNativeSeparator = '/';
#endif

struct PathParts {
    std::string name;      // after the last separator (and after a drive or share); may be empty
    std::string folder;    // up to and including the last separator, or the drive or share alone
    std::string baseName;  // name before its last "."; empty when none, or the only "." is first
};

// Works on bytes: UTF-8 or any other encoding whose separators are single ASCII bytes.
PathParts splitPath(std::string_view path, PathStyle style = kNativePathStyle);

// A separator of the native style: "/", and on Windows "\" as well.
inline bool isSeparator(char c) { return c == '/' || c == kNativeSeparator; }

// `folder` ending in a separator (the native one where it lacks one); empty stays empty.
inline std::string withSeparator(std::string folder) {
    if (!folder.empty() && !isSeparator(folder.back())) folder += kNativeSeparator;
    return folder;
}

}  // namespace pix
