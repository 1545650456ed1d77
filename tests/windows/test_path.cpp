// Paths are read the Windows way by default on Windows.
#include <gtest/gtest.h>

#include "imaging/Path.h"

namespace pix {
namespace {

// Every form must split after its last separator, with the separator staying in the folder part. A
// bare share root is all folder, with an empty name.
TEST(WindowsPath, BothSeparatorsDrivesAndSharesByDefault) {
    // These checks fail the build rather than the test when the target does not have Windows paths
    // as its native style.
    static_assert(kNativePathStyle == PathStyle::Windows);
    static_assert(kNativeSeparator == '\\');
    struct Case { const char* path; const char* folder; const char* name; };
    const Case cases[] = {
        {"C:\\photos\\cat.png", "C:\\photos\\", "cat.png"},
        {"C:/photos/cat.png", "C:/photos/", "cat.png"},
        {"C:\\photos/cat.png", "C:\\photos/", "cat.png"},
        {"C:cat.png", "C:", "cat.png"},
        {"\\\\server\\share\\cat.png", "\\\\server\\share\\", "cat.png"},
        {"\\\\server\\share", "\\\\server\\share", ""},
        {"\\\\?\\C:\\photos\\cat.png", "\\\\?\\C:\\photos\\", "cat.png"},
        {"\\\\?\\UNC\\server\\share\\cat.png", "\\\\?\\UNC\\server\\share\\", "cat.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const PathParts p = splitPath(c.path);
        EXPECT_EQ(p.folder, c.folder);
        EXPECT_EQ(p.name, c.name);
    }
}

}  // namespace
}  // namespace pix
