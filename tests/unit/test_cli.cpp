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
    EXPECT_EQ(out, "1\tsuccess\ta one.png\t" + folder + "\t" + folder + "a one_Q.png\n" +
                   "2\tfail\tmissing.png\t" + folder + "\tfile not found\n" +
                   "3\tsuccess\tb\\tc.png\t" + folder + "\t" + folder + "b\\tc_Q.png\n" +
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

TEST(Cli, AnUnknownFormatStopsBeforeAnyWork) {
    TempDir dir;
    const std::string a = dir.str() + "a.png";
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(a)), 0);
    for (const char* format : {"tga", "", "Jpg2", "t if"}) {
        SCOPED_TRACE(format);
        std::string out, err;
        EXPECT_EQ(cli(std::string("--to ") + shellQuote(format) + " " + shellQuote(a), &out, &err), 2);
        EXPECT_TRUE(out.empty()) << out;
        EXPECT_NE(err.find("unknown format"), std::string::npos) << err;
        EXPECT_NE(err.find("Jpg, Png, Gif, Bmp, Tiff, Wmp, Ico"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Cli, FormatTextsInAnyCaseAndAliases) {
    TempDir dir;
    const std::string a = dir.str() + "a.png";
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(a)), 0);
    struct Case { const char* args; const char* written; };
    const Case cases[] = {
        {"--to GIF", "a_Q.gif"},     {"-t bMp", "a_Q.bmp"},    {"--to=tif", "a_Q.tiff"},
        {"-tTIFF", "a_Q.tiff"},      {"--to JPEG", "a_Q.jpg"}, {"-t jpeg", "a_Q.jpg"},
        {"--to jxr", "a_Q.wmp"},     {"-tico", "a_Q.ico"},     {"--to ' png '", "a_Q.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove(dir / c.written);
        std::string out;
        EXPECT_EQ(cli(std::string(c.args) + " -j2 " + shellQuote(a), &out), 0);
        EXPECT_EQ(out, "1\tsuccess\ta.png\t" + dir.str() + "\t" + dir.str() + c.written + "\nTotal: 1  Success: 1  fail: 0\n");
        // ImageMagick reads no JPEG XR; the Wmp codec's own tests check its output.
        if (!std::string(c.written).ends_with(".wmp")) {
            EXPECT_TRUE(decodeWithImageMagick(dir / c.written).has_value());
        }
    }
}

TEST(Cli, OptionsAttachedDoubleDashAndQuiet) {
    TempDir dir;
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(dir.str() + "-a.png")), 0);
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(dir.str() + "b.png")), 0);
    std::string out;
    // A name that starts with "-" after "--"; -j1 and -tgif attached.
    const std::string cmd = "cd " + shellQuote(dir.str()) + " && " + std::string(PIXMUTER_CLI) +
                            " -j1 -tgif -- -a.png b.png -q missing.png";
    EXPECT_EQ(run(cmd + " 2>/dev/null", &out), 1);
    EXPECT_EQ(out, "1\tsuccess\t-a.png\t\t-a_Q.gif\n2\tsuccess\tb.png\t\tb_Q.gif\n"
                   "3\tfail\t-q\t\tfile not found\n4\tfail\tmissing.png\t\tfile not found\n"
                   "Total: 4  Success: 2  fail: 2\n");
    // --quiet: the failures and the totals only.
    EXPECT_EQ(cli("--quiet --to Gif " + shellQuote(dir.str() + "b.png") + " " + shellQuote(dir.str() + "nope.png"), &out), 1);
    EXPECT_EQ(out, "2\tfail\tnope.png\t" + dir.str() + "\tfile not found\nTotal: 2  Success: 1  fail: 1\n");
}

TEST(Cli, AHundredThousandNamesFromStandardInputAreOneBatch) {
    TempDir dir;
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(dir.str() + "a.png")), 0);
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:blue " + shellQuote(dir.str() + "a.jpg")), 0);
    constexpr int kNames = 100000;
    std::string list;
    for (int i = 1; i <= kNames; ++i) {
        if (i == 1) list += dir.str() + "a.png\n";
        else if (i == kNames) list += dir.str() + "a.jpg\n";  // the same result as row 1
        else list += dir.str() + "none-" + std::to_string(i) + ".png\n";
    }
    writeFile(dir / "list", pix::ByteView(reinterpret_cast<const std::uint8_t*>(list.data()), list.size()));
    std::string out;
    EXPECT_EQ(run(std::string(PIXMUTER_CLI) + " --to Gif -j2 --files-from - < " + shellQuote(dir.str() + "list") +
                      " 2>/dev/null", &out), 1);
    // One numbering from 1 to 100,000, in order, and one line of totals.
    std::size_t pos = 0;
    int expected = 1, bad = 0;
    while (pos < out.size() && expected <= kNames) {
        const std::size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(pos, end - pos);
        if (line.rfind(std::to_string(expected) + "\t", 0) != 0 && ++bad < 5) ADD_FAILURE() << line;
        ++expected;
        pos = end + 1;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(out.substr(pos), "Total: 100000  Success: 1  fail: 99999\n");
    EXPECT_NE(out.find("100000\tfail\ta.jpg\t" + dir.str() + "\tsame result as row 1\n"), std::string::npos);

    // NUL-separated names may hold newlines; a list file and names given directly mix.
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(dir.str() + "new\nline.png")), 0);
    const std::string nul = dir.str() + "new\nline.png" + std::string(1, '\0') + dir.str() + "gone.png" + std::string(1, '\0');
    writeFile(dir / "nul", pix::ByteView(reinterpret_cast<const std::uint8_t*>(nul.data()), nul.size()));
    EXPECT_EQ(cli("-0 -tbmp -f " + shellQuote(dir.str() + "nul") + " " + shellQuote(dir.str() + "a.png"), &out), 1);
    EXPECT_EQ(out, "1\tsuccess\ta.png\t" + dir.str() + "\t" + dir.str() + "a_Q.bmp\n" +
                   "2\tsuccess\tnew\\nline.png\t" + dir.str() + "\t" + dir.str() + "new\\nline_Q.bmp\n" +
                   "3\tfail\tgone.png\t" + dir.str() + "\tfile not found\nTotal: 3  Success: 2  fail: 1\n");
}

TEST(Cli, ProgressGoesToATerminalOnly) {
    TempDir dir;
    ASSERT_EQ(run("convert-im6.q16 -size 4x4 xc:red " + shellQuote(dir.str() + "a.png")), 0);
    std::string err;
    std::string out;
    // Not a terminal: standard error stays empty.
    EXPECT_EQ(cli("--to Gif " + shellQuote(dir.str() + "a.png"), &out, &err), 0);
    EXPECT_EQ(err, "");
    // A terminal (script gives the program one): the progress line shows there.
    std::string typescript;
    EXPECT_EQ(run("script -qec " + shellQuote(std::string(PIXMUTER_CLI) + " --to Png " + shellQuote(dir.str() + "a.png") +
                                              " >/dev/null") + " /dev/null", &typescript), 0);
    EXPECT_NE(typescript.find("1 of 1 files"), std::string::npos) << typescript;
}
