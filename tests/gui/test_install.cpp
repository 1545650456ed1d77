// The program's identity on the desktop: artwork, the desktop entry, the AppStream
// metadata, where the language files are looked for, and what `cmake --install` puts
// into a prefix (and that the installed program finds its languages there).
#include <gtest/gtest.h>

#include <limits>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QDirIterator>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include "lang/LangHelper.h"
#include "../Required.h"

namespace {

const QString kSource = QStringLiteral(PIXMUTER_SOURCE_DIR);
// The one name the program goes by on the desktop.
const QString kAppId = QStringLiteral("org.example.pixmuter");

struct Outcome {
    int exitCode = -1;
    QString output;
};

Outcome runTool(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000)) return {-1, QStringLiteral("did not finish: ") + program};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

bool haveTool(const QString& program) { return !QStandardPaths::findExecutable(program).isEmpty(); }

// Whether a check that needs `program` can run. scripts/setup.sh installs every such tool,
// so in CI a missing one is a failure; elsewhere the check is left out with a note.
bool toolForCheck(const QString& program) {
    if (haveTool(program)) return true;
    if (pix::test::underCi())
        ADD_FAILURE() << program.toStdString() << " is missing (scripts/setup.sh installs it)";
    else
        std::printf("note: %s is missing, its check is left out\n", program.toLocal8Bit().constData());
    return false;
}

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The texts of every element named `name` in an XML file, in document order.
QStringList xmlTexts(const QString& path, const QString& name, const QString& attribute = {}) {
    QStringList texts;
    QXmlStreamReader xml(fileBytes(path));
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == name) {
            if (attribute.isEmpty())
                texts << xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
            else
                texts << xml.attributes().value(attribute).toString();
        }
    }
    return xml.hasError() ? QStringList{QStringLiteral("XML error: ") + xml.errorString()} : texts;
}

// Mean difference per channel (0..255) of two images of the same size; past any bound
// (and a failure naming both sizes) when they differ in size or one is missing.
double meanDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull()) {
        ADD_FAILURE() << "sizes differ: " << a.width() << "x" << a.height() << " against " << b.width() << "x"
                      << b.height();
        return std::numeric_limits<double>::infinity();
    }
    const QImage x = a.convertToFormat(QImage::Format_RGBA8888), y = b.convertToFormat(QImage::Format_RGBA8888);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const uchar* p = x.constScanLine(row);
        const uchar* q = y.constScanLine(row);
        for (int i = 0; i < x.width() * 4; ++i) sum += std::abs(int(p[i]) - int(q[i]));
    }
    return sum / (double(x.width()) * x.height() * 4);
}

// A gzip member as Debian wants it: compressed at the highest level and without the
// original name or time (gzip -9n), so that rebuilding gives the same bytes.
void expectReproducibleGzip(const QString& path) {
    const QByteArray gz = fileBytes(path);
    ASSERT_GE(gz.size(), 18) << path.toStdString();
    EXPECT_EQ(gz.left(3), QByteArray("\x1f\x8b\x08", 3)) << path.toStdString();
    EXPECT_EQ(gz[3] & 0x08, 0) << "an original name is stored: " << path.toStdString();
    EXPECT_EQ(gz.mid(4, 4), QByteArray(4, '\0')) << "a time is stored: " << path.toStdString();
    EXPECT_EQ(static_cast<unsigned char>(gz[8]), 2) << "not compressed at level 9: " << path.toStdString();
}

// The entries of the Language menu of `program`, as the window shows them, read by the
// probe plugin from tests/package without any hook in the program.
QStringList languageMenuOf(const QString& program) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_PLUGIN_PATH", QStringLiteral(PIXMUTER_PROBE_PLUGINS));
    env.insert("QT_QPA_GENERIC_PLUGINS", "pixmuterprobe");
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, {});
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        process.kill();
        return {QStringLiteral("probe failed: ") + QString::fromUtf8(process.readAllStandardError())};
    }
    QStringList names;
    for (const QString& line : QString::fromUtf8(process.readAllStandardOutput()).split('\n'))
        if (line.startsWith("language: ")) names << line.mid(10);
    return names;
}

// Bit depth and colour type from a PNG's header.
std::pair<int, int> pngFormat(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {-1, -1};
    const QByteArray head = f.read(26);
    if (head.size() < 26 || !head.startsWith("\x89PNG\r\n\x1a\n")) return {-1, -1};
    return {static_cast<unsigned char>(head[24]), static_cast<unsigned char>(head[25])};
}

QString desktopValue(const QString& file, const QString& key) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
        if (line.startsWith(key + '=')) return line.mid(key.size() + 1);
    return {};
}

void expectValidDesktopEntry(const QString& file) {
    const Outcome check = runTool("desktop-file-validate", {file});
    EXPECT_EQ(check.exitCode, 0) << check.output.toStdString();
    EXPECT_FALSE(check.output.contains("error")) << check.output.toStdString();
}

void expectValidMetainfo(const QString& file) {
    const Outcome check = runTool("appstreamcli", {"validate", "--no-net", "--pedantic", file});
    EXPECT_EQ(check.exitCode, 0) << check.output.toStdString();
    EXPECT_FALSE(check.output.contains("W: ") || check.output.contains("E: ")) << check.output.toStdString();
}

TEST(ProgramIdentity, ArtworkHasTheDesignedFormats) {
    const QImage icon(kSource + "/resources/pixmuter.png");
    EXPECT_EQ(icon.size(), QSize(96, 96));
    EXPECT_EQ(pngFormat(kSource + "/resources/pixmuter.png"), std::make_pair(8, 6));  // 32-bit RGBA
    EXPECT_TRUE(icon.hasAlphaChannel());
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);      // a rounded tile on a clear ground
    EXPECT_EQ(qAlpha(icon.pixel(48, 48)), 255);

    const QImage logo(kSource + "/resources/logo.png");
    EXPECT_EQ(logo.size(), QSize(360, 90));
    EXPECT_EQ(pngFormat(kSource + "/resources/logo.png"), std::make_pair(8, 3));  // 8-bit palette

    for (int size : {48, 128, 256}) {
        const QString path = kSource + QString("/resources/icons/%1x%1/pixmuter.png").arg(size);
        EXPECT_EQ(QImage(path).size(), QSize(size, size)) << path.toStdString();
    }

    // The Windows icon: one 96 x 96 image with 32 bits per pixel.
    QFile ico(kSource + "/resources/windows/pixmuter.ico");
    ASSERT_TRUE(ico.open(QIODevice::ReadOnly));
    const QByteArray dir = ico.read(22);
    ASSERT_EQ(dir.size(), 22);
    EXPECT_EQ(dir.left(4), QByteArray("\0\0\1\0", 4));
    EXPECT_EQ(static_cast<unsigned char>(dir[4]) | static_cast<unsigned char>(dir[5]) << 8, 1);
    EXPECT_EQ(static_cast<unsigned char>(dir[6]), 96);
    EXPECT_EQ(static_cast<unsigned char>(dir[7]), 96);
    EXPECT_EQ(static_cast<unsigned char>(dir[12]) | static_cast<unsigned char>(dir[13]) << 8, 32);
}

TEST(ProgramIdentity, ScalableIconDrawsTheSamePicture) {
    const QString svg = kSource + "/resources/icons/scalable/pixmuter.svg";
    const QStringList boxes = xmlTexts(svg, "svg", "viewBox");
    ASSERT_EQ(boxes.size(), 1) << boxes.join(' ').toStdString();
    EXPECT_EQ(boxes.front(), "0 0 384 384");  // square, as icon themes require
    // No bitmap smuggled in: the scalable icon must stay vectors.
    EXPECT_TRUE(xmlTexts(svg, "image").isEmpty());
    if (!toolForCheck("rsvg-convert")) return;
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString rendered = tmp.filePath("icon.png");
    const Outcome render = runTool("rsvg-convert", {"-w", "256", "-h", "256", "-o", rendered, svg});
    ASSERT_EQ(render.exitCode, 0) << render.output.toStdString();
    // Drawn by another renderer, the edges differ a little; a changed shape or colour does not.
    const double difference = meanDifference(QImage(rendered), QImage(kSource + "/resources/icons/256x256/pixmuter.png"));
    EXPECT_LT(difference, 4.0);
}

TEST(ProgramIdentity, DesktopEntryAndMetainfoValidate) {
    const QString desktop = kSource + "/resources/linux/" + kAppId + ".desktop";
    const QString metainfo = kSource + "/resources/linux/" + kAppId + ".metainfo.xml";
    ASSERT_TRUE(QFileInfo::exists(desktop));
    ASSERT_TRUE(QFileInfo::exists(metainfo));
    EXPECT_EQ(QDir(kSource + "/resources/linux").entryList({"*.desktop", "*.metainfo.xml"}).size(), 2);
    if (toolForCheck("desktop-file-validate")) expectValidDesktopEntry(desktop);
    if (toolForCheck("appstreamcli")) expectValidMetainfo(metainfo);

    // One id everywhere: the desktop entry's name, the metainfo id, the icon, the launchable.
    EXPECT_EQ(desktopValue(desktop, "Exec"), "pixmuter %F");
    EXPECT_EQ(desktopValue(desktop, "Icon"), kAppId);
    EXPECT_EQ(xmlTexts(metainfo, "id"), QStringList{kAppId});
    EXPECT_EQ(xmlTexts(metainfo, "launchable"), QStringList{kAppId + ".desktop"});

    // The types offered are the formats read, the same in both files.
    const QStringList types = desktopValue(desktop, "MimeType").split(';', Qt::SkipEmptyParts);
    const QStringList read{"image/jpeg", "image/png",  "image/gif",  "image/bmp",
                           "image/tiff", "image/vnd.ms-photo", "image/jxr", "image/x-icon",
                           "image/vnd.microsoft.icon", "image/webp", "image/heic", "image/heif", "image/avif", "image/jxl"};
    EXPECT_EQ(QSet<QString>(types.begin(), types.end()), QSet<QString>(read.begin(), read.end()));
    const QStringList provided = xmlTexts(metainfo, "mediatype");
    EXPECT_EQ(QSet<QString>(provided.begin(), provided.end()), QSet<QString>(read.begin(), read.end()));

    // The newest release is the version being built, with a real date.
    const QStringList versions = xmlTexts(metainfo, "release", "version");
    ASSERT_FALSE(versions.isEmpty());
    EXPECT_EQ(versions.front(), QStringLiteral(PIXMUTER_VERSION));
    const QStringList dates = xmlTexts(metainfo, "release", "date");
    EXPECT_TRUE(QRegularExpression("^20[2-9][0-9]-[01][0-9]-[0-3][0-9]$").match(dates.value(0)).hasMatch())
        << dates.value(0).toStdString();

    // A screenshot for software centres; the picture it names is the one in the checkout.
    const QStringList shots = xmlTexts(metainfo, "image");
    ASSERT_EQ(shots.size(), 1);
    EXPECT_TRUE(shots.front().startsWith("https://")) << shots.front().toStdString();
    const QString local = kSource + "/resources/screenshots/" + QFileInfo(shots.front()).fileName();
    const QImage shot(local);
    ASSERT_FALSE(shot.isNull()) << local.toStdString();
    EXPECT_EQ(QString::number(shot.width()), xmlTexts(metainfo, "image", "width").value(0));
    EXPECT_EQ(QString::number(shot.height()), xmlTexts(metainfo, "image", "height").value(0));
    EXPECT_TRUE(fileBytes(kSource + "/README.md").contains("resources/screenshots/" + QFileInfo(local).fileName().toUtf8()));
    EXPECT_EQ(xmlTexts(metainfo, "content_rating", "type"), QStringList{"oars-1.1"});

    // JPEG XR is unknown to shared-mime-info, so the program declares it, by name and by content.
    const QString types_xml = kSource + "/resources/linux/" + kAppId + ".mime.xml";
    EXPECT_EQ(xmlTexts(types_xml, "mime-type", "type"), QStringList{"image/vnd.ms-photo"});
    const QStringList globs = xmlTexts(types_xml, "glob", "pattern");
    for (const char* glob : {"*.jxr", "*.wdp", "*.hdp", "*.wmp"}) EXPECT_TRUE(globs.contains(glob)) << glob;
    EXPECT_EQ(xmlTexts(types_xml, "alias", "type"), QStringList{"image/jxr"});
}

// Where the language files are looked for, on a tree made for each case: beside the
// executable first, then the data folder an install puts them in.
TEST(LanguageLookup, BesideTheExecutableThenTheDataFolder) {
    struct Case {
        const char* what;
        QStringList beside;     // files in bin/
        QStringList installed;  // files in share/pixmuter/languages/
        bool expectInstalled;
    };
    const Case cases[] = {
        {"only beside", {"English.ini"}, {}, false},
        {"both: beside wins", {"Deutsch.ini"}, {"English.ini", "Français.ini"}, false},
        {"upper-case extension counts", {"Deutsch.INI"}, {"English.ini"}, false},
        {"only installed", {}, {"English.ini", "Español.ini"}, true},
        {"other files beside do not count", {"pixmuter.png", "notes.ini.txt"}, {"English.ini"}, true},
        {"neither", {}, {}, false},
        {"empty data folder", {"readme"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        QDir tree(root.path());
        ASSERT_TRUE(tree.mkpath("bin") && tree.mkpath("share/pixmuter/languages"));
        auto touch = [](const QString& path) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("[Translations]\n");
        };
        for (const QString& f : c.beside) touch(tree.filePath("bin/" + f));
        for (const QString& f : c.installed) touch(tree.filePath("share/pixmuter/languages/" + f));

        const QString bin = tree.filePath("bin") + '/';
        const QString folder = LanguageFolderFor(bin);
        const QString expected = c.expectInstalled ? tree.filePath("share/pixmuter/languages") : tree.filePath("bin");
        EXPECT_EQ(QDir::cleanPath(folder), QDir::cleanPath(expected));
        EXPECT_TRUE(folder.endsWith('/')) << folder.toStdString();  // the caller appends file names

        // The list the menu is filled from follows the same folder.
        SetLanguageFolderForTesting(folder);
        QStringList names;
        for (const QString& f : c.expectInstalled ? c.installed : c.beside)
            if (f.endsWith(".ini", Qt::CaseInsensitive)) names << f.left(f.size() - 4);
        names.sort(Qt::CaseInsensitive);
        EXPECT_EQ(GetLanguageList(), names);
        SetLanguageFolderForTesting(QString());
    }
    EXPECT_TRUE(LanguageFolderFor(QString()).isEmpty());
}

TEST(ProgramIdentity, InstallIntoATemporaryPrefix) {
    // The tests run from <build>/tests; the build they belong to is the one installed.
    const QDir build(QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/..")));
    ASSERT_TRUE(QFileInfo::exists(build.filePath("CMakeCache.txt"))) << build.absolutePath().toStdString();
    ASSERT_TRUE(QFileInfo(build.filePath("pixmuter")).isExecutable()) << "build the pixmuter target first";

    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    const Outcome install = runTool("cmake", {"--install", build.absolutePath(), "--prefix", prefix.path()});
    ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();
    const QDir root(prefix.path());

    // bin/ holds the two executables and nothing else.
    EXPECT_EQ(QDir(root.filePath("bin")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
              (QStringList{"pixmuter", "pixmuter-cli"}));
    const QFileInfo exe(root.filePath("bin/pixmuter"));
    EXPECT_TRUE(exe.isFile() && exe.isExecutable());

    const QStringList shipped = QDir(kSource + "/resources/lang").entryList({"*.ini"}, QDir::Files);
    EXPECT_TRUE(shipped.contains("English.ini"));
    const QDir languages(root.filePath("share/pixmuter/languages"));
    EXPECT_EQ(languages.entryList(QDir::Files | QDir::Hidden, QDir::Name), shipped);
    for (const QString& file : shipped)
        EXPECT_EQ(fileBytes(languages.filePath(file)), fileBytes(kSource + "/resources/lang/" + file)) << file.toStdString();

    // The installed window finds them from where it lies, and lists every one.
    QStringList expectedMenu;
    for (const QString& file : shipped) expectedMenu << QFileInfo(file).completeBaseName();
    expectedMenu.sort(Qt::CaseInsensitive);
    EXPECT_EQ(languageMenuOf(exe.filePath()), expectedMenu);

    for (int size : {48, 96, 128, 256}) {
        const QString icon = root.filePath(QString("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(kAppId));
        EXPECT_EQ(QImage(icon).size(), QSize(size, size)) << icon.toStdString();
    }
    const QString svg = root.filePath("share/icons/hicolor/scalable/apps/" + kAppId + ".svg");
    EXPECT_EQ(fileBytes(svg), fileBytes(kSource + "/resources/icons/scalable/pixmuter.svg"));
    EXPECT_FALSE(fileBytes(svg).isEmpty());

    const QString desktop = root.filePath("share/applications/" + kAppId + ".desktop");
    ASSERT_TRUE(QFileInfo::exists(desktop));
    const QString metainfo = root.filePath("share/metainfo/" + kAppId + ".metainfo.xml");
    ASSERT_TRUE(QFileInfo::exists(metainfo));
    EXPECT_EQ(QDir(root.filePath("share/metainfo")).entryList(QDir::Files).size(), 1);
    if (toolForCheck("desktop-file-validate")) expectValidDesktopEntry(desktop);
    if (toolForCheck("appstreamcli")) expectValidMetainfo(metainfo);
    EXPECT_TRUE(QFileInfo::exists(root.filePath("share/mime/packages/" + kAppId + ".xml")));

    // The desktop entry starts what was installed, under the icon that was installed.
    EXPECT_EQ(desktopValue(desktop, "Exec").section(' ', 0, 0), exe.fileName());
    EXPECT_TRUE(QFileInfo::exists(
        root.filePath("share/icons/hicolor/96x96/apps/" + desktopValue(desktop, "Icon") + ".png")));
    EXPECT_TRUE(fileBytes(metainfo).contains("<launchable type=\"desktop-id\">" + kAppId.toUtf8() + ".desktop</launchable>"));

    // Manual pages and the documents Debian asks for, compressed reproducibly.
    for (const char* page : {"pixmuter.1.gz", "pixmuter-cli.1.gz"})
        expectReproducibleGzip(root.filePath(QStringLiteral("share/man/man1/") + page));
    expectReproducibleGzip(root.filePath("share/doc/pixmuter/changelog.gz"));
    EXPECT_TRUE(fileBytes(root.filePath("share/doc/pixmuter/copyright")).contains("License: GPL-3.0-or-later"));
    if (toolForCheck("man")) {
        // man's own checker: every page formats without a warning.
        for (const char* page : {"pixmuter.1.gz", "pixmuter-cli.1.gz"}) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("MANWIDTH", "80");
            env.insert("LC_ALL", "C.UTF-8");
            const Outcome man = runTool("man", {"--warnings", "-l", "-Tutf8", "-Z",
                                                root.filePath(QStringLiteral("share/man/man1/") + page)}, env);
            EXPECT_EQ(man.exitCode, 0) << page;
            EXPECT_FALSE(man.output.contains("warning")) << page << man.output.toStdString();
        }
    }

    // Nothing outside these folders.
    QStringList stray;
    for (QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        const QString rel = root.relativeFilePath(it.next());
        if (!rel.startsWith("bin/") && !rel.startsWith("share/")) stray << rel;
    }
    EXPECT_TRUE(stray.isEmpty()) << stray.join(' ').toStdString();
}

}  // namespace
