#pragma once
// The rows of a drop claim their results in row order, before any is converted, so that
// what a batch writes never depends on which worker finishes first (BatchModel::drop
// says what each refusal means). Only the file system is asked here: which names lead
// to one file, whatever their spelling. (Whether a file's first bytes are a picture at
// all is the batch's to ask: a source it found none in claims nothing.)
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "batch/SourceFiles.h"
#include "imaging/Result.h"

namespace pix {

struct ClaimRow {
    int number = 0;           // the row's number, as "same result as row N" names it
    std::string path;         // its source
    std::string folder;       // where its result goes
    std::string destination;  // the result, folder + its name; empty: the row claims nothing
};

struct ClaimRefusal {
    std::size_t index;  // into the rows given
    std::string reason;
    ErrorKind kind;
};

// The claims of one drop, made as its rows become known. A drop's sources are made known
// before the rows that claim (all the names the drop was given at once), so that a result
// may replace no source of the drop, even one whose row comes later. A row whose source
// turns up only after an earlier row claimed it as its result (a name read later from a
// list, a file found later in a folder) fails itself: the earlier row may have written it.
//
// What is kept for earlier rows is compact, a 64-bit digest of each claimed result's and
// each source's entry, so that a drop of millions of names (pixmuter-cli --files-from)
// holds tens of bytes a row; two entries sharing a digest are as likely as a disk error.
class Claims {
public:
    struct Source {
        std::string entry;  // the entry its links lead to, as names compare; empty: missing
        FileId id;
        bool convertible = false;  // a regular file; the caller clears it for one that is no picture
    };
    // Asks the file system about a source and makes it known to the drop.
    Source source(const std::string& path);
    // The row's claim, given its source as source() told it; the refusal, if any.
    std::optional<ClaimRefusal> claim(const ClaimRow& row, const Source& source);

private:
    SourceFiles m_sourceFiles;
    std::unordered_map<std::string, std::string> m_folderEntry;  // many rows share a folder
    std::unordered_set<std::uint64_t> m_sourceEntries, m_sourceIds;
    std::unordered_map<std::uint64_t, int> m_claimedBy;    // a result's entry -> the row that writes it
    std::unordered_map<std::uint64_t, int> m_claimedIds;  // an existing result's file -> that row
};

// The rows that may not write their results, in row order, all sources known first.
std::vector<ClaimRefusal> refusedClaims(const std::vector<ClaimRow>& rows);

}  // namespace pix
