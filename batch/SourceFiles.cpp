#include "SourceFiles.h"

#ifndef _WIN32
#include <limits.h>
#include <sys/stat.h>
#endif

#include "imaging/Path.h"

namespace pix {

SourceFacts sourceFactsOf(const std::string& path) {
    SourceFacts facts;
    facts.entry = followedEntry(path);
    if (facts.entry.empty()) return facts;  // missing: it fails when its turn comes
    facts.id = fileIdOf(path, true);
    facts.regular = isRegularFile(path);
    return facts;
}

SourceFacts SourceFiles::operator()(const std::string& path) {
#ifndef _WIN32
    // realpath() walks a path from the left, so a last component that is no link and
    // no "." or ".." leads to the resolved folder plus that name; and for such an entry
    // stat() and lstat() see the same file. (A NUL inside the text would make the calls
    // see another path than splitPath() does.)
    const PathParts parts = splitPath(path);
    struct stat st{};
    if (!parts.name.empty() && parts.name != "." && parts.name != ".." && path.find('\0') == std::string::npos &&
        ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        auto [it, added] = m_folders.try_emplace(parts.folder);
        if (added) {
            const std::string real = followedEntry(parts.folder.empty() ? std::string(".") : parts.folder);
            if (!real.empty()) it->second = real.back() == '/' ? real : real + '/';
        }
        const std::string& folder = it->second;
        // realpath() refuses a result of PATH_MAX or more; such a path keeps its answer.
        if (!folder.empty() && folder.size() + parts.name.size() < PATH_MAX) {
            return SourceFacts{folder + parts.name,
                               FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                               S_ISREG(st.st_mode)};
        }
    }
#endif
    return sourceFactsOf(path);
}

}  // namespace pix
