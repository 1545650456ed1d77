#include "batch/Claims.h"

#include <functional>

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
    const std::string trimmed = withoutTrailingSeparators(folder);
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

std::uint64_t digest(const std::string& entry) { return std::hash<std::string>{}(entry); }

std::uint64_t digest(const FileId& id) {
    // splitmix64 of each half: inodes and devices are small numbers that a plain sum mixes badly.
    auto mix = [](std::uint64_t x) {
        x += 0x9e3779b97f4a7c15ULL;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    };
    return mix(id.device) ^ (mix(id.inode) * 3);
}

}  // namespace

Claims::Source Claims::source(const std::string& path) {
    // Caches of folders only save system calls; a list of names from everywhere must not
    // make them grow without end.
    if (m_sourceFiles.folders() > 4096) m_sourceFiles = SourceFiles{};
    SourceFacts facts = m_sourceFiles(path);
    Source s;
    if (facts.entry.empty()) return s;  // missing: it fails when its turn comes
    s.entry = entryKey(std::move(facts.entry));
    s.id = facts.id;
    s.convertible = facts.regular;
    m_sourceEntries.insert(digest(s.entry));
    if (s.id.exists()) m_sourceIds.insert(digest(s.id));
    return s;
}

std::optional<ClaimRefusal> Claims::claim(const ClaimRow& row, const Source& source) {
    // What is no regular file now (missing, a folder, a device), or one that its caller
    // found no picture in, can write nothing: it claims nothing and fails later with its own reason.
    if (row.destination.empty() || !source.convertible) return std::nullopt;
    // A source that an earlier row writes as its result: that row may have written it.
    if (auto by = m_claimedBy.find(digest(source.entry)); by != m_claimedBy.end())
        return ClaimRefusal{0, "is the result of row " + std::to_string(by->second), ErrorKind::DestinationIsSource};
    if (source.id.exists()) {
        if (auto by = m_claimedIds.find(digest(source.id)); by != m_claimedIds.end())
            return ClaimRefusal{0, "is the result of row " + std::to_string(by->second),
                                ErrorKind::DestinationIsSource};
    }

    if (m_folderEntry.size() > 4096) m_folderEntry.clear();
    auto [it, added] = m_folderEntry.try_emplace(row.folder);
    if (added) it->second = resolvedFolder(row.folder);
    const std::string key = entryKey(it->second + splitPath(row.destination).name);
    const std::uint64_t keyDigest = digest(key);

    // The row's own source as its result is the engine's case ("destination is the
    // source file"); any other source of the drop is this one's.
    const FileId destId = fileIdOf(row.destination, false);
    const bool ownSource = key == source.entry || (destId.exists() && destId == source.id);
    if (ownSource) return std::nullopt;
    if (m_sourceEntries.contains(keyDigest) || (destId.exists() && m_sourceIds.contains(digest(destId))))
        return ClaimRefusal{0, "destination is a source of this batch", ErrorKind::DestinationIsSource};
    auto [claim, fresh] = m_claimedBy.try_emplace(keyDigest, row.number);
    if (!fresh)
        return ClaimRefusal{0, "same result as row " + std::to_string(claim->second), ErrorKind::SameDestination};
    if (destId.exists()) m_claimedIds.try_emplace(digest(destId), row.number);
    return std::nullopt;
}

std::vector<ClaimRefusal> refusedClaims(const std::vector<ClaimRow>& rows) {
    Claims claims;
    std::vector<Claims::Source> sources(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!rows[i].destination.empty()) sources[i] = claims.source(rows[i].path);
    std::vector<ClaimRefusal> refused;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (auto r = claims.claim(rows[i], sources[i])) {
            r->index = i;
            refused.push_back(std::move(*r));
        }
    }
    return refused;
}

}  // namespace pix
