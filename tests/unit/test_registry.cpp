// The registry as the one list of formats: what the window offers and what ConvertImage
// accepts both come from its rows.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "imaging/Codec.h"
#include "imaging/ImageHelper.h"

using namespace pix;
using namespace pix::test;

TEST(Registry, TheWindowsListIsTheWritableRowsWithAListText) {
    const std::vector<std::string_view> expected = {"Jpg", "Png", "Gif", "Bmp", "Tiff", "Wmp", "Ico"};
    EXPECT_EQ(formatList(), expected);
    for (const Codec& c : allCodecs()) {
        SCOPED_TRACE(c.name);
        if (!c.writable()) {
            EXPECT_TRUE(c.listText.empty());
            EXPECT_TRUE(c.formatNames[0].empty());
            continue;
        }
        // A list text chooses its own row, and the extension it gives is its first name.
        if (!c.listText.empty()) {
            EXPECT_EQ(normalizeFormatText(c.listText), c.formatNames[0]);
        }
        for (std::string_view name : c.formatNames) {
            if (!name.empty()) {
                EXPECT_EQ(codecForFormat(name), &c) << name;
            }
        }
        EXPECT_EQ(&codecFor(c.container), &c);
    }
}
