// Translating windows from language files: the class rules on a small form of every kind of
// control, the shipped language files, and the real main window when it is built.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSet>
#include <QTableView>
#include <QTemporaryDir>

#include "about/AboutFrm.h"
#include "lang/LangHelper.h"

#include "app/MainFrm.h"

namespace {

// Each test gets its own temporary folder, and the language lookup points there from SetUp until
// TearDown. Language files written by one test are never seen by another, and never by the real
// folder beside the executable.
class LanguageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // Reached only when the folder was made, because the ASSERT above ends SetUp early
        // otherwise. From here on every language name resolves to a file in m_dir.
        SetLanguageFolderForTesting(m_dir.path());
    }
    // An empty folder restores the default lookup. LanguageListComesFromTheFolder clears it itself
    // to check that default.
    void TearDown() override { SetLanguageFolderForTesting(QString()); }

    // Writes <name>.ini as raw bytes, replacing any earlier contents because of Truncate. A test
    // can therefore rewrite a file between calls, or store bytes that are not UTF-8. A failed open
    // ends only this helper; the calling test goes on with the failure recorded.
    void writeLanguage(const QString& name, const QByteArray& body) {
        QFile file(m_dir.filePath(name + QStringLiteral(".ini")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(body);
    }

    // Destroyed with the fixture after TearDown, taking every written file with it.
    QTemporaryDir m_dir;
};

// A form with one control of each kind the translation meets, made the way the windows
// make theirs.
struct SampleForm {
    // Owns every control below through Qt parenting. The raw pointers stay valid as long as the
    // SampleForm lives and are never deleted by hand.
    QWidget form;
    QLabel* lblName;
    QLabel* lblCount;
    QCheckBox* cbOption;
    QGroupBox* gbFrame;
    QPushButton* btnGo;
    // sg, cbList, imgPicture and rbChoice are kinds of control for which kFullSample has keys that
    // the tests expect to change nothing.
    QTableView* sg;
    QComboBox* cbList;
    QLabel* imgPicture;
    QRadioButton* rbChoice;
    QMenuBar* MainMenu1;
    QMenu* Language;
    QAction* About;
    QAction* Home;
    // otherWindow is a dialog child of the form, with a label of its own. It marks where one
    // window's translation must stop.
    QWidget* otherWindow;
    QLabel* otherLabel;
    // The unnamed actions of the Language menu, in the order they were added. They are the targets
    // of the shared ".Caption" key.
    QList<QAction*> entries;

    SampleForm() {
        form.setObjectName("FrmSample");
        form.setWindowTitle("Sample");
        MainMenu1 = new QMenuBar(&form);
        MainMenu1->setObjectName("MainMenu1");
        Language = new QMenu("Language", MainMenu1);
        Language->setObjectName("Language");
        MainMenu1->addMenu(Language);
        About = new QAction("About", &form);
        About->setObjectName("About");
        MainMenu1->addAction(About);
        Home = new QAction("Home", &form);
        Home->setObjectName("Home");
        // The hint is a mixed-case address, so a failure shows plainly whether it was replaced by
        // "no hint for menu items".
        Home->setToolTip("https://Example.org/");
        MainMenu1->addAction(Home);
        lblName = new QLabel("Name:", &form);
        lblName->setObjectName("lblName");
        lblCount = new QLabel("0", &form);
        lblCount->setObjectName("lblCount");
        // The pixmuterKeepText property is set here and nowhere else. The tests expect
        // lblCount.Caption to leave the "0" in place.
        lblCount->setProperty("pixmuterKeepText", true);
        cbOption = new QCheckBox("Option", &form);
        cbOption->setObjectName("cbOption");
        gbFrame = new QGroupBox("Frame", &form);
        gbFrame->setObjectName("gbFrame");
        // btnGo and sg hang under the group box, not the form. They are reached only by a search
        // that goes down through nested children.
        btnGo = new QPushButton("Go", gbFrame);
        btnGo->setObjectName("btnGo");
        sg = new QTableView(gbFrame);
        sg->setObjectName("sg");
        cbList = new QComboBox(&form);
        cbList->setObjectName("cbList");
        cbList->addItems({"Jpg", "Png"});
        imgPicture = new QLabel(&form);
        imgPicture->setObjectName("imgPicture");
        // A 4 x 4 red pixmap gives the picture label content that a caption would replace. The
        // test checks that the pixmap stays and the text stays empty.
        QPixmap pixmap(4, 4);
        pixmap.fill(Qt::red);
        imgPicture->setPixmap(pixmap);
        rbChoice = new QRadioButton("Choice", &form);
        rbChoice->setObjectName("rbChoice");
        // Another window owned by this one: a form of its own, never translated with it.
        otherWindow = new QWidget(&form, Qt::Dialog);
        otherWindow->setObjectName("FrmOther");
        otherWindow->setWindowTitle("Other");
        otherLabel = new QLabel("Other label", otherWindow);
        // Shares the object name lblName with the form's own label. A key applied to the form that
        // reached into the dialog would therefore show up as a changed "Other label".
        otherLabel->setObjectName("lblName");
        // Made at run time: unnamed, owned by the form.
        for (const char* name : {"English", "Deutsch"}) {
            // No object name is set, which is what ties these entries to the ".Caption" key.
            auto* entry = new QAction(name, &form);
            Language->addAction(entry);
            entries << entry;
        }
    }
};

// Keys the tests expect to take effect come first. The rest have values that say what must not
// happen, so a text that leaks through explains itself in the failure message.
const QByteArray kFullSample =
    "[Translations]\n"
    "FrmSample.Caption=Muster\n"
    "lblName.Caption=Name (de):\n"
    "lblCount.Caption=99\n"
    "cbOption.Caption=Wahl\n"
    "gbFrame.Caption=Rahmen\n"
    "btnGo.Caption=Los\n"
    "btnGo.Hint=Startet es\n"
    "Language.Caption=Sprache\n"
    "About.Caption=Info\n"
    "Home.Caption=Startseite\n"
    "Home.Hint=no hint for menu items\n"
    "MainMenu1.Caption=no menu bar text\n"
    "sg.Caption=no grid text\n"
    "cbList.Caption=no list text\n"
    "imgPicture.Caption=no picture text\n"
    "rbChoice.Caption=no radio text\n"
    "FrmOther.Caption=not this window\n";

TEST_F(LanguageFiles, EachKindOfControlIsTranslatedByItsRule) {
    writeLanguage("Deutsch", kFullSample);
    SampleForm s;
    // One call translates the whole form by walking it from the top widget.
    ApplyLanguage(&s.form, "Deutsch");

    EXPECT_EQ(s.form.windowTitle(), "Muster");
    EXPECT_EQ(s.lblName->text(), "Name (de):");
    EXPECT_EQ(s.cbOption->text(), "Wahl");
    EXPECT_EQ(s.gbFrame->title(), "Rahmen");
    EXPECT_EQ(s.btnGo->text(), "Los");
    EXPECT_EQ(s.btnGo->toolTip(), "Startet es");
    EXPECT_EQ(s.Language->title(), "Sprache");
    EXPECT_EQ(s.About->text(), "Info");
    EXPECT_EQ(s.Home->text(), "Startseite");

    // Keys of other classes, hints of anything but a button, and kept texts have no effect.
    EXPECT_EQ(s.lblCount->text(), "0");
    // Home.Hint is ignored because Home is an action; only btnGo, a button, takes its hint.
    EXPECT_EQ(s.Home->toolTip(), "https://Example.org/");
    EXPECT_EQ(s.cbList->currentText(), "Jpg");
    EXPECT_EQ(s.cbList->itemText(1), "Png");
    EXPECT_FALSE(s.imgPicture->pixmap().isNull());
    EXPECT_TRUE(s.imgPicture->text().isEmpty());
    EXPECT_EQ(s.rbChoice->text(), "Choice");
    EXPECT_EQ(s.otherWindow->windowTitle(), "Other");
    EXPECT_EQ(s.otherLabel->text(), "Other label");
    EXPECT_EQ(s.entries[0]->text(), "English");
    EXPECT_EQ(s.entries[1]->text(), "Deutsch");
}

TEST_F(LanguageFiles, MissingKeysKeepTheTextOfTheLanguageBefore) {
    writeLanguage("Deutsch", kFullSample);
    writeLanguage("Partial", "[Translations]\ncbOption.Caption=Partial option\nlblName.Caption=\n");
    // A folder named like a language file. The loop below expects applying "Test" to change
    // nothing, although GetLanguageList does list it.
    QDir(m_dir.path()).mkdir("Test.ini");
    SampleForm s;
    ApplyLanguage(&s.form, "Deutsch");
    // Partial holds only two keys. Everything else keeps the German text, so each apply overwrites
    // only the keys present in its file.
    ApplyLanguage(&s.form, "Partial");

    EXPECT_EQ(s.cbOption->text(), "Partial option");
    EXPECT_EQ(s.lblName->text(), "");  // present but empty
    EXPECT_EQ(s.gbFrame->title(), "Rahmen");
    EXPECT_EQ(s.btnGo->toolTip(), "Startet es");
    EXPECT_EQ(s.Language->title(), "Sprache");

    // A language without a file, and a folder named like one, change nothing.
    for (const char* language : {"Absent", "Test"}) {
        // Each name is applied in turn; after either one, all three texts must still be those from
        // Deutsch and Partial.
        ApplyLanguage(&s.form, language);
        EXPECT_EQ(s.form.windowTitle(), "Muster");
        EXPECT_EQ(s.cbOption->text(), "Partial option");
        EXPECT_EQ(s.About->text(), "Info");
    }
}

TEST_F(LanguageFiles, SharedCaptionKeyReachesEveryUnnamedEntryOnly) {
    // A key with nothing before the dot. It matches the unnamed actions and nothing that has a
    // name.
    writeLanguage("Same", "[Translations]\n.Caption=Same for all\n");
    SampleForm s;
    ApplyLanguage(&s.form, "Same");
    for (QAction* entry : s.entries) EXPECT_EQ(entry->text(), "Same for all");
    // The menu's own action is unnamed too, but the menu keeps its title.
    EXPECT_EQ(s.Language->title(), "Language");
    // The menu's own action has no name either, yet the test expects its text to stay "Language",
    // not "Same for all".
    EXPECT_EQ(s.Language->menuAction()->text(), "Language");
    EXPECT_EQ(s.form.windowTitle(), "Sample");
}

TEST_F(LanguageFiles, EntryShowingMoreThanItsCaptionHasTheCaptionTranslated) {
    writeLanguage("Deutsch", "[Translations]\nPlaced.Caption=Abgelegt\nPlain.Caption=Schlicht\n");
    writeLanguage("Partial", "[Translations]\nPlain.Caption=Teilweise\n");
    QWidget form;
    auto* placed = new QAction("Placed (here)", &form);
    placed->setObjectName("Placed");
    // pixmuterCaption holds the bare caption while the shown text carries more. Translation is
    // expected to write to the property and leave the text to its owner.
    placed->setProperty("pixmuterCaption", "Placed");
    auto* plain = new QAction("Plain", &form);
    plain->setObjectName("Plain");
    ApplyLanguage(&form, "Deutsch");
    // The owner makes the shown text from the caption; the translation leaves it be.
    EXPECT_EQ(placed->property("pixmuterCaption").toString(), "Abgelegt");
    EXPECT_EQ(placed->text(), "Placed (here)");
    EXPECT_EQ(plain->text(), "Schlicht");
    // The property is never created on an action that did not have it.
    EXPECT_FALSE(plain->property("pixmuterCaption").isValid());
    ApplyLanguage(&form, "Partial");
    // Partial has no Placed key, so the caption from Deutsch stays.
    EXPECT_EQ(placed->property("pixmuterCaption").toString(), "Abgelegt");
    EXPECT_EQ(plain->text(), "Teilweise");
}

// Neither ApplyLanguage nor GetTranslation may keep an earlier reading of a file. The file is
// rewritten between the two rounds, and the second round must see "Second".
TEST_F(LanguageFiles, EveryCallReadsTheFileAgain) {
    writeLanguage("Live", "[Translations]\nlblName.Caption=First\n");
    SampleForm s;
    ApplyLanguage(&s.form, "Live");
    EXPECT_EQ(s.lblName->text(), "First");
    EXPECT_EQ(GetTranslation("Live", "lblName.Caption"), "First");
    writeLanguage("Live", "[Translations]\nlblName.Caption=Second\n");
    ApplyLanguage(&s.form, "Live");
    EXPECT_EQ(s.lblName->text(), "Second");
    EXPECT_EQ(GetTranslation("Live", "lblName.Caption"), "Second");
}

TEST_F(LanguageFiles, GetTranslationGivesTheValueOrNothing) {
    // Keys in other sections must not be found. An empty value counts as present.
    writeLanguage("Deutsch", "[Translations]\nFrmMain.Caption=Pixmuter (de)\nEmpty=\n[Other]\nOnly.Here=x\n");
    // These bytes are not valid UTF-8. The test expects the same word as the UTF-8 literal below,
    // so such a file still yields its text.
    writeLanguage("Ansi", "[Translations]\nFrmMain.Caption=Gr\xF6\xDF" "e\n");
    EXPECT_EQ(GetTranslation("Deutsch", "FrmMain.Caption"), "Pixmuter (de)");
    // The lookup ignores the case of the key.
    EXPECT_EQ(GetTranslation("Deutsch", "frmmain.caption"), "Pixmuter (de)");
    EXPECT_EQ(GetTranslation("Deutsch", "Empty"), "");
    EXPECT_EQ(GetTranslation("Deutsch", "Only.Here"), "");
    // A missing key, a key outside [Translations] and a missing file all give an empty string. A
    // caller cannot tell them from an empty value.
    EXPECT_EQ(GetTranslation("Deutsch", "Missing"), "");
    EXPECT_EQ(GetTranslation("Absent", "FrmMain.Caption"), "");
    EXPECT_EQ(GetTranslation("Ansi", "FrmMain.Caption"), QString::fromUtf8("Größe"));
}

TEST_F(LanguageFiles, LanguageListComesFromTheFolder) {
    writeLanguage("English", "");
    writeLanguage("Pt.Br", "");
    writeLanguage("français", "");
    // notes.txt is not an .ini file and must not be listed.
    QFile(m_dir.filePath("notes.txt")).open(QIODevice::WriteOnly);
    QDir(m_dir.path()).mkdir("Test.ini");
    // The list is sorted without regard to case, and each name loses only its final ".ini", so
    // "Pt.Br" keeps its dot.
    EXPECT_EQ(GetLanguageList(), QStringList({"English", "français", "Pt.Br", "Test"}));

    SetLanguageFolderForTesting(QString());
    // With no folder set, the lookup falls back to the executable's folder, with a trailing slash
    // so file names can be appended.
    EXPECT_EQ(QDir(LanguageFolder()), QDir(QCoreApplication::applicationDirPath()));
    EXPECT_TRUE(LanguageFolder().endsWith('/'));
}

// ---- The shipped language files ----

QString shippedFolder() { return QStringLiteral(PIXMUTER_SOURCE_DIR "/resources/lang"); }

// A parser independent of the program's own reader. It keeps key=value lines inside [Translations]
// and skips lines starting with ';' or '='. Keys are kept with their case and split at the first
// '='.
QMap<QString, QString> readShipped(const QString& file) {
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
    QMap<QString, QString> entries;
    bool inSection = false;
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n')) {
        // Every header line resets the state, and only [Translations] turns it on, so a later
        // section ends the keys.
        if (line.startsWith('[')) inSection = line.trimmed() == "[Translations]";
        const int eq = line.indexOf('=');
        if (inSection && eq > 0 && !line.startsWith(';')) entries.insert(line.left(eq), line.mid(eq + 1));
    }
    return entries;
}

QStringList shippedLanguages() {
    QStringList names;
    // chopped(4) drops ".ini" to give the language name the menu shows.
    for (const QString& file : QDir(shippedFolder()).entryList({"*.ini"}, QDir::Files)) names << file.chopped(4);
    return names;
}

TEST(ShippedLanguages, EnglishAndAtLeastThreeTranslationsWithTheSameKeys) {
    const QStringList names = shippedLanguages();
    ASSERT_TRUE(names.contains("English"));
    EXPECT_GE(names.size(), 4);
    const auto english = readShipped(shippedFolder() + "/English.ini");
    for (const char* key : {"FrmMain.Caption", "lblConvertTo.Caption", "lblTotal.Caption", "lblSuccess.Caption",
                            "lblFail.Caption", "cbKeepOnTop.Caption", "gbDropBox.Caption", "btnClearn.Caption",
                            "btnClearn.Hint", "Language.Caption", "About.Caption", "Home.Caption", "FrmAbout.Caption",
                            "lblSoftName.Caption", "lblVersion.Caption", "lblLastUpdated.Caption",
                            "lblLicense.Caption"})
        EXPECT_TRUE(english.contains(key)) << key;

    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const auto entries = readShipped(shippedFolder() + "/" + name + ".ini");
        // The same keys everywhere, so that every language replaces every text.
        EXPECT_EQ(QStringList(entries.keys()), QStringList(english.keys()));
        // Counts are numbers the program keeps, and ".Caption" would rename every menu entry.
        for (const char* key : {"lblTotalNum.Caption", "lblSuccessNum.Caption", "lblFailNum.Caption", ".Caption"})
            EXPECT_FALSE(entries.contains(key)) << key;
        if (name != "English") {
            int same = 0;
            // Counts values identical to English. With 20 keys, fewer than 10 may match.
            for (auto it = entries.begin(); it != entries.end(); ++it) same += english.value(it.key()) == it.value();
            EXPECT_LT(same, entries.size() / 2) << "mostly untranslated";
        }
    }
}

TEST_F(LanguageFiles, ShippedEnglishRepeatsTheAboutWindowsTexts) {
    QFile::copy(shippedFolder() + "/English.ini", m_dir.filePath("English.ini"));
    writeLanguage("Other", "[Translations]\nFrmAbout.Caption=x\nlblSoftName.Caption=x\nlblVersion.Caption=x\n"
                           "lblLastUpdated.Caption=x\nlblLicense.Caption=x\n");
    // fresh is built under English from the start. about is first shown under "Other", then hidden
    // and shown again once English is current. The test expects the second show to bring every
    // text back to match fresh.
    TFrmAbout fresh(nullptr, [] { return QStringLiteral("English"); });
    QString language = "Other";
    TFrmAbout about(nullptr, [&] { return language; });
    about.show();
    language = "English";
    about.hide();
    about.show();
    EXPECT_EQ(about.windowTitle(), fresh.windowTitle());
    for (const char* name : {"lblSoftName", "lblVersion", "lblLastUpdated", "lblLicense"})
        EXPECT_EQ(about.findChild<QLabel*>(name)->text(), fresh.findChild<QLabel*>(name)->text()) << name;
}

// Every caption, hint and title the translation can reach, by object.
QMap<QString, QString> textsOf(QWidget* form) {
    QMap<QString, QString> texts;
    texts.insert(form->objectName(), form->windowTitle());
    for (QObject* o : form->findChildren<QObject*>()) {
        if (o->objectName().isEmpty()) continue;
        if (auto* l = qobject_cast<QLabel*>(o)) texts.insert(o->objectName(), l->text());
        if (auto* b = qobject_cast<QAbstractButton*>(o)) texts.insert(o->objectName(), b->text() + "|" + b->toolTip());
        if (auto* g = qobject_cast<QGroupBox*>(o)) texts.insert(o->objectName(), g->title());
        if (auto* m = qobject_cast<QMenu*>(o)) texts.insert(o->objectName(), m->title());
        // An entry that shows a choice beside its caption is compared by its caption.
        if (auto* a = qobject_cast<QAction*>(o)) {
            const QVariant caption = a->property("pixmuterCaption");
            texts.insert(o->objectName(), (caption.isValid() ? caption.toString() : a->text()) + "|" + a->toolTip());
        }
    }
    return texts;
}

const QSet<QString> kAboutNames = {"FrmAbout", "lblSoftName", "lblVersion", "lblLastUpdated", "lblLicense"};
// The Options menu's dialogs are forms of their own, made and translated when asked for
// (tests/gui/test_options.cpp checks their texts).
const QSet<QString> kDialogNames = {"FrmQuality",   "lblQuality",   "cbLossless",   "btnOk",           "FrmFitWithin",
                                    "lblFitWithin", "FrmSubfolder", "lblSubfolder", "lblSubfolderRule"};

// Menus show a literal "&" as "&&", so doubled ampersands are collapsed before comparing. Gives
// nullptr when no entry matches.
QAction* entryFor(TFrmMain& w, const QString& language) {
    for (QAction* a : w.Language->actions())
        if (a->text().replace("&&", "&") == language) return a;
    return nullptr;
}

TEST_F(LanguageFiles, MainWindowFollowsTheChosenLanguage) {
    // No file exists in the fixture's folder yet, so this window shows only the texts built into
    // it.
    TFrmMain bare;  // no language file yet: the built-in texts
    const QMap<QString, QString> builtIn = textsOf(&bare);
    EXPECT_EQ(bare.CurrentLanguage, "English");
    EXPECT_EQ(bare.windowTitle(), "Pixmuter");
    EXPECT_EQ(bare.lblTotal->text(), "Total:");

    // Copied after bare was made, so only windows made from here on see these languages.
    QFile::copy(shippedFolder() + "/English.ini", m_dir.filePath("English.ini"));
    QFile::copy(shippedFolder() + "/Deutsch.ini", m_dir.filePath("Deutsch.ini"));
    writeLanguage("Partial", "[Translations]\nlblTotal.Caption=Summe:\nHome.Caption=\n");
    writeLanguage("Counts", "[Translations]\nlblTotalNum.Caption=99\nlblSuccessNum.Caption=x\nlblFailNum.Caption=7\n"
                            "sg.Caption=grid\ncbConvertTo.Caption=list\nHome.Hint=hint\n");

    TFrmMain w;
    ASSERT_NE(entryFor(w, "Deutsch"), nullptr);
    // MyClick is what a click on a Language entry runs: it switches CurrentLanguage and applies
    // that file.
    w.MyClick(entryFor(w, "Deutsch"));
    EXPECT_EQ(w.CurrentLanguage, "Deutsch");
    EXPECT_EQ(w.lblTotal->text(), "Gesamt:");
    EXPECT_EQ(w.cbKeepOnTop->text(), "Immer im Vordergrund");
    EXPECT_EQ(w.Language->title(), "Sprache");
    // The German file may carry Home.Hint, but the Home item keeps its built-in tooltip.
    EXPECT_EQ(w.Home->toolTip(), builtIn.value("Home").section('|', 1));

    // A file lacking keys keeps the German texts; an empty value empties the caption.
    w.MyClick(entryFor(w, "Partial"));
    EXPECT_EQ(w.lblTotal->text(), "Summe:");
    EXPECT_EQ(w.Home->text(), "");
    EXPECT_EQ(w.lblSuccess->text(), "Erfolgreich:");

    // Count labels, the grid, the format list and the Home item's hint take nothing.
    w.MyClick(entryFor(w, "Counts"));
    EXPECT_EQ(w.lblTotalNum->text(), "0");
    EXPECT_EQ(w.lblSuccessNum->text(), "0");
    EXPECT_EQ(w.lblFailNum->text(), "0");
    EXPECT_EQ(w.cbConvertTo->currentText(), "Jpg");
    EXPECT_EQ(w.Home->toolTip(), builtIn.value("Home").section('|', 1));

    // English brings every built-in text back, the About window untouched by all of it.
    w.MyClick(entryFor(w, "English"));
    EXPECT_EQ(textsOf(&w), builtIn);

    // ".Caption" renames the entries, and choosing one afterwards uses its new caption.
    writeLanguage("Entries", "[Translations]\n.Caption=Deutsch\n");
    TFrmMain x;
    x.MyClick(entryFor(x, "Entries"));
    for (QAction* a : x.Language->actions()) EXPECT_EQ(a->text(), "Deutsch");
    EXPECT_EQ(x.Language->title(), "Language");
    // After the rename every entry reads "Deutsch". Choosing the first one loads Deutsch.ini, not
    // the file named by its old text.
    x.MyClick(x.Language->actions().first());
    EXPECT_EQ(x.CurrentLanguage, "Deutsch");
    EXPECT_EQ(x.lblTotal->text(), "Gesamt:");
}

TEST_F(LanguageFiles, ChoosingTheSameLanguageAgainReadsItsEditedFile) {
    writeLanguage("Live", "[Translations]\nlblTotal.Caption=One:\n");
    TFrmMain w;
    w.MyClick(entryFor(w, "Live"));
    EXPECT_EQ(w.lblTotal->text(), "One:");
    writeLanguage("Live", "[Translations]\nlblTotal.Caption=Two:\n");
    w.MyClick(entryFor(w, "Live"));
    EXPECT_EQ(w.lblTotal->text(), "Two:");
}

// For each shipped language, every key must show on its control, a translation must change at
// least 8 texts, and no visible label, button or group box may be narrower than its text needs.
TEST_F(LanguageFiles, ShippedLanguagesTranslateEveryCaptionWithoutCuttingIt) {
    for (const QString& name : shippedLanguages())
        QFile::copy(shippedFolder() + "/" + name + ".ini", m_dir.filePath(name + ".ini"));
    TFrmMain w;
    w.show();
    const QMap<QString, QString> english = textsOf(&w);
    for (const QString& name : shippedLanguages()) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_NE(entryFor(w, name), nullptr);
        w.MyClick(entryFor(w, name));
        QApplication::processEvents();
        const auto file = readShipped(m_dir.filePath(name + ".ini"));
        const auto shown = textsOf(&w);
        for (auto it = file.begin(); it != file.end(); ++it) {
            const QString control = it.key().section('.', 0, 0);
            const bool hint = it.key().endsWith(".Hint");
            if (kAboutNames.contains(control)) continue;  // the About window applies them itself
            if (kDialogNames.contains(control)) continue;
            ASSERT_TRUE(shown.contains(control)) << it.key().toStdString();
            const QString text = shown.value(control);
            // For a "text|tooltip" value, a .Caption key is compared with part 0 and a .Hint key
            // with part 1. For example, "Los|Startet es" gives "Startet es" for btnGo.Hint.
            const QString expected = text.contains('|') ? text.section('|', hint ? 1 : 0, hint ? 1 : 0) : text;
            EXPECT_EQ(expected, it.value()) << it.key().toStdString();
        }
        if (name != "English") {
            int changed = 0;
            for (auto it = english.begin(); it != english.end(); ++it) changed += shown.value(it.key()) != it.value();
            // Compared with the texts shown before any language was chosen, at least 8 entries of
            // textsOf must differ.
            EXPECT_GE(changed, 8);
        }
        for (QWidget* c : w.findChildren<QWidget*>()) {
            // Only visible widgets of the main window itself are measured; controls of other
            // windows are skipped.
            if (!c->isVisible() || c->window() != &w) continue;
            if (qobject_cast<QLabel*>(c) || qobject_cast<QAbstractButton*>(c)) {
                EXPECT_GE(c->width(), c->sizeHint().width()) << c->objectName().toStdString();
            }
            if (auto* g = qobject_cast<QGroupBox*>(c)) {
                // The 8 pixels leave room for the frame around the title.
                EXPECT_GE(g->width(), g->fontMetrics().horizontalAdvance(g->title()) + 8) << "group box title";
            }
        }
        // When the variable names a folder, each language's window is saved there as
        // main-<name>.png to be looked at.
        if (qEnvironmentVariableIsSet("PIXMUTER_SNAPSHOTS"))
            w.grab().save(QDir(qEnvironmentVariable("PIXMUTER_SNAPSHOTS")).filePath("main-" + name + ".png"));
    }
}

}  // namespace
