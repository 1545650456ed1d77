// The About window: its design, FormShow's texts, its place on the screen and the logo.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "about/AboutFrm.h"
#include "app/AppInfo.h"
#include "lang/LangHelper.h"
#include "../Required.h"

namespace {

// Records the addresses the desktop is asked to open, instead of starting a browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

class AboutWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        SetLanguageFolderForTesting(m_dir.path());
        m_savedFont = QApplication::font();
        // The program's own font, as the start-up sets it: Wine's free Tahoma, 8 pt.
        if (!QFontDatabase::hasFamily(QStringLiteral("Tahoma")))
            QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf"));
        if (!QFontDatabase::hasFamily(QStringLiteral("Tahoma")))
            QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/tahomabd.ttf"));
        if (QFontDatabase::hasFamily(QStringLiteral("Tahoma"))) {
            QFont tahoma(QStringLiteral("Tahoma"));
            tahoma.setPointSize(8);
            QApplication::setFont(tahoma);
        }
    }
    void TearDown() override {
        SetLanguageFolderForTesting(QString());
        QApplication::setFont(m_savedFont);
    }

    void writeLanguage(const QString& name, const QByteArray& body) {
        QFile file(m_dir.filePath(name + QStringLiteral(".ini")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(body);
    }

    // Shows a hidden window, as the About command does.
    static void reopen(TFrmAbout& about) {
        about.hide();
        about.show();
    }

    QTemporaryDir m_dir;
    QString m_language = QStringLiteral("English");
    QFont m_savedFont;

    std::unique_ptr<TFrmAbout> makeAbout(QWidget* owner = nullptr) {
        return std::make_unique<TFrmAbout>(owner, [this] { return m_language; });
    }
};

TEST_F(AboutWindow, DesignBeforeAnyLanguage) {
    QWidget owner;
    auto about = makeAbout(&owner);

    EXPECT_EQ(about->objectName(), "FrmAbout");
    EXPECT_EQ(about->windowTitle(), "Version Information");
    EXPECT_EQ(about->lblSoftName->text(), "Pixmuter");
    EXPECT_EQ(about->lblVersion->text(), "Version: 1.0");
    EXPECT_EQ(about->lblLastUpdated->text(), "Last Updated: 19/06/2013");
    EXPECT_TRUE(about->lblLicense->text().contains("GNU GPL, version 3 or later")) << about->lblLicense->text().toStdString();
    EXPECT_TRUE(about->lblLicense->text().contains("warranty"));
    for (const char* name : {"imgLogo", "lblSoftName", "lblLicense", "lblVersion", "lblLastUpdated"})
        EXPECT_NE(about->findChild<QLabel*>(name), nullptr) << name;

    // The terms of use sit under the date, in the same font, inside the window.
    EXPECT_GT(about->lblLicense->y(), about->lblLastUpdated->geometry().bottom());
    EXPECT_EQ(about->lblLicense->font(), about->lblLastUpdated->font());
    EXPECT_TRUE(about->lblSoftName->font().bold());
    EXPECT_EQ(about->lblSoftName->font().pointSizeF(), about->lblVersion->font().pointSizeF() + 1);
    EXPECT_EQ(about->lblSoftName->palette().color(QPalette::WindowText), about->palette().color(QPalette::Highlight));

    // A secondary window of the owner: in front of it, no task-bar button, never modal,
    // fixed in size, with a close button and no minimise or maximise button.
    EXPECT_TRUE(about->isWindow());
    EXPECT_EQ(about->parentWidget(), &owner);
    EXPECT_EQ(about->windowType(), Qt::Dialog);
    const Qt::WindowFlags flags = about->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(about->minimumSize(), about->maximumSize());
    EXPECT_FALSE(about->isModal());
    EXPECT_FALSE(about->windowIcon().isNull());

    const QPixmap logo = about->imgLogo->pixmap();
    EXPECT_EQ(logo.size(), QSize(360, 90));
    EXPECT_EQ(about->imgLogo->geometry(), QRect(0, 0, 360, 90));

    // The size follows the font.
    PIX_REQUIRE(QFontDatabase::hasFamily(QStringLiteral("Tahoma")), "the Tahoma font (fonts-wine)");
    EXPECT_EQ(about->size(), QSize(354, 238));  // the design's size, at 96 dpi
}

TEST_F(AboutWindow, ShowingAppliesTheLanguageInForce) {
    writeLanguage("Deutsch",
                  "[Translations]\nFrmAbout.Caption=Versionsinformationen\nlblVersion.Caption=Version: 1.0\n"
                  "lblLastUpdated.Caption=Zuletzt aktualisiert: 19.06.2013\nlblLicense.Caption=Freie Software.\n");
    auto about = makeAbout();
    m_language = "Deutsch";
    about->show();
    EXPECT_EQ(about->windowTitle(), "Versionsinformationen");
    EXPECT_EQ(about->lblLastUpdated->text(), "Zuletzt aktualisiert: 19.06.2013");
    EXPECT_EQ(about->lblLicense->text(), "Freie Software.");
    EXPECT_EQ(about->lblSoftName->text(), "Pixmuter");  // neither key: the text stays
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(AboutWindow, ProductNamePrecedence) {
    struct Case {
        const char* name;
        QByteArray file;  // empty: the language has no file at all
        QString expected;
    };
    const QByteArray before = "[Translations]\nlblSoftName.Caption=Earlier\n";
    const std::vector<Case> cases = {
        {"main caption wins", "[Translations]\nlblSoftName.Caption=Own\nFrmMain.Caption=Main\n", "Main"},
        {"main caption alone", "[Translations]\nFrmMain.Caption=Main\n", "Main"},
        {"empty main caption counts as missing", "[Translations]\nFrmMain.Caption=\nlblSoftName.Caption=Own\n", "Own"},
        {"own entry", "[Translations]\nlblSoftName.Caption=Own\n", "Own"},
        {"neither keeps the text shown", "[Translations]\nlblVersion.Caption=V\n", "Earlier"},
        {"empty main caption and no own entry", "[Translations]\nFrmMain.Caption=\n", "Earlier"},
        {"no file keeps the text shown", "", "Earlier"},
        {"empty own entry empties the label", "[Translations]\nlblSoftName.Caption=\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_dir.filePath("Case.ini"));
        writeLanguage("Before", before);
        if (!c.file.isEmpty()) writeLanguage("Case", c.file);
        auto about = makeAbout();
        m_language = "Before";
        about->show();
        ASSERT_EQ(about->lblSoftName->text(), "Earlier");
        m_language = "Case";
        reopen(*about);
        EXPECT_EQ(about->lblSoftName->text(), c.expected);
    }
}

TEST_F(AboutWindow, TextsStayWhileOpenAndFollowTheLanguageWhenNextShown) {
    writeLanguage("One", "[Translations]\nlblVersion.Caption=One\nFrmMain.Caption=First\n");
    writeLanguage("Two", "[Translations]\nlblVersion.Caption=Two\nlblLastUpdated.Caption=Two date\n");
    auto about = makeAbout();
    m_language = "One";
    about->show();
    EXPECT_EQ(about->lblVersion->text(), "One");
    EXPECT_EQ(about->lblSoftName->text(), "First");

    // "About" chosen again while open, after the language changed and its file was edited.
    m_language = "Two";
    writeLanguage("One", "[Translations]\nlblVersion.Caption=Edited\n");
    about->show();
    about->raise();
    EXPECT_EQ(about->lblVersion->text(), "One");
    EXPECT_EQ(about->lblLastUpdated->text(), "Last Updated: 19/06/2013");

    reopen(*about);
    EXPECT_EQ(about->lblVersion->text(), "Two");
    EXPECT_EQ(about->lblLastUpdated->text(), "Two date");
    EXPECT_EQ(about->lblSoftName->text(), "First");  // Two has neither key: the wording of One stays

    m_language = "One";
    reopen(*about);
    EXPECT_EQ(about->lblVersion->text(), "Edited");
    EXPECT_EQ(about->lblLastUpdated->text(), "Two date");
}

TEST_F(AboutWindow, CentredFirstThenBackWhereItWasLeft) {
    QWidget owner;
    auto about = makeAbout(&owner);
    about->show();
    const QRect work = about->screen()->availableGeometry();
    EXPECT_LE((about->frameGeometry().center() - work.center()).manhattanLength(), 2)
        << about->frameGeometry().center().x() << "," << about->frameGeometry().center().y() << " in " << work.x() << ","
        << work.y() << " " << work.width() << "x" << work.height() << " geometry " << about->geometry().x() << ","
        << about->geometry().y() << " pos " << about->pos().x() << "," << about->pos().y();

    about->move(37, 41);
    about->hide();
    about->show();
    EXPECT_EQ(about->pos(), QPoint(37, 41));

    about->close();  // the close button hides the window; it is not destroyed
    EXPECT_TRUE(about->isHidden());
    about->show();
    EXPECT_EQ(about->pos(), QPoint(37, 41));
}

TEST_F(AboutWindow, OnlyTheLogoOpensTheHomePage) {
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("https", &recorder, "open");
    QDesktopServices::setUrlHandler("http", &recorder, "open");
    auto about = makeAbout();
    about->show();

    for (QWidget* other : {static_cast<QWidget*>(about->lblSoftName), static_cast<QWidget*>(about->lblLicense),
                           static_cast<QWidget*>(about->lblVersion), static_cast<QWidget*>(about->lblLastUpdated)})
        QTest::mouseClick(other, Qt::LeftButton);
    QTest::mouseClick(about.get(), Qt::LeftButton, {}, QPoint(about->width() - 5, about->height() - 5));
    QTest::mouseClick(about->imgLogo, Qt::RightButton);
    EXPECT_TRUE(recorder.opened.isEmpty());

    QTest::mouseClick(about->imgLogo, Qt::LeftButton, {}, QPoint(40, 40));
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(recorder.opened.front(), QUrl(QString::fromLatin1(pix::kHomePage)));
}

TEST_F(AboutWindow, LongTextsAreNeverCutOff) {
    const QByteArray longWords = "Eine sehr lange Versionsangabe, die breiter ist als das ganze Fenster: 1.0";
    writeLanguage("Long", "[Translations]\nlblVersion.Caption=" + longWords +
                              "\nlblLicense.Caption=" + QByteArray("Lange Nutzungsbedingungen. ").repeated(12) +
                              "\nimgLogo.Caption=not a picture\n");
    auto about = makeAbout();
    m_language = "Long";
    about->show();

    EXPECT_FALSE(about->imgLogo->pixmap().isNull());  // the picture has no key
    EXPECT_EQ(about->lblVersion->text(), QString::fromUtf8(longWords));
    EXPECT_GT(about->width(), 354);
    EXPECT_GT(about->height(), 238);
    for (QLabel* label : {about->lblSoftName, about->lblVersion, about->lblLastUpdated, about->lblLicense}) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_TRUE(about->rect().contains(label->geometry()));
        EXPECT_GE(label->height(), label->heightForWidth(label->width()) > 0 ? label->heightForWidth(label->width())
                                                                           : label->sizeHint().height());
        if (!label->wordWrap()) {
            EXPECT_GE(label->width(), label->sizeHint().width());
        }
    }
    EXPECT_GT(about->lblLicense->y(), about->lblLastUpdated->geometry().bottom());

    // Back to short texts: back to the design's size.
    writeLanguage("Short", "[Translations]\nlblVersion.Caption=Version: 1.0\nlblLicense.Caption=Short.\n");
    m_language = "Short";
    reopen(*about);
    if (QFontDatabase::hasFamily(QStringLiteral("Tahoma"))) {
        EXPECT_EQ(about->size(), QSize(354, 238));
    }
}

TEST_F(AboutWindow, RendersLogoAndHighlightedName) {
    auto about = makeAbout();
    about->show();
    const QImage shot = about->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (qEnvironmentVariableIsSet("PIXMUTER_SNAPSHOTS"))
        shot.save(QDir(qEnvironmentVariable("PIXMUTER_SNAPSHOTS")).filePath("about.png"));

    const QImage logo = about->imgLogo->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
    for (const QPoint p : {QPoint(0, 0), QPoint(40, 40), QPoint(200, 30), QPoint(353, 89)})
        EXPECT_EQ(shot.pixel(p), logo.pixel(p)) << p.x() << "," << p.y();

    // The product name is drawn in the highlight colour; the version is not.
    const QColor highlight = about->palette().color(QPalette::Highlight);
    const auto countNear = [&](const QRect& area, const QColor& colour) {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                        std::abs(c.blue() - colour.blue()) < 40)
                    ++n;
            }
        return n;
    };
    EXPECT_GT(countNear(about->lblSoftName->geometry(), highlight), 10);
    EXPECT_EQ(countNear(about->lblVersion->geometry(), highlight), 0);
    EXPECT_GT(countNear(about->lblVersion->geometry(), about->palette().color(QPalette::WindowText)), 5);
}

}  // namespace

#include "test_about.moc"
