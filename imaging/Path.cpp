#include "Path.h"

namespace pix {

PathParts splitPath(std::string_view path, char separator) {
    PathParts parts;
    const auto p = path.find_last_of(separator);
    if (p == std::string_view::npos) {
        parts.name = std::string(path);
    } else {
        parts.folder = std::string(path.substr(0, p + 1));
        parts.name = std::string(path.substr(p + 1));
    }
    const auto d = parts.name.find_last_of('.');
    if (d != std::string::npos && d > 0) parts.baseName = parts.name.substr(0, d);
    return parts;
}

}  // namespace pix
