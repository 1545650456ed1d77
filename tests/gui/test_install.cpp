// The program's identity on the desktop: artwork, the desktop entry, the AppStream
// metadata, and what `cmake --install` puts into a prefix.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

const QString kSource = QStringLiteral(PIXMUTER_SOURCE_DIR);

struct Outcome {
    int exitCode = -1;
    QString output;
};

Outcome runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000)) return {-1, QStringLiteral("did not finish: ") + program};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

bool haveTool(const QString& program) { return !QStandardPaths::findExecutable(program).isEmpty(); }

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

TEST(ProgramIdentity, DesktopEntryAndMetainfoValidate) {
    if (!haveTool("desktop-file-validate") || !haveTool("appstreamcli"))
        GTEST_SKIP() << "desktop-file-utils and appstream are needed";
    const QString desktop = kSource + "/resources/linux/pixmuter.desktop";
    expectValidDesktopEntry(desktop);
    EXPECT_EQ(desktopValue(desktop, "Exec"), "pixmuter %F");
    EXPECT_EQ(desktopValue(desktop, "Icon"), "pixmuter");
    const QStringList types = desktopValue(desktop, "MimeType").split(';', Qt::SkipEmptyParts);
    for (const char* type : {"image/jpeg", "image/png", "image/gif", "image/bmp", "image/tiff", "image/vnd.ms-photo",
                             "image/jxr", "image/x-icon", "image/vnd.microsoft.icon", "image/webp", "image/heic",
                             "image/heif", "image/avif"})
        EXPECT_TRUE(types.contains(type)) << type;

    const QStringList metainfo = QDir(kSource + "/resources/linux").entryList({"*.metainfo.xml"});
    ASSERT_EQ(metainfo.size(), 1);
    expectValidMetainfo(kSource + "/resources/linux/" + metainfo.front());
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

    const QFileInfo exe(root.filePath("bin/pixmuter"));
    EXPECT_TRUE(exe.isFile() && exe.isExecutable());
    const QStringList shipped = QDir(kSource + "/resources/lang").entryList({"*.ini"}, QDir::Files);
    EXPECT_TRUE(shipped.contains("English.ini"));
    for (const QString& file : shipped) {
        const QString installed = root.filePath("bin/" + file);
        EXPECT_TRUE(QFileInfo::exists(installed)) << installed.toStdString();
        QFile a(installed), b(kSource + "/resources/lang/" + file);
        if (a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly)) {
            EXPECT_EQ(a.readAll(), b.readAll()) << file.toStdString();
        }
    }

    for (int size : {48, 96, 128, 256}) {
        const QString icon = root.filePath(QString("share/icons/hicolor/%1x%1/apps/pixmuter.png").arg(size));
        EXPECT_EQ(QImage(icon).size(), QSize(size, size)) << icon.toStdString();
    }

    const QString desktop = root.filePath("share/applications/pixmuter.desktop");
    ASSERT_TRUE(QFileInfo::exists(desktop));
    const QStringList metainfo = QDir(root.filePath("share/metainfo")).entryList({"*.metainfo.xml"});
    ASSERT_EQ(metainfo.size(), 1);
    if (haveTool("desktop-file-validate")) expectValidDesktopEntry(desktop);
    if (haveTool("appstreamcli")) expectValidMetainfo(root.filePath("share/metainfo/" + metainfo.front()));

    // The desktop entry starts what was installed, under the icon that was installed.
    EXPECT_EQ(desktopValue(desktop, "Exec").section(' ', 0, 0), exe.fileName());
    EXPECT_TRUE(QFileInfo::exists(
        root.filePath("share/icons/hicolor/96x96/apps/" + desktopValue(desktop, "Icon") + ".png")));
    QFile meta(root.filePath("share/metainfo/" + metainfo.front()));
    ASSERT_TRUE(meta.open(QIODevice::ReadOnly));
    EXPECT_TRUE(meta.readAll().contains("<launchable type=\"desktop-id\">pixmuter.desktop</launchable>"));
}

}  // namespace
