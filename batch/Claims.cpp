#include "batch/Claims.h"

#include <map>
#include <unordered_map>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "batch/SourceFiles.h"
#include "imaging/FileIO.h"
#include "imaging/Path.h"

namespace pix {

namespace {

// The folder with every link followed, ending in a separator. A folder not made yet is
// its nearest existing ancestor resolved with the rest appended, so that two spellings
// of one future folder meet; the text itself when not even that resolves.
std::string resolvedFolder(const std::string& folder) {
    const std::string real = followedEntry(folder.empty() ? std::string(".") : folder);
    if (!real.empty()) return withSeparator(real);
    std::string trimmed = folder;
    while (!trimmed.empty() && isSeparator(trimmed.back())) trimmed.pop_back();
    const PathParts parts = splitPath(trimmed);
    if (parts.name.empty() || parts.name == "." || parts.name == "..") return folder;
    const std::string parent = resolvedFolder(parts.folder);
    return parent == parts.folder && !parts.folder.empty() ? folder : parent + parts.name + kNativeSeparator;
}

// The text that every spelling of one entry shares. Windows's file systems ignore case
// ("a_Q.png" is "A_Q.PNG"), as their names compare: upper-cased, without regard to
// language.
std::string entryKey(std::string entry) {
#ifdef _WIN32
    const int n = MultiByteToWideChar(CP_UTF8, 0, entry.data(), static_cast<int>(entry.size()), nullptr, 0);
    if (n <= 0) return entry;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, entry.data(), static_cast<int>(entry.size()), wide.data(), n);
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), n, wide.data(), n, nullptr, nullptr, 0) != n)
        return entry;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    std::string upper(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, upper.data(), bytes, nullptr, nullptr);
    return upper;
#else
    return entry;
#endif
}

}  // namespace

std::vector<ClaimRefusal> refusedClaims(const std::vector<ClaimRow>& rows) {
    // Every source, as the entry its links lead to and as the file it is (hard links).
    std::vector<std::string> sourceEntry(rows.size());
    std::vector<FileId> sourceId(rows.size());
    std::unordered_map<std::string, std::size_t> rowOfEntry;
    std::map<FileId, std::size_t> rowOfId;
    std::vector<bool> convertible(rows.size(), false);
    SourceFiles sourceFiles;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].destination.empty()) continue;
        SourceFacts facts = sourceFiles(rows[i].path);
        if (facts.entry.empty()) continue;  // missing: it fails when its turn comes
        sourceEntry[i] = entryKey(std::move(facts.entry));
        sourceId[i] = facts.id;
        convertible[i] = facts.regular;
        rowOfEntry.emplace(sourceEntry[i], i);
        if (sourceId[i].exists()) rowOfId.emplace(sourceId[i], i);
    }

    std::vector<ClaimRefusal> refused;
    std::unordered_map<std::string, std::size_t> claimedBy;
    std::unordered_map<std::string, std::string> folderEntry;  // many rows share a folder
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ClaimRow& row = rows[i];
        // What is no regular file now (missing, a folder, a device) can write nothing:
        // it claims nothing and fails later with its own reason.
        if (!convertible[i]) continue;

        auto [it, added] = folderEntry.try_emplace(row.folder);
        if (added) it->second = resolvedFolder(row.folder);
        const std::string key = entryKey(it->second + splitPath(row.destination).name);

        // The row's own source as its result is the engine's case ("destination is the
        // source file"); any other source of the drop is this one's.
        const FileId destId = fileIdOf(row.destination, false);
        const bool ownSource = key == sourceEntry[i] || (destId.exists() && destId == sourceId[i]);
        bool otherSource = false;
        if (!ownSource) {
            otherSource = rowOfEntry.contains(key) || (destId.exists() && rowOfId.contains(destId));
        }
        if (otherSource) {
            refused.push_back(ClaimRefusal{i, "destination is a source of this batch", ErrorKind::DestinationIsSource});
            continue;
        }
        if (ownSource) continue;
        auto [claim, fresh] = claimedBy.try_emplace(key, i);
        if (!fresh) {
            refused.push_back(ClaimRefusal{i, "same result as row " + std::to_string(rows[claim->second].number),
                                           ErrorKind::SameDestination});
        }
    }
    return refused;
}

}  // namespace pix
