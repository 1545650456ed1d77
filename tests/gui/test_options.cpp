// The Options menu: its place and texts in every shipped language, the choices its entries
// and dialogs make, the dialogs' own texts, and drops converted with those choices; the
// grid's folder column showing where results go.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <sstream>

#include "app/MainFrm.h"
#include "app/OptionsDlg.h"
#include "lang/LangHelper.h"

namespace {

constexpr char16_t kEllipsis = u'\u2026';

// The options as one line, so that a difference shows which field differs.
std::string describe(const pix::BatchOptions& o) {
    // Enums are cast to int so that they print as numbers; each field is written as name=value,
    // separated by spaces, so that an EXPECT_EQ on two such strings shows both lines whole.
    std::ostringstream s;
    s << "place=" << static_cast<int>(o.place) << " subfolder=" << o.subfolderName << " folder=" << o.outputFolder
      << " folders=" << o.convertFolders << " quality=" << o.convert.quality << " lossless=" << o.convert.lossless
      << " fit=" << o.convert.fitWithin << " strip=" << o.convert.stripMetadata
      << " exists=" << static_cast<int>(o.convert.ifExists) << " create=" << o.convert.createFolder;
    return s.str();
}

// Answers the next modal dialog of type Dialog, as a user would, without a nested event
// loop of the test's own: once it is the active modal widget, `fill` gets it, then it is
// accepted or cancelled. Returns a flag that tells whether it came.
template <typename Dialog>
std::shared_ptr<bool> answerNextDialog(std::function<void(Dialog&)> fill, bool accept) {
    // The flag is shared with the timer's lambda, so it outlives this call and the caller can read
    // it after the trigger that opens the dialog has returned.
    auto seen = std::make_shared<bool>(false);
    // The timer has no parent; it deletes itself through deleteLater once it stops, whether or not
    // a dialog came.
    auto* timer = new QTimer;
    // Twenty seconds from now; the lambda holds a copy of the pointer, so every tick tests the
    // same moment.
    auto deadline = std::make_shared<QDeadlineTimer>(20'000);
    // The caller calls this before the trigger that opens the dialog. The trigger then blocks in
    // the dialog's modal loop, and the timer's ticks run inside that loop, every 10 ms.
    QObject::connect(timer, &QTimer::timeout, [timer, seen, deadline, fill, accept] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        // Keep polling while no matching dialog is active and time remains; qobject_cast gives
        // null for any other active modal widget, so a different dialog is waited past too.
        if (!dialog && !deadline->hasExpired()) return;
        timer->stop();
        timer->deleteLater();
        // The deadline passed without a dialog: the flag stays false, which the test's
        // ASSERT_TRUE(*seen) then reports.
        if (!dialog) return;
        *seen = true;
        // fill runs before accept or reject, so its checks see the dialog as it was offered, and
        // its changes are what an accept takes.
        fill(*dialog);
        // Through QDialog, where accept() is public; the dialog's own override still runs.
        QDialog* asked = dialog;
        if (accept) asked->accept();
        else asked->reject();
    });
    // Started before the caller's trigger; the first tick can come only once control reaches an
    // event loop.
    timer->start(10);
    return seen;
}

// PIXMUTER_SOURCE_DIR is a string literal, pasted onto the suffix at compile time.
QString shippedFolder() { return QStringLiteral(PIXMUTER_SOURCE_DIR "/resources/lang"); }

QStringList shippedLanguages() {
    QStringList names;
    // A language is named by its file name without the four characters of ".ini", so "Deutsch.ini"
    // gives "Deutsch".
    for (const QString& file : QDir(shippedFolder()).entryList({"*.ini"}, QDir::Files)) names << file.chopped(4);
    return names;
}

// Menu texts double "&" so that it shows as itself; undoing that before comparing lets a language
// name with "&" match. Returns null when no entry carries the name.
QAction* languageEntry(TFrmMain& w, const QString& language) {
    for (QAction* a : w.Language->actions())
        if (a->text().replace("&&", "&") == language) return a;
    return nullptr;
}

// A caption with the choice before its closing ellipsis, as the menu shows it.
QString withChoice(const QString& caption, const QString& choice) {
    // For example, "Quality…" with "55" gives "Quality (55)…", while a caption without an ellipsis
    // just gets " (55)" appended.
    if (caption.endsWith(kEllipsis)) return caption.chopped(1) + " (" + choice + ")" + QChar(kEllipsis);
    return caption + " (" + choice + ")";
}

class Options : public ::testing::Test {
protected:
    // Each test gets empty temporary folders, one for language files and one for images. With the
    // language folder pointed at the empty one, the window finds no language file unless a test
    // copies some in.
    void SetUp() override {
        ASSERT_TRUE(m_languages.isValid());
        ASSERT_TRUE(m_files.isValid());
        SetLanguageFolderForTesting(m_languages.path());
    }
    // Cleared after each test, before the fixture's temporary folders are removed along with it.
    void TearDown() override { SetLanguageFolderForTesting(QString()); }

    void copyShippedLanguages() {
        // Copied under the same names, so the language names that shippedLanguages gives match the
        // window's entries.
        for (const QString& name : shippedLanguages())
            ASSERT_TRUE(QFile::copy(shippedFolder() + "/" + name + ".ini", m_languages.filePath(name + ".ini")));
    }
    // Test images live inside m_files, so that, for example, path("a.png") is a file of this test
    // only.
    QString path(const QString& name) const { return m_files.filePath(name); }

    QTemporaryDir m_languages;
    QTemporaryDir m_files;
};

TEST_F(Options, MenuSitsBetweenLanguageAndAboutWithEveryChoiceAtItsDefault) {
    TFrmMain w;  // no language file: the built-in English texts
    // The bar holds four actions; only the first three are compared by identity here.
    const QList<QAction*> bar = w.MainMenu1->actions();
    ASSERT_EQ(bar.size(), 4);
    EXPECT_EQ(bar[0], w.Language->menuAction());
    EXPECT_EQ(bar[1], w.Options->menuAction());
    EXPECT_EQ(bar[2], w.About);
    EXPECT_EQ(w.Options->title(), "Options");

    // The entries, in order: submenus by title, entries by text, separators as "-".
    auto entries = [](QMenu* menu) {
        QStringList texts;
        // A separator has no text, so "-" stands in for it in the list.
        for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QString("-") : a->text());
        return texts;
    };
    const QString e(kEllipsis);
    // Quality shows its current value, 90, from the start; no other entry or submenu shows a
    // choice at its default.
    EXPECT_EQ(entries(w.Options), QStringList({"Output folder", "If the result exists", "Quality (90)" + e, "Resize",
                                               "-", "Remove metadata", "Convert folders' contents"}));
    // Indexes 0, 1 and 3 are submenus; index 2 is the Quality entry itself, which is checked
    // through the texts above.
    EXPECT_EQ(w.Options->actions()[0], w.OutputFolder->menuAction());
    EXPECT_EQ(w.Options->actions()[1], w.IfExists->menuAction());
    EXPECT_EQ(w.Options->actions()[3], w.Resize->menuAction());
    EXPECT_EQ(entries(w.OutputFolder), QStringList({"Beside each file", "In a subfolder" + e, "In one folder" + e}));
    EXPECT_EQ(entries(w.IfExists), QStringList({"Replace", "Skip", "Keep both"}));
    EXPECT_EQ(entries(w.Resize), QStringList({"Keep size", "Fit within" + e}));

    // The defaults are checked, one choice per submenu; the switches are off.
    auto checked = [](QMenu* menu) {
        QStringList names;
        for (QAction* a : menu->actions())
            if (a->isChecked()) names << a->objectName();
        return names;
    };
    EXPECT_EQ(checked(w.OutputFolder), QStringList({"BesideEachFile"}));
    EXPECT_EQ(checked(w.IfExists), QStringList({"ExistsReplace"}));
    EXPECT_EQ(checked(w.Resize), QStringList({"KeepSize"}));
    EXPECT_TRUE(w.RemoveMetadata->isCheckable());
    EXPECT_TRUE(w.ConvertFolders->isCheckable());
    // No action directly in Options is checked, because both switches start off.
    EXPECT_EQ(checked(w.Options), QStringList());
    EXPECT_FALSE(w.Quality->isCheckable());
    // Comparing with a default-built BatchOptions ties the window's starting state to the struct's
    // own defaults.
    EXPECT_EQ(describe(w.options()), describe(pix::BatchOptions{}));
}

TEST_F(Options, EntriesWithoutDialogsSetTheirChoiceAndTheMarksFollow) {
    TFrmMain w;
    // Each case names one entry by pointer-to-member, so that one table holds entries of different
    // members, together with the change that triggering it makes to the expected options.
    struct Case {
        QAction* TFrmMain::*entry;
        std::function<void(pix::BatchOptions&)> expect;
    };
    pix::BatchOptions expected;
    // expected accumulates: each case adds only its own change on top of the earlier ones, so that
    // every step also checks that the other choices stayed. The second RemoveMetadata and
    // ConvertFolders cases turn those switches off again, because triggering a checked switch
    // unchecks it.
    const Case cases[] = {
        {&TFrmMain::ExistsSkip, [](pix::BatchOptions& o) { o.convert.ifExists = pix::IfExists::Skip; }},
        {&TFrmMain::ExistsKeepBoth, [](pix::BatchOptions& o) { o.convert.ifExists = pix::IfExists::KeepBoth; }},
        {&TFrmMain::RemoveMetadata, [](pix::BatchOptions& o) { o.convert.stripMetadata = true; }},
        {&TFrmMain::ConvertFolders, [](pix::BatchOptions& o) { o.convertFolders = true; }},
        {&TFrmMain::ExistsReplace, [](pix::BatchOptions& o) { o.convert.ifExists = pix::IfExists::Replace; }},
        {&TFrmMain::RemoveMetadata, [](pix::BatchOptions& o) { o.convert.stripMetadata = false; }},
        {&TFrmMain::ConvertFolders, [](pix::BatchOptions& o) { o.convertFolders = false; }},
        {&TFrmMain::KeepSize, [](pix::BatchOptions& o) { o.convert.fitWithin = 0; }},
        {&TFrmMain::BesideEachFile, [](pix::BatchOptions& o) { o.place = pix::OutputPlace::BesideSource; }},
    };
    for (const Case& c : cases) {
        QAction* entry = w.*c.entry;
        SCOPED_TRACE(entry->objectName().toStdString());
        // trigger() toggles a checkable action and emits triggered, as a click would.
        entry->trigger();
        c.expect(expected);
        EXPECT_EQ(describe(w.options()), describe(expected));
    }
    // After the loop, ExistsReplace was the last of its group to be triggered; KeepBoth now shows
    // that the marks within the submenu exclude each other.
    w.ExistsKeepBoth->trigger();
    EXPECT_TRUE(w.ExistsKeepBoth->isChecked());
    EXPECT_FALSE(w.ExistsReplace->isChecked());
    EXPECT_FALSE(w.ExistsSkip->isChecked());
    w.RemoveMetadata->trigger();
    EXPECT_TRUE(w.RemoveMetadata->isChecked());

    // Nothing outlives the window: the next one starts from the defaults.
    TFrmMain next;
    // Made while w still exists, so this checks that the choices are held per window and not only
    // reset when a window is destroyed.
    EXPECT_EQ(describe(next.options()), describe(pix::BatchOptions{}));
}

TEST_F(Options, QualityDialogSetsQualityAndLosslessAndItsCancelKeepsThem) {
    TFrmMain w;
    // The starting values differ from what the dialog should offer, so the checks below prove that
    // fill ran and read the dialog.
    int offered = 0;
    bool offeredLossless = true;
    auto seen = answerNextDialog<TFrmQuality>(
        [&](TFrmQuality& d) {
            offered = d.seQuality->value();
            offeredLossless = d.cbLossless->isChecked();
            EXPECT_EQ(d.tbQuality->value(), offered);
            EXPECT_EQ(d.seQuality->minimum(), 1);
            EXPECT_EQ(d.seQuality->maximum(), 100);
            // Each control is moved in turn, and the other must follow it both ways.
            d.tbQuality->setValue(30);  // the slider and the number are one value
            EXPECT_EQ(d.seQuality->value(), 30);
            d.seQuality->setValue(55);
            EXPECT_EQ(d.tbQuality->value(), 55);
            d.cbLossless->setChecked(true);
        },
        true);
    w.Quality->trigger();
    ASSERT_TRUE(*seen);
    // Checked after trigger returns, by which time fill has run inside the modal loop.
    EXPECT_EQ(offered, 90);
    EXPECT_FALSE(offeredLossless);
    EXPECT_EQ(w.options().convert.quality, 55);
    EXPECT_TRUE(w.options().convert.lossless);
    // The caption shows the accepted quality, as "Quality (55)…".
    EXPECT_EQ(w.Quality->text(), withChoice("Quality" + QString(kEllipsis), "55"));

    seen = answerNextDialog<TFrmQuality>(
        [&](TFrmQuality& d) {
            // Read through the dialog's accessors rather than its widgets, which shows they return
            // what the dialog was opened with.
            offered = d.quality();
            offeredLossless = d.lossless();
            d.seQuality->setValue(7);
            d.cbLossless->setChecked(false);
        },
        false);
    // A cancel: the dialog offered 55 with lossless on, and the 7 and the cleared lossless set in
    // fill are dropped.
    w.Quality->trigger();
    ASSERT_TRUE(*seen);
    EXPECT_EQ(offered, 55);
    EXPECT_TRUE(offeredLossless);
    EXPECT_EQ(w.options().convert.quality, 55);
    EXPECT_TRUE(w.options().convert.lossless);
}

TEST_F(Options, FitWithinAsksThePixelsAndACancelKeepsTheSizeChosenBefore) {
    TFrmMain w;
    int offered = 0;
    auto seen = answerNextDialog<TFrmFitWithin>(
        [&](TFrmFitWithin& d) {
            // The first offer is kDefaultFitWithin, even though the option itself is 0 (Keep
            // size).
            offered = d.seFitWithin->value();
            d.seFitWithin->setValue(800);
        },
        true);
    w.FitWithin->trigger();
    ASSERT_TRUE(*seen);
    EXPECT_EQ(offered, static_cast<int>(kDefaultFitWithin));
    EXPECT_EQ(w.options().convert.fitWithin, 800u);
    // Accepting checks FitWithin and clears KeepSize within the Resize group.
    EXPECT_TRUE(w.FitWithin->isChecked());
    EXPECT_FALSE(w.KeepSize->isChecked());
    EXPECT_EQ(w.FitWithin->text(), withChoice("Fit within" + QString(kEllipsis), "800 px"));

    // Back to Keep size; Fit within offers the last size, and its cancel keeps Keep size
    // checked even though the click had checked Fit within.
    w.KeepSize->trigger();
    EXPECT_EQ(w.options().convert.fitWithin, 0u);
    // Keep size takes the size out of FitWithin's caption.
    EXPECT_EQ(w.FitWithin->text(), "Fit within" + QString(kEllipsis));
    seen = answerNextDialog<TFrmFitWithin>([&](TFrmFitWithin& d) { offered = d.seFitWithin->value(); }, false);
    w.FitWithin->trigger();
    ASSERT_TRUE(*seen);
    // It offers the last accepted size, not the default, although the option is 0 at this point.
    EXPECT_EQ(offered, 800);
    EXPECT_EQ(w.options().convert.fitWithin, 0u);
    EXPECT_TRUE(w.KeepSize->isChecked());
    EXPECT_FALSE(w.FitWithin->isChecked());
}

TEST(OptionsDialogs, SubfolderNameMustBeOneFolderLevel) {
    struct Case {
        QString name;
        bool valid;
    };
    // Names may contain spaces, dots other than "." and ".." alone, and non-ASCII letters;
    // separators of either kind, an empty name, and more than 255 bytes in UTF-8 are refused. For
    // example, 255 'x' is exactly 255 bytes.
    const Case cases[] = {
        {"converted", true},        {"out put", true},         {".hidden", true},          {"..x", true},
        {QString(255, 'x'), true},  {QString::fromUtf8("Größe"), true},
        {"", false},                {".", false},              {"..", false},              {"a/b", false},
        {"/", false},               {"a\\b", false},           {QString(256, 'x'), false},
        // 128 two-byte letters: 256 bytes on disk although 128 characters.
        {QString(128, QChar(0xE9)), false},
    };
    // One dialog serves every case; only the edit's text changes between cases.
    TFrmSubfolder d(nullptr, "English", "converted");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(IsValidSubfolderName(c.name), c.valid);
        d.edSubfolder->setText(c.name);
        // The field stops at 255 characters; what it holds is what OK would take.
        EXPECT_EQ(d.btnOk->isEnabled(), IsValidSubfolderName(d.edSubfolder->text()));
    }
    d.edSubfolder->setText("a/b");
    EXPECT_FALSE(d.btnOk->isEnabled());
    // Return would press the default button; the result stays Rejected, as for a dialog that was
    // never accepted.
    QTest::keyClick(d.edSubfolder, Qt::Key_Return);  // Enter does not get past a disabled OK
    EXPECT_EQ(d.result(), QDialog::Rejected);
    // While the name is invalid, the rule's text colour differs from the dialog's, and it returns
    // to the dialog's once the name is valid.
    EXPECT_NE(d.lblSubfolderRule->palette().color(QPalette::WindowText), d.palette().color(QPalette::WindowText));
    d.edSubfolder->setText("ok");
    EXPECT_TRUE(d.btnOk->isEnabled());
    EXPECT_EQ(d.lblSubfolderRule->palette().color(QPalette::WindowText), d.palette().color(QPalette::WindowText));
}

TEST_F(Options, SubfolderAsksANameAndItsCancelKeepsThePlaceBefore) {
    TFrmMain w;
    QString offered;
    // The first cancel: "converted" is offered, and cancelling leaves every option at its default,
    // with the mark back on BesideEachFile.
    auto seen = answerNextDialog<TFrmSubfolder>([&](TFrmSubfolder& d) { offered = d.name(); }, false);
    w.InSubfolder->trigger();
    ASSERT_TRUE(*seen);
    EXPECT_EQ(offered, "converted");
    EXPECT_EQ(describe(w.options()), describe(pix::BatchOptions{}));
    EXPECT_TRUE(w.BesideEachFile->isChecked());
    EXPECT_FALSE(w.InSubfolder->isChecked());
    EXPECT_EQ(w.InSubfolder->text(), "In a subfolder" + QString(kEllipsis));

    // The ampersand tests how the caption escapes the name.
    seen = answerNextDialog<TFrmSubfolder>([&](TFrmSubfolder& d) { d.edSubfolder->setText("small & done"); }, true);
    w.InSubfolder->trigger();
    ASSERT_TRUE(*seen);
    EXPECT_EQ(w.options().place, pix::OutputPlace::Subfolder);
    EXPECT_EQ(w.options().subfolderName, "small & done");
    EXPECT_TRUE(w.InSubfolder->isChecked());
    EXPECT_FALSE(w.BesideEachFile->isChecked());
    // "&" shows as itself, not as an access key.
    EXPECT_EQ(w.InSubfolder->text(), withChoice("In a subfolder" + QString(kEllipsis), "small && done"));

    // Switching away takes the name out of the caption; the name itself is kept for the next
    // offer.
    w.BesideEachFile->trigger();
    EXPECT_EQ(w.options().place, pix::OutputPlace::BesideSource);
    EXPECT_EQ(w.InSubfolder->text(), "In a subfolder" + QString(kEllipsis));
    // The name given before is offered again.
    seen = answerNextDialog<TFrmSubfolder>([&](TFrmSubfolder& d) { offered = d.name(); }, false);
    w.InSubfolder->trigger();
    ASSERT_TRUE(*seen);
    EXPECT_EQ(offered, "small & done");
}

TEST_F(Options, OneFolderComesFromTheFolderDialogAndItsCancelKeepsThePlaceBefore) {
    TFrmMain w;
    // Canonical, so that the comparison with the dialog's path holds even if the temporary path
    // runs through a symlink.
    ASSERT_TRUE(QDir(m_files.path()).mkdir("out"));
    const QString out = QDir(path("out")).canonicalPath();

    // It navigates, then cancels: moving to a folder alone must not choose it.
    auto seen = answerNextDialog<QFileDialog>([&](QFileDialog& d) { d.setDirectory(out); }, false);
    w.InOneFolder->trigger();
    ASSERT_TRUE(*seen);
    EXPECT_EQ(w.options().place, pix::OutputPlace::BesideSource);
    EXPECT_TRUE(w.BesideEachFile->isChecked());

    QString started;
    seen = answerNextDialog<QFileDialog>(
        [&](QFileDialog& d) {
            started = d.directory().absolutePath();
            EXPECT_EQ(d.fileMode(), QFileDialog::Directory);
            d.setDirectory(out);
        },
        true);
    w.InOneFolder->trigger();
    ASSERT_TRUE(*seen);
    // The first time, the dialog starts in the home folder.
    EXPECT_EQ(started, QDir::homePath());
    EXPECT_EQ(w.options().place, pix::OutputPlace::OneFolder);
    // outputFolder holds the path in the local file name encoding, as QFile::encodeName gives it.
    EXPECT_EQ(w.options().outputFolder, QFile::encodeName(out).toStdString());
    EXPECT_TRUE(w.InOneFolder->isChecked());
    // Only that a choice was added is checked, not its text; the full path is in the tooltip.
    EXPECT_TRUE(w.InOneFolder->text().contains(" (")) << w.InOneFolder->text().toStdString();
    EXPECT_EQ(w.InOneFolder->toolTip(), out);

    // The next time the dialog starts in the folder chosen; a cancel then keeps it.
    seen = answerNextDialog<QFileDialog>([&](QFileDialog& d) { started = d.directory().absolutePath(); }, false);
    w.InOneFolder->trigger();
    ASSERT_TRUE(*seen);
    EXPECT_EQ(started, out);
    EXPECT_EQ(w.options().outputFolder, QFile::encodeName(out).toStdString());
    EXPECT_TRUE(w.InOneFolder->isChecked());
}

// Every text of the menu and the dialogs in every shipped language, from its file, and
// nothing cut off. With PIXMUTER_SNAPSHOTS set to a folder, pictures of the open menu and
// of each dialog go there (run under xvfb-run with QT_QPA_PLATFORM=xcb to see real fonts).
TEST_F(Options, ShippedLanguagesGiveEveryTextOfTheMenuAndTheDialogs) {
    // The shipped files go into the temporary language folder, so the window offers them in its
    // Language menu.
    copyShippedLanguages();
    TFrmMain w;
    // Shown and exposed, so that the geometry and font metrics used by the width checks below are
    // real.
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QString snapshots = qEnvironmentVariable("PIXMUTER_SNAPSHOTS");

    for (const QString& language : shippedLanguages()) {
        SCOPED_TRACE(language.toStdString());
        ASSERT_NE(languageEntry(w, language), nullptr);
        // Clicking the entry switches the window to that language.
        w.MyClick(languageEntry(w, language));
        auto text = [&](const char* name) {
            // The expected text comes from the language file itself, under the key
            // "<objectName>.Caption".
            return GetTranslation(language, QString::fromLatin1(name) + ".Caption");
        };
        for (const char* name : {"Options", "OutputFolder", "IfExists", "Resize"}) {
            ASSERT_FALSE(text(name).isEmpty()) << name;
            EXPECT_EQ(w.findChild<QMenu*>(name)->title(), text(name)) << name;
        }
        for (const char* name : {"BesideEachFile", "InSubfolder", "InOneFolder", "ExistsReplace", "ExistsSkip",
                                 "ExistsKeepBoth", "KeepSize", "FitWithin", "RemoveMetadata", "ConvertFolders"}) {
            ASSERT_FALSE(text(name).isEmpty()) << name;
            EXPECT_EQ(w.findChild<QAction*>(name)->text(), text(name)) << name;
        }
        ASSERT_TRUE(text("Quality").endsWith(kEllipsis));
        // Quality shows the default 90 in every language.
        EXPECT_EQ(w.Quality->text(), withChoice(text("Quality"), "90"));

        // Menus size themselves to their entries: what matters is that each entry fits
        // in the width the menu takes.
        for (QMenu* menu : {w.Options, w.OutputFolder, w.IfExists, w.Resize}) {
            // Lets the menu take its size from the texts of the language now in force.
            menu->adjustSize();
            for (QAction* a : menu->actions()) {
                if (a->isSeparator()) continue;
                // The text, without its access-key marks, must fit within the width of the entry's
                // rectangle.
                EXPECT_LE(menu->fontMetrics().horizontalAdvance(QString(a->text()).remove('&')),
                          menu->actionGeometry(a).width())
                    << a->text().toStdString();
            }
        }
        if (!snapshots.isEmpty()) {
            // Opened below the Options title in the bar, then grabbed after a short wait so it has
            // been painted.
            w.Options->popup(w.mapToGlobal(w.MainMenu1->actionGeometry(w.Options->menuAction()).bottomLeft()));
            QTest::qWait(50);
            w.Options->grab().save(QDir(snapshots).filePath("options-" + language + ".png"));
            for (QMenu* sub : {w.OutputFolder, w.IfExists, w.Resize}) {
                // Each submenu opens at the top right of its entry, where hovering would place it.
                sub->popup(w.Options->mapToGlobal(w.Options->actionGeometry(sub->menuAction()).topRight()));
                QTest::qWait(50);
                sub->grab().save(QDir(snapshots).filePath("options-" + language + "-" + sub->objectName() + ".png"));
                sub->hide();
            }
            w.Options->hide();
        }

        // The dialogs, as the window makes them in the language in force.
        TFrmQuality quality(&w, w.CurrentLanguage, 90, false);
        TFrmFitWithin fit(&w, w.CurrentLanguage, 0);
        TFrmSubfolder subfolder(&w, w.CurrentLanguage, "converted");
        const QList<QDialog*> dialogs = {&quality, &fit, &subfolder};
        for (QDialog* d : dialogs) {
            SCOPED_TRACE(d->objectName().toStdString());
            // A dialog's title key is its object name, as a menu's is.
            EXPECT_EQ(d->windowTitle(), text(d->objectName().toLatin1().constData()));
            d->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
            int captions = 0;
            // Every label and button counts as a caption: its text must equal its key's
            // translation, and its width must be at least its size hint, so nothing is cut. Other
            // widgets are skipped.
            for (QWidget* c : d->findChildren<QWidget*>()) {
                QString shown;
                if (auto* l = qobject_cast<QLabel*>(c)) shown = l->text();
                else if (auto* b = qobject_cast<QAbstractButton*>(c)) shown = b->text();
                else continue;
                ++captions;
                EXPECT_EQ(shown, text(c->objectName().toLatin1().constData())) << c->objectName().toStdString();
                EXPECT_GE(c->width(), c->sizeHint().width()) << c->objectName().toStdString();
            }
            // At least three captions, so the loop cannot pass by finding none.
            EXPECT_GE(captions, 3);
            // The title is not cut in the title bar either (the frame adds its buttons).
            EXPECT_GE(d->width(), d->fontMetrics().horizontalAdvance(d->windowTitle()));
            if (!snapshots.isEmpty())
                d->grab().save(QDir(snapshots).filePath(d->objectName() + "-" + language + ".png"));
            d->hide();
        }
    }
}

// The entries that show a choice keep it through a change of language; a file without
// their key keeps the caption of the language before, never showing the choice twice.
TEST_F(Options, ChoicesStayShownWhenTheLanguageChanges) {
    copyShippedLanguages();
    // A language file with only the Options caption, to see what keys that are missing from a file
    // do.
    QFile partial(m_languages.filePath("Partial.ini"));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    partial.write("[Translations]\nOptions.Caption=Choices\n");
    partial.close();

    TFrmMain w;
    // The choices are made before any change of language: a subfolder "klein" and a size of 640
    // px.
    auto seen = answerNextDialog<TFrmSubfolder>([](TFrmSubfolder& d) { d.edSubfolder->setText("klein"); }, true);
    w.InSubfolder->trigger();
    ASSERT_TRUE(*seen);
    seen = answerNextDialog<TFrmFitWithin>([](TFrmFitWithin& d) { d.seFitWithin->setValue(640); }, true);
    w.FitWithin->trigger();
    ASSERT_TRUE(*seen);

    // The order matters: Partial follows Deutsch, so its missing keys must leave the German
    // captions in place.
    for (const QString& language : {QString("Deutsch"), QString("Partial"), QString("English")}) {
        SCOPED_TRACE(language.toStdString());
        w.MyClick(languageEntry(w, language));
        // For Partial, every caption but Options comes from the language before it.
        const QString from = language == "Partial" ? "Deutsch" : language;
        EXPECT_EQ(w.InSubfolder->text(), withChoice(GetTranslation(from, "InSubfolder.Caption"), "klein"));
        EXPECT_EQ(w.FitWithin->text(), withChoice(GetTranslation(from, "FitWithin.Caption"), "640 px"));
        EXPECT_EQ(w.Quality->text(), withChoice(GetTranslation(from, "Quality.Caption"), "90"));
        // InOneFolder was never chosen, so its caption carries no choice.
        EXPECT_EQ(w.InOneFolder->text(), GetTranslation(from, "InOneFolder.Caption"));
        const QString snapshots = qEnvironmentVariable("PIXMUTER_SNAPSHOTS");
        if (!snapshots.isEmpty()) {
            for (QMenu* menu : {w.Options, w.OutputFolder, w.Resize}) {
                // Opened at the screen's corner; the position does not matter for the grab.
                menu->popup(QPoint(0, 0));
                QTest::qWait(50);
                menu->grab().save(QDir(snapshots).filePath("chosen-" + language + "-" + menu->objectName() + ".png"));
                menu->hide();
            }
        }
    }
    // After English, the title is the English one again, although Partial had set "Choices".
    EXPECT_EQ(w.Options->title(), "Options");
    // The changes of language leave the choices themselves as they were.
    EXPECT_EQ(w.options().subfolderName, "klein");
    EXPECT_EQ(w.options().convert.fitWithin, 640u);
}

// ---- Drops made with the options ----

void makeImage(const QString& path, const QString& size = "13x7") {
    // Makes a small gradient image with ImageMagick 6's convert; execute blocks until the program
    // ends and returns its exit code.
    const int rc = QProcess::execute("convert-im6.q16", {"-size", size, "gradient:red-blue", path});
    ASSERT_EQ(rc, 0) << "convert-im6.q16 failed for " << path.toStdString();
}

bool dropFiles(TFrmMain& w, const QStringList& paths) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    mime.setUrls(urls);
    // The drop lands in the centre of the grid's viewport.
    const QPointF pos = QPointF(w.sg->viewport()->rect().center());
    QDropEvent drop(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // The enter is sent before the drop, in the order a real drag delivers them.
    QDragEnterEvent enter(pos.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.sg->viewport(), &enter);
    QApplication::sendEvent(w.sg->viewport(), &drop);
    // True when the grid accepted the drop.
    return drop.isAccepted();
}

bool waitIdle(const TFrmMain& w) {
    // Waits up to two minutes, polling every 5 ms; qWait processes events meanwhile, so the
    // batch's signals reach the window. Returns false if the window is still busy at the end.
    QDeadlineTimer deadline(120'000);
    while (w.isBusy() && !deadline.hasExpired()) QTest::qWait(5);
    return !w.isBusy();
}

// As std::string, so that a failure prints the paths as text.
std::string cell(const TFrmMain& w, int row, int column, int role = Qt::DisplayRole) {
    // The tests read the first file's row at 1, since the model has one row more than there are
    // files; column 1 holds the result, 2 the source, and 3 the folder.
    return w.sg->model()->index(row, column).data(role).toString().toStdString();
}

TEST_F(Options, DefaultDropShowsTheSourcesFolderAndTheResultPathInItsTip) {
    makeImage(path("a.png"));
    TFrmMain w;
    // The spy records each dataChanged range, so the last one can be checked below.
    QSignalSpy changes(w.sg->model(), &QAbstractItemModel::dataChanged);
    ASSERT_TRUE(dropFiles(w, {path("a.png")}));
    ASSERT_TRUE(waitIdle(w));
    EXPECT_EQ(cell(w, 1, 1), "success");
    // The finished row is redrawn up to its folder, which a result's final name may change.
    ASSERT_FALSE(changes.isEmpty());
    // at(1) is the bottom-right index of the last change, which reaches column 3, the folder.
    EXPECT_EQ(changes.last().at(1).toModelIndex().column(), 3);
    // The folder is shown with a trailing slash, and its tip names the result file, whose default
    // name adds "_Q" and ends in ".jpg".
    EXPECT_EQ(cell(w, 1, 3), (m_files.path() + "/").toStdString());
    EXPECT_EQ(cell(w, 1, 3, Qt::ToolTipRole), path("a_Q.jpg").toStdString());
    EXPECT_EQ(cell(w, 1, 2, Qt::ToolTipRole), path("a.png").toStdString());
    EXPECT_TRUE(QFile::exists(path("a_Q.jpg")));
}

// Needs the batch model to apply the options of a drop (the subfolder is made when needed).
TEST_F(Options, DropIntoASubfolderWritesThereAndTheGridShowsIt) {
    makeImage(path("a.png"));
    TFrmMain w;
    auto seen = answerNextDialog<TFrmSubfolder>([](TFrmSubfolder& d) { d.edSubfolder->setText("small"); }, true);
    w.InSubfolder->trigger();
    ASSERT_TRUE(*seen);
    ASSERT_TRUE(dropFiles(w, {path("a.png")}));
    // The folder the result goes to, shown from the drop on.
    EXPECT_EQ(cell(w, 1, 3), (m_files.path() + "/small/").toStdString());
    ASSERT_TRUE(waitIdle(w));
    EXPECT_EQ(cell(w, 1, 1), "success") << cell(w, 1, 1, Qt::ToolTipRole);
    EXPECT_TRUE(QFile::exists(path("small/a_Q.jpg")));
    EXPECT_FALSE(QFile::exists(path("a_Q.jpg")));
    EXPECT_EQ(cell(w, 1, 3), (m_files.path() + "/small/").toStdString());
    EXPECT_EQ(cell(w, 1, 3, Qt::ToolTipRole), path("small/a_Q.jpg").toStdString());

    // Options hold for later drops only: rows already made keep theirs.
    w.BesideEachFile->trigger();
    // The row made before the switch keeps the subfolder.
    EXPECT_EQ(cell(w, 1, 3), (m_files.path() + "/small/").toStdString());
}

// What ImageMagick reads of a file: `format` as in "identify -format", empty on failure.
// Texts as std::string here, so that a failure prints them as text.
std::string identify(const QString& path, const QString& format) {
    QProcess p;
    // "[0]" reads only the first image, so a file with several frames prints once.
    p.start("identify-im6.q16", {"-format", format, path + "[0]"});
    // Empty on a timeout, a crash or an error exit, so a missing file compares as "".
    if (!p.waitForFinished(60'000) || p.exitCode() != 0) return {};
    return p.readAllStandardOutput().toStdString();
}

std::string contents(const QString& path) {
    QFile f(path);
    // Empty when the file cannot be opened.
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

// One drop per case, with the choices the menu made, checked on disk with ImageMagick.
// Needs the batch model and the engine to apply the options.
TEST_F(Options, DropsFollowTheMenusChoices) {
    // A JPEG fixture that carries EXIF.
    const QString photo = QStringLiteral(PIXMUTER_SOURCE_DIR "/tests/fixtures/exif-orientation-examples/Landscape_1.jpg");
    ASSERT_TRUE(QFile::exists(photo));
    // Without EXIF in the source, the empty EXIF of "remove metadata" would prove nothing.
    ASSERT_FALSE(identify(photo, "%[EXIF:*]").empty());  // the source carries EXIF

    struct Case {
        const char* name;
        std::function<void(const QDir&)> sources;  // made in the case's folder
        QStringList dropped;                        // relative to it
        std::function<void(TFrmMain&, const QDir&)> choose;
        QStringList results;  // the rows' result texts
        std::function<void(TFrmMain&, const QDir&)> check;
    };
    const auto copyPhoto = [photo](const QDir& d) { ASSERT_TRUE(QFile::copy(photo, d.filePath("a.jpg"))); };
    const auto makePng = [](const QDir& d) { makeImage(d.filePath("a.png")); };
    const auto oldResult = [](const QDir& d) {
        makeImage(d.filePath("a.png"));
        QFile old(d.filePath("a_Q.jpg"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("an earlier result");
    };
    const Case cases[] = {
        {"one folder", makePng, {"a.png"},
         [](TFrmMain& w, const QDir& d) {
             ASSERT_TRUE(d.mkdir("out"));
             auto seen = answerNextDialog<QFileDialog>([&](QFileDialog& f) { f.setDirectory(d.filePath("out")); }, true);
             w.InOneFolder->trigger();
             ASSERT_TRUE(*seen);
         },
         {"success"},
         [](TFrmMain& w, const QDir& d) {
             // The result is in out, and none is written beside the source.
             EXPECT_EQ(identify(d.filePath("out/a_Q.jpg"), "%m"), "JPEG");
             EXPECT_FALSE(d.exists("a_Q.jpg"));
             EXPECT_EQ(cell(w, 1, 3), (d.filePath("out") + "/").toStdString());
         }},
        {"skip", oldResult, {"a.png"}, [](TFrmMain& w, const QDir&) { w.ExistsSkip->trigger(); }, {"skipped"},
         [](TFrmMain& w, const QDir& d) {
             EXPECT_EQ(contents(d.filePath("a_Q.jpg")), "an earlier result");
             // A skip counts in the total but neither as a success nor as a failure.
             EXPECT_EQ(w.lblTotalNum->text().toStdString(), "1");
             EXPECT_EQ(w.lblSuccessNum->text().toStdString(), "0");
             EXPECT_EQ(w.lblFailNum->text().toStdString(), "0");
         }},
        {"keep both", oldResult, {"a.png"}, [](TFrmMain& w, const QDir&) { w.ExistsKeepBoth->trigger(); }, {"success"},
         [](TFrmMain& w, const QDir& d) {
             EXPECT_EQ(contents(d.filePath("a_Q.jpg")), "an earlier result");
             // Keep both writes the new result beside the old one with " (2)" added to its name.
             EXPECT_EQ(identify(d.filePath("a_Q (2).jpg"), "%m"), "JPEG");
             EXPECT_EQ(cell(w, 1, 3, Qt::ToolTipRole), d.filePath("a_Q (2).jpg").toStdString());
         }},
        // From a PNG: a JPEG source may become its result unchanged, without being encoded.
        {"quality", makePng, {"a.png"},
         [](TFrmMain& w, const QDir&) {
             auto seen = answerNextDialog<TFrmQuality>([](TFrmQuality& q) { q.seQuality->setValue(35); }, true);
             w.Quality->trigger();
             ASSERT_TRUE(*seen);
         },
         {"success"}, [](TFrmMain&, const QDir& d) { EXPECT_EQ(identify(d.filePath("a_Q.jpg"), "%Q"), "35"); }},
        {"fit within", copyPhoto, {"a.jpg"},
         [](TFrmMain& w, const QDir&) {
             auto seen = answerNextDialog<TFrmFitWithin>([](TFrmFitWithin& f) { f.seFitWithin->setValue(60); }, true);
             w.FitWithin->trigger();
             ASSERT_TRUE(*seen);
         },
         {"success"}, [](TFrmMain&, const QDir& d) { EXPECT_EQ(identify(d.filePath("a_Q.jpg"), "%w %h"), "60 40"); }},
        {"remove metadata", copyPhoto, {"a.jpg"}, [](TFrmMain& w, const QDir&) { w.RemoveMetadata->trigger(); },
         {"success"},
         [](TFrmMain&, const QDir& d) {
             EXPECT_EQ(identify(d.filePath("a_Q.jpg"), "%m"), "JPEG");
             EXPECT_EQ(identify(d.filePath("a_Q.jpg"), "%[EXIF:*]"), "");
         }},
        {"folders' contents",
         [](const QDir& d) {
             ASSERT_TRUE(d.mkpath("pics/sub"));
             makeImage(d.filePath("pics/a.png"));
             makeImage(d.filePath("pics/sub/b.png"));
         },
         {"pics"}, [](TFrmMain& w, const QDir&) { w.ConvertFolders->trigger(); }, {"success", "success"},
         [](TFrmMain& w, const QDir& d) {
             EXPECT_EQ(identify(d.filePath("pics/a_Q.jpg"), "%m"), "JPEG");
             EXPECT_EQ(identify(d.filePath("pics/sub/b_Q.jpg"), "%m"), "JPEG");
             // Row 2 is the file in the subfolder, and its folder column shows that subfolder.
             EXPECT_EQ(cell(w, 2, 3), (d.filePath("pics/sub") + "/").toStdString());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, named after it, and its own window, so no choices or rows
        // carry over between cases.
        ASSERT_TRUE(QDir(m_files.path()).mkdir(c.name));
        const QDir d(m_files.filePath(c.name));
        c.sources(d);
        TFrmMain w;
        c.choose(w, d);
        QStringList dropped;
        for (const QString& name : c.dropped) dropped << d.filePath(name);
        ASSERT_TRUE(dropFiles(w, dropped));
        ASSERT_TRUE(waitIdle(w));
        // One row per expected result, plus the extra first row.
        ASSERT_EQ(w.sg->model()->rowCount(), c.results.size() + 1);
        for (int r = 0; r < c.results.size(); ++r)
            EXPECT_EQ(cell(w, r + 1, 1), c.results[r].toStdString()) << cell(w, r + 1, 1, Qt::ToolTipRole);
        c.check(w, d);
    }
}

}  // namespace
