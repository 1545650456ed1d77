// pixmuter-cli started the way scripts and launchers sometimes start it: with standard
// streams closed, or with an output that fails.
#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace pix::test;

namespace {

struct StreamCase {
    const char* name;
    const char* redirections;  // applied to the CLI alone, after the test's own
    int status;
    const char* message;  // expected on standard error; nullptr: nothing expected
};

}  // namespace

TEST(CliStreams, ClosedOrFailingStandardStreamsStillConvert) {
    const StreamCase cases[] = {
        {"input closed", "<&-", 0, nullptr},
        {"error closed", "2>&-", 0, nullptr},
        {"output closed", ">&-", 3, "pixmuter-cli: write error: Bad file descriptor\n"},
        {"all three closed", "<&- >&- 2>&-", 3, nullptr},
        {"output full", ">/dev/full", 3, "pixmuter-cli: write error: No space left on device\n"},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path source = dir / "photo one.jpg";
        ASSERT_EQ(run("convert-im6.q16 -size 24x16 gradient:red-blue " + shellQuote(source.string())), 0);
        const std::string err = (dir / "err").string();
        // The closing redirections come last, so they win over the test's own.
        const std::string command = "exec " + std::string(PIXMUTER_CLI) + " --to Png " + shellQuote(source.string()) +
                                    " 2>" + shellQuote(err) + " </dev/null " + c.redirections;
        std::string out;
        EXPECT_EQ(run("sh -c " + shellQuote(command), &out), c.status);
        const auto errBytes = readFile(err);
        const std::string errText(errBytes.begin(), errBytes.end());
        if (c.message) {
            EXPECT_EQ(errText, c.message);
        }
        if (c.status == 0) {
            EXPECT_EQ(out.substr(0, 10), "1\tsuccess\t") << out;
        }

        const auto result = decodeWithImageMagick(dir / "photo one_Q.png");
        ASSERT_TRUE(result) << "no readable result";
        EXPECT_EQ(result->width, 24u);
        EXPECT_EQ(result->height, 16u);
    }
}

TEST(CliStreams, HelpToAClosedOutputIsAWriteError) {
    std::string out;
    TempDir dir;
    const std::string err = (dir / "err").string();
    EXPECT_EQ(run("sh -c " + shellQuote("exec " + std::string(PIXMUTER_CLI) + " --help 2>" + shellQuote(err) + " >&-")),
              3);
    const auto bytes = readFile(err);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "pixmuter-cli: write error: Bad file descriptor\n");
}

TEST(CliStreams, AClosedPipeEndsItBySigpipe) {
    TempDir dir;
    const fs::path source = dir / "a.png";
    ASSERT_EQ(run("convert-im6.q16 -size 8x8 xc:red " + shellQuote(source.string())), 0);
    // The reader is gone before the first line is written.
    const std::string command = std::string(PIXMUTER_CLI) + " --to Jpg " + shellQuote(source.string()) +
                                " 2>/dev/null </dev/null | true; echo \"${PIPESTATUS[0]}\"";
    std::string out;
    ASSERT_EQ(run("bash -c " + shellQuote(command), &out), 0);
    EXPECT_EQ(out, "141\n");  // 128 + SIGPIPE
}
