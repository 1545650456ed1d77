#pragma once
// The rows of a drop claim their results in row order, before any is converted, so that
// what a batch writes never depends on which worker finishes first (BatchModel::drop
// says what each refusal means). Only the file system is asked here: which names lead
// to one file, whatever their spelling.
#include <string>
#include <vector>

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

// The rows that may not write their results, in row order.
std::vector<ClaimRefusal> refusedClaims(const std::vector<ClaimRow>& rows);

}  // namespace pix
