// pixmuter-cli as a script would use it.
#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace pix::test;

namespace {

int cli(const std::string& args, std::string* out, std::string* err = nullptr) {
    TempDir errDir;
    const std::string errFile = (errDir / "err").string();
    const int rc = run(std::string(PIXMUTER_CLI) + " " + args + " 2>" + shellQuote(errFile) + " </dev/null", out);
    if (err) {
        const auto bytes = readFile(errFile);
        err->assign(bytes.begin(), bytes.end());
    }
    return rc;
}

}  // namespace

TEST(Cli, ConvertsInTheOrderGivenAndReportsTotals) {
    TempDir dir;
    const std::string a = dir.str() + "a one.png";
    ASSERT_EQ(run("convert-im6.q16 -size 12x8 gradient: " + shellQuote(a)), 0);
    fs::copy_file(a, dir / "b\tc.png");
    std::vector<std::string> files = {a, dir.str() + "missing.png", dir.str() + "b\tc.png"};
    std::string args = "--to Png --jobs 2";
    for (const auto& f : files) args += " " + shellQuote(f);
    std::string out;
    EXPECT_EQ(cli(args, &out), 1);
    const std::string folder = dir.str();
    EXPECT_EQ(out, "1\tsuccess\ta one.png\t" + folder + "\n" +
                   "2\tfail\tmissing.png\t" + folder + "\tfile not found\n" +
                   "3\tsuccess\tb\\tc.png\t" + folder + "\n" +
                   "Total: 3  Success: 2  fail: 1\n");
    EXPECT_TRUE(fs::exists(dir / "a one_Q.png"));
    EXPECT_TRUE(fs::exists(dir / "b\tc_Q.png"));

    EXPECT_EQ(cli("-t gif " + shellQuote(a), &out), 0);
    EXPECT_TRUE(fs::exists(dir / "a one_Q.gif"));
    EXPECT_EQ(cli("--to=Jpg -- " + shellQuote(a), &out), 0);
    EXPECT_TRUE(fs::exists(dir / "a one_Q.jpg"));
}

TEST(Cli, UsageErrorsExitWithTwoAndOneLine) {
    struct Case { const char* args; const char* message; };
    const Case cases[] = {
        {"", "no files given"},
        {"--bogus x.png", "unknown option --bogus"},
        {"--jobs 0 x.png", "--jobs takes"},
        {"--jobs many x.png", "--jobs takes"},
        {"--to", "--to needs a format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out, err;
        EXPECT_EQ(cli(c.args, &out, &err), 2);
        EXPECT_TRUE(out.empty());
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
    std::string out;
    EXPECT_EQ(cli("--help", &out), 0);
    EXPECT_NE(out.find("Usage: pixmuter-cli"), std::string::npos);
    EXPECT_EQ(cli("--version", &out), 0);
    EXPECT_EQ(out.rfind("pixmuter-cli ", 0), 0u);
}

TEST(Cli, AnUnknownFormatFailsEachFile) {
    TempDir dir;
    const std::string a = dir.str() + "a.png";
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(a)), 0);
    std::string out;
    EXPECT_EQ(cli("--to tif " + shellQuote(a), &out), 1);
    EXPECT_NE(out.find("\tfail\ta.png\t"), std::string::npos);
    EXPECT_NE(out.find("unknown format"), std::string::npos);
}
