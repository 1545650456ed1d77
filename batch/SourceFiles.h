#pragma once
// What a drop's claims need to know of each source file: where its links lead, which file
// it is and whether it is a regular file. A large drop asks this of thousands of files on
// the owner thread, where every system call shows as a later paint; most of them lie in a
// few folders and are no links, which SourceFiles uses.
#include <string>
#include <unordered_map>

#include "imaging/FileIO.h"

namespace pix {

struct SourceFacts {
    std::string entry;     // followedEntry(): empty when the path leads nowhere
    FileId id;             // fileIdOf(path, true)
    bool regular = false;  // isRegularFile()
};

// Each fact asked of the file system on its own: the meaning SourceFiles keeps.
SourceFacts sourceFactsOf(const std::string& path);

// The same facts for many paths. A path whose last component is an ordinary name and no
// link costs one lstat, its folder being resolved once for all the paths that share its
// text; any other path (a link, ".", "..", a folder that does not resolve) takes
// sourceFactsOf().
class SourceFiles {
public:
    SourceFacts operator()(const std::string& path);
    std::size_t folders() const { return m_folders.size(); }

private:
    std::unordered_map<std::string, std::string> m_folders;  // folder text -> resolved, with separator; "" if none
};

}  // namespace pix
