// A drop's claims on Windows, where names that differ in case or separator are one file.
#include "WindowsSupport.h"
#include "batch/Claims.h"

namespace pix {
namespace {

using test::put;
using test::TempFolder;

ClaimRow row(int number, const std::string& folder, const std::string& source, const std::string& result) {
    return ClaimRow{number, folder + source, folder, folder + result};
}

struct Refused { std::size_t index; std::string reason; };
bool operator==(const Refused& a, const Refused& b) { return a.index == b.index && a.reason == b.reason; }
void PrintTo(const Refused& r, std::ostream* os) { *os << "{" << r.index << ", \"" << r.reason << "\"}"; }

std::vector<Refused> refused(const std::vector<ClaimRow>& rows) {
    std::vector<Refused> out;
    for (const ClaimRefusal& r : refusedClaims(rows)) out.push_back(Refused{r.index, r.reason});
    return out;
}

TEST(WindowsClaims, ResultsThatDifferInCaseOrSpellingAreOne) {
    TempFolder dir;
    for (const char* name : {"a.jpg", "A.gif", "b.jpg", "c.jpg"}) put(dir / name, name);
    const std::string here = dir.path() + "\\";
    std::string slashed = dir.path() + "/";
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::vector<ClaimRow> rows = {
        row(1, here, "a.jpg", "a_Q.png"),
        row(2, here, "A.gif", "A_Q.png"),                 // "a_Q.png" in another case
        row(3, here, "b.jpg", "b_Q.png"),
        row(4, slashed, "b.jpg", "b_Q.png"),              // the same file through "/"
        row(5, test::utf8(L"\\\\?\\") + here, "B.JPG", "B_Q.png"),  // and the extended form
        row(6, here, "c.jpg", "c_Q.png"),
    };
    EXPECT_EQ(refused(rows), (std::vector<Refused>{{1, "same result as row 1"}, {3, "same result as row 3"},
                                                   {4, "same result as row 3"}}));
}

TEST(WindowsClaims, AResultThatIsAnotherSourceInAnotherCase) {
    TempFolder dir;
    put(dir / "x.jpg", "source");
    put(dir / "X_Q.png", "another source");
    const std::string here = dir.path() + "\\";
    // Row 1's result is row 2's source: converting row 1 would replace what row 2 reads.
    // The file ids tell, where the texts differ.
    EXPECT_EQ(refused({row(1, here, "x.jpg", "x_Q.png"), row(2, here, "X_Q.png", "X_Q_Q.png")}),
              (std::vector<Refused>{{0, "destination is a source of this batch"}}));
}

TEST(WindowsClaims, RowsThatClaimNothing) {
    TempFolder dir;
    put(dir / "a.jpg", "a");
    const std::string here = dir.path() + "\\";
    EXPECT_EQ(refused({row(1, here, "a.jpg", "a_Q.png"), ClaimRow{2, here + "a.jpg", here, ""},
                       row(3, here, "missing.jpg", "a_Q.png"), row(4, here, "", "a_Q.png")}),
              std::vector<Refused>{});
}

}  // namespace
}  // namespace pix
