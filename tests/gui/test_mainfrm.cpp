// The main window under the offscreen platform: its start-up state, drops that reach it over
// the grid and convert real files, Clean history, Cancel, Keep On Top, FormResize, Home,
// About and the error box.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFontInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QProcessEnvironment>
#include <QElapsedTimer>
#include <QDeadlineTimer>
#include <csignal>
#include <cstdio>
#include <signal.h>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "about/AboutFrm.h"
#include "batch/AppInfo.h"
#include "batch/BatchModel.h"
#include "app/MainFrm.h"
#include "tests/robustness/SlowPicture.h"
#include "lang/LangHelper.h"
#include "../Required.h"

// Readable failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

QString cell(const TFrmMain& w, int row, int column, int role = Qt::DisplayRole) {
    return w.sg->model()->index(row, column).data(role).toString();
}

QStringList rowTexts(const TFrmMain& w, int row) {
    QStringList texts;
    for (int c = 0; c < 4; ++c) texts << cell(w, row, c);
    return texts;
}

QStringList totals(const TFrmMain& w) {
    return {w.lblTotalNum->text(), w.lblSuccessNum->text(), w.lblFailNum->text()};
}

// Drags `urls` over `target` offering `actions` and drops them there, as a file manager
// does; the action the window took, IgnoreAction when it refused the drag or the drop.
Qt::DropAction dragAndDrop(QWidget* target, const QList<QUrl>& urls, Qt::DropActions actions) {
    QMimeData mime;
    mime.setUrls(urls);
    const QPoint pos = target->rect().center();
    QDragEnterEvent enter(pos, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return Qt::IgnoreAction;
    QDragMoveEvent move(pos, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    if (!move.isAccepted()) return Qt::IgnoreAction;
    QDropEvent drop(QPointF(pos), actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction;
}

// True when the window took the drop as a copy, offered every action.
bool dropUrls(QWidget* target, const QList<QUrl>& urls) {
    return dragAndDrop(target, urls, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction) == Qt::CopyAction;
}

bool dropFiles(QWidget* target, const QStringList& paths) {
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    return dropUrls(target, urls);
}

// Lets the event loop deliver the workers' outcomes until the batch is over.
bool waitIdle(const TFrmMain& w) {
    QDeadlineTimer deadline(120'000);
    while (w.isBusy() && !deadline.hasExpired()) QTest::qWait(5);
    return !w.isBusy();
}

// A small picture written by ImageMagick, the format taken from the extension.
void makeImage(const QString& path) {
    const int rc = QProcess::execute(QStringLiteral("convert-im6.q16"),
                                     {QStringLiteral("-size"), QStringLiteral("13x7"),
                                      QStringLiteral("gradient:red-blue"), path});
    ASSERT_EQ(rc, 0) << "convert-im6.q16 failed for " << path.toStdString();
}

// The container ImageMagick finds in a file ("JPEG", "PNG", ...), empty when it cannot read it.
QString identify(const QString& path) {
    QProcess p;
    p.start(QStringLiteral("identify-im6.q16"), {QStringLiteral("-format"), QStringLiteral("%m\\n"), path});
    if (!p.waitForFinished(60'000) || p.exitCode() != 0) return {};
    return QString::fromLatin1(p.readAllStandardOutput()).section(u'\n', 0, 0);
}

int currentRow(const TFrmMain& w) { return w.sg->selectionModel()->currentIndex().row(); }

QList<int> selectedRows(const TFrmMain& w) {
    QList<int> rows;
    for (const QModelIndex& i : w.sg->selectionModel()->selectedRows()) rows << i.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

}  // namespace

TEST(MainWindow, StartsWithTheDesignedControlsAndState) {
    TFrmMain w;
    EXPECT_EQ(w.objectName(), "FrmMain");
    EXPECT_EQ(w.windowTitle(), "Pixmuter");
    // On top from the start, before any native window exists.
    EXPECT_TRUE(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(w.cbKeepOnTop->isChecked());
    EXPECT_TRUE(w.acceptDrops());

    // The translation visits components in the order they were made: the design's.
    const QStringList design = {"cbKeepOnTop", "MainMenu1",   "Language",     "Options",    "About",      "Home",
                                "gbDropBox",   "sg",          "btnClearn",    "lblConvertTo", "cbConvertTo",
                                "lblTotal",    "lblTotalNum", "lblSuccess",   "lblSuccessNum", "lblFail",
                                "lblFailNum"};
    QStringList made;
    for (QObject* o : w.findChildren<QObject*>())
        if (design.contains(o->objectName())) made << o->objectName();
    EXPECT_EQ(made, design);

    struct Text { const char* name; const char* text; };
    for (const Text& t : {Text{"lblConvertTo", "Convert to:"}, Text{"lblTotal", "Total:"},
                          Text{"lblSuccess", "Success:"}, Text{"lblFail", "fail:"}}) {
        auto* label = w.findChild<QLabel*>(t.name);
        ASSERT_TRUE(label) << t.name;
        EXPECT_EQ(label->text(), t.text);
    }
    EXPECT_EQ(w.findChild<QCheckBox*>("cbKeepOnTop")->text(), "Keep On Top");
    EXPECT_EQ(w.findChild<QPushButton*>("btnClearn")->text(), "Clean history");
    EXPECT_EQ(w.findChild<QGroupBox*>("gbDropBox")->title(), "Please drop image file(s) here!");
    EXPECT_EQ(w.findChild<QMenu*>("Language")->title(), "Language");
    auto* about = w.findChild<QAction*>("About");
    auto* home = w.findChild<QAction*>("Home");
    ASSERT_TRUE(about && home);
    EXPECT_EQ(about->text(), "About");
    EXPECT_EQ(home->text(), "Home");
    EXPECT_EQ(home->toolTip(), pix::kHomePageHint);
    EXPECT_EQ(home->statusTip(), pix::kHomePageHint);
    const QList<QAction*> bar = w.MainMenu1->actions();
    ASSERT_EQ(bar.size(), 4);
    EXPECT_EQ(bar[0], w.Language->menuAction());
    EXPECT_EQ(bar[1], w.Options->menuAction());
    EXPECT_EQ(bar[2], about);
    EXPECT_EQ(bar[3], home);

    // The format list: fixed items, no typing, the first chosen.
    auto* formats = w.findChild<QComboBox*>("cbConvertTo");
    ASSERT_TRUE(formats);
    EXPECT_FALSE(formats->isEditable());
    QStringList items;
    for (int i = 0; i < formats->count(); ++i) items << formats->itemText(i);
    EXPECT_EQ(items, QStringList({"Jpg", "Png", "Gif", "Bmp", "Tiff", "Wmp", "Ico", "Webp", "Avif", "Jxl"}));
    EXPECT_EQ(formats->currentText(), "Jpg");

    // The counts: "0", bold, coloured, and out of the translation's reach.
    for (QLabel* count : {w.lblTotalNum, w.lblSuccessNum, w.lblFailNum}) {
        EXPECT_EQ(count->text(), "0");
        EXPECT_TRUE(count->font().bold()) << count->objectName().toStdString();
        EXPECT_TRUE(count->property("pixmuterKeepText").toBool());
    }
    EXPECT_EQ(w.lblSuccessNum->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    EXPECT_EQ(w.lblFailNum->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_FALSE(w.lblTotal->property("pixmuterKeepText").toBool());

    const bool tahoma = QFile::exists("/usr/share/wine/fonts/tahoma.ttf");
    if (!tahoma) {
        if (pix::test::underCi()) ADD_FAILURE() << "missing under CI: the Tahoma font (fonts-wine)";
        else std::cout << "[ MISSING the Tahoma font (fonts-wine): the font checks were not run ]\n";
    }
    if (tahoma) {
        EXPECT_EQ(QFontInfo(w.font()).family(), "Tahoma");
        EXPECT_EQ(w.font().pointSize(), 8);
        EXPECT_TRUE(QFontInfo(w.lblTotalNum->font()).bold());
    }

    // The grid: the header row alone, as an ordinary, current row.
    auto* sg = w.findChild<QTableView*>("sg");
    ASSERT_EQ(sg, w.sg);
    EXPECT_EQ(sg->parentWidget(), w.gbDropBox);
    EXPECT_EQ(sg->model()->rowCount(), 1);
    EXPECT_EQ(sg->model()->columnCount(), 4);
    EXPECT_EQ(rowTexts(w, 0), QStringList({"No.", "Result", "Name", "Source Path & Save Path"}));
    // The last title is wider than its column at the window's size: its tip holds it whole.
    EXPECT_EQ(sg->model()->index(0, 3).data(Qt::ToolTipRole).toString(), "Source Path & Save Path");
    EXPECT_EQ(currentRow(w), 0);
    EXPECT_FALSE(sg->horizontalHeader()->isVisible() || sg->verticalHeader()->isVisibleTo(sg));
    EXPECT_EQ(sg->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(sg->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(sg->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_FALSE(sg->model()->flags(sg->model()->index(0, 2)).testFlag(Qt::ItemIsEditable));
    EXPECT_TRUE(sg->showGrid());
    EXPECT_FALSE(sg->horizontalHeader()->sectionsMovable());
    for (int c = 0; c < 4; ++c) EXPECT_EQ(sg->horizontalHeader()->sectionResizeMode(c), QHeaderView::Fixed);
    EXPECT_EQ(sg->columnWidth(0), 30);
    EXPECT_EQ(sg->columnWidth(1), 50);
    EXPECT_EQ(sg->columnWidth(2), 160);
    EXPECT_FALSE(w.pbProgress->isVisibleTo(&w));
    EXPECT_FALSE(w.btnCancel->isVisibleTo(&w));

    // Client area 311 x 244 below the menu bar at 96 dpi (offscreen reports 96).
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_EQ(w.logicalDpiY(), 96);
    EXPECT_EQ(w.width(), 311);
    EXPECT_EQ(w.height(), 244 + w.MainMenu1->height());
    EXPECT_EQ(sg->columnWidth(3), sg->width() - 270);
    EXPECT_TRUE(w.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
}

class MainWindowFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString folder() const { return m_dir.path() + u'/'; }

    QTemporaryDir m_dir;
};

TEST_F(MainWindowFiles, DropsOverTheGridAreNumberedOnAndConverted) {
    makeImage(path("a.png"));
    makeImage(path("b c.jpg"));
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("sub.dir"));

    TFrmMain w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    ASSERT_TRUE(dropFiles(w.sg->viewport(), {path("a.png"), path("b c.jpg")}));
    // Every row at once, before any conversion is done; the last one current.
    EXPECT_EQ(w.sg->model()->rowCount(), 3);
    EXPECT_EQ(rowTexts(w, 1), QStringList({"1", "", "a.png", folder()}));
    EXPECT_EQ(rowTexts(w, 2), QStringList({"2", "", "b c.jpg", folder()}));
    EXPECT_EQ(currentRow(w), 2);
    EXPECT_EQ(selectedRows(w), QList<int>({2}));
    EXPECT_FALSE(w.btnClearn->isEnabled());
    EXPECT_TRUE(w.pbProgress->isVisible());
    EXPECT_EQ(w.pbProgress->maximum(), 2);

    ASSERT_TRUE(waitIdle(w));
    EXPECT_EQ(cell(w, 1, 1), "success");
    EXPECT_EQ(cell(w, 2, 1), "success");
    EXPECT_EQ(totals(w), QStringList({"2", "2", "0"}));
    EXPECT_EQ(identify(path("a_Q.jpg")), "JPEG");
    EXPECT_EQ(identify(path("b c_Q.jpg")), "JPEG");
    EXPECT_TRUE(w.btnClearn->isEnabled());
    EXPECT_FALSE(w.pbProgress->isVisible());
    EXPECT_FALSE(w.btnCancel->isVisible());

    // The format is read at the drop; the numbering goes on; a folder fails with a reason.
    w.cbConvertTo->setCurrentText("Png");
    ASSERT_TRUE(dropFiles(w.sg->viewport(), {path("b c.jpg"), path("sub.dir")}));
    EXPECT_EQ(w.sg->model()->rowCount(), 5);
    EXPECT_EQ(currentRow(w), 4);
    ASSERT_TRUE(waitIdle(w));
    EXPECT_EQ(rowTexts(w, 3), QStringList({"3", "success", "b c.jpg", folder()}));
    EXPECT_EQ(rowTexts(w, 4), QStringList({"4", "fail", "sub.dir", folder()}));
    EXPECT_FALSE(cell(w, 4, 1, Qt::ToolTipRole).isEmpty());
    EXPECT_TRUE(cell(w, 3, 1, Qt::ToolTipRole).isEmpty());
    EXPECT_EQ(totals(w), QStringList({"4", "3", "1"}));
    EXPECT_EQ(identify(path("b c_Q.png")), "PNG");
    EXPECT_EQ(rowTexts(w, 0), QStringList({"No.", "Result", "Name", "Source Path & Save Path"}));
}

TEST_F(MainWindowFiles, ASuccessThatLeftMetadataOutSaysSoInItsTip) {
    // A colour profile whose stream is damaged: the picture converts without it.
    ASSERT_TRUE(QFile::copy(QStringLiteral(PIXMUTER_FIXTURES "/image-png/broken_iccp.png"), path("broken.png")));
    makeImage(path("plain.png"));
    TFrmMain w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.cbConvertTo->setCurrentText("Jpg");
    ASSERT_TRUE(dropFiles(w.sg->viewport(), {path("broken.png"), path("plain.png")}));
    ASSERT_TRUE(waitIdle(w));
    EXPECT_EQ(cell(w, 1, 1), "success");
    EXPECT_EQ(cell(w, 1, 1, Qt::ToolTipRole), "left out: colour profile (damaged)");
    EXPECT_EQ(cell(w, 2, 1), "success");
    EXPECT_TRUE(cell(w, 2, 1, Qt::ToolTipRole).isEmpty());
    EXPECT_EQ(identify(path("broken_Q.jpg")), "JPEG");
}

// A dropped folder is listed off the window's thread: the drop returns before any of its
// rows is known here, and they arrive through the event loop in drop order, numbered on.
TEST_F(MainWindowFiles, AFoldersRowsArriveAfterTheDropInDropOrder) {
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("pics/sub"));
    makeImage(path("pics/b.png"));
    makeImage(path("pics/sub/a.png"));
    makeImage(path("c.png"));
    QFile notes(path("pics/notes.txt"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly) && notes.write("not a picture\n") > 0);
    notes.close();

    TFrmMain w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.ConvertFolders->trigger();
    ASSERT_TRUE(w.options().convertFolders);
    ASSERT_TRUE(dropFiles(w.sg->viewport(), {path("pics"), path("c.png")}));
    // Nothing of the drop is known on this thread yet, but the batch is under way.
    EXPECT_EQ(w.sg->model()->rowCount(), 1);
    EXPECT_TRUE(w.isBusy());
    EXPECT_TRUE(w.btnCancel->isVisible());

    ASSERT_TRUE(waitIdle(w));
    ASSERT_EQ(w.sg->model()->rowCount(), 4);
    EXPECT_EQ(rowTexts(w, 1).mid(0, 3), QStringList({"1", "success", "b.png"}));
    EXPECT_EQ(rowTexts(w, 2).mid(0, 3), QStringList({"2", "success", "a.png"}));
    EXPECT_EQ(rowTexts(w, 3), QStringList({"3", "success", "c.png", folder()}));
    EXPECT_EQ(totals(w), QStringList({"3", "3", "0"}));
    EXPECT_EQ(currentRow(w), 3);
    EXPECT_EQ(identify(path("pics/sub/a_Q.jpg")), "JPEG");
}

// Cancel stops a folder's listing too: files it has not found yet get no row, and no
// row is left waiting.
TEST_F(MainWindowFiles, CancelStopsAFoldersListing) {
    constexpr int kFiles = 20000;
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("many"));
    makeImage(path("one.png"));
    for (int i = 0; i < kFiles; ++i) {
        const QString name = path(QStringLiteral("many/f%1.png").arg(i, 5, 10, QLatin1Char('0')));
        // Copies: hard links of one file are one file to a listing.
        std::error_code ec;
        ASSERT_TRUE(std::filesystem::copy_file(QFile::encodeName(path("one.png")).toStdString(),
                                               QFile::encodeName(name).toStdString(), ec)) << ec.message();
    }
    TFrmMain w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.ConvertFolders->trigger();
    ASSERT_TRUE(dropFiles(w.sg->viewport(), {path("many")}));
    ASSERT_TRUE(w.btnCancel->isVisible());
    QTest::mouseClick(w.btnCancel, Qt::LeftButton);
    ASSERT_TRUE(waitIdle(w));
    const int rows = w.sg->model()->rowCount() - 1;
    EXPECT_LT(rows, kFiles) << "the listing went on after Cancel";
    for (int r = 1; r <= rows; ++r) ASSERT_NE(cell(w, r, 1), "") << "row " << r << " still waits";
    EXPECT_FALSE(w.btnCancel->isVisible());
}

TEST_F(MainWindowFiles, OnlyLocalFilesAreTakenAndDropsReachTheWindowFromAnyControl) {
    makeImage(path("a.png"));
    TFrmMain w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    EXPECT_FALSE(dropUrls(w.sg->viewport(), {QUrl("https://example.org/a.png")}));
    EXPECT_EQ(w.sg->model()->rowCount(), 1);

    // Local files among others: only they are taken, over any control.
    ASSERT_TRUE(dropUrls(w.cbConvertTo, {QUrl("https://example.org/x.png"), QUrl::fromLocalFile(path("a.png"))}));
    ASSERT_TRUE(dropFiles(w.lblTotal, {path("a.png")}));
    ASSERT_TRUE(dropFiles(w.btnClearn, {path("a.png")}));
    ASSERT_TRUE(waitIdle(w));
    EXPECT_EQ(w.sg->model()->rowCount(), 4);
    EXPECT_EQ(rowTexts(w, 1), QStringList({"1", "success", "a.png", folder()}));
    EXPECT_EQ(cell(w, 3, 0), "3");
    EXPECT_EQ(totals(w), QStringList({"3", "3", "0"}));
}

TEST_F(MainWindowFiles, DropsAreTakenAsCopiesOrLinksNeverAsMoves) {
    // The sources stay where they are: a copy when the drag offers one, else a link; a
    // drag that offers only a move is refused, so no file manager deletes the source.
    makeImage(path("a.png"));
    const QList<QUrl> urls = {QUrl::fromLocalFile(path("a.png"))};
    TFrmMain w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    struct Case { const char* offer; Qt::DropActions actions; Qt::DropAction taken; };
    const Case cases[] = {
        {"move only", Qt::MoveAction, Qt::IgnoreAction},
        {"link only", Qt::LinkAction, Qt::LinkAction},
        {"move or link", Qt::MoveAction | Qt::LinkAction, Qt::LinkAction},
        {"copy or move", Qt::CopyAction | Qt::MoveAction, Qt::CopyAction},
        {"copy only", Qt::CopyAction, Qt::CopyAction},
    };
    int rows = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offer);
        EXPECT_EQ(dragAndDrop(w.sg->viewport(), urls, c.actions), c.taken);
        if (c.taken != Qt::IgnoreAction) ++rows;
        EXPECT_EQ(w.sg->model()->rowCount(), rows);
        ASSERT_TRUE(waitIdle(w));
    }
    EXPECT_EQ(totals(w), QStringList({"4", "4", "0"}));
    EXPECT_EQ(rowTexts(w, 1), QStringList({"1", "success", "a.png", folder()}));
    EXPECT_TRUE(QFile::exists(path("a.png")));
}

TEST_F(MainWindowFiles, CleanHistoryWaitsForTheBatchThenStartsAgainAtOne) {
    makeImage(path("a.png"));
    makeImage(path("b.png"));
    TFrmMain w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.cbConvertTo->setCurrentText("Bmp");

    ASSERT_TRUE(dropFiles(w.sg->viewport(), {path("a.png"), path("b.png"), path("missing.png")}));
    // Outcomes reach the rows only through the event loop, so the batch is pending here.
    ASSERT_TRUE(w.isBusy());
    QTest::mouseClick(w.btnClearn, Qt::LeftButton);
    w.btnClearnClick();
    EXPECT_EQ(w.sg->model()->rowCount(), 4);
    // A drop during the batch queues behind it, numbered on, with the format of its own drop.
    w.cbConvertTo->setCurrentText("Tiff");
    ASSERT_TRUE(dropFiles(w.sg->viewport(), {path("b.png")}));
    EXPECT_EQ(w.pbProgress->maximum(), 4);
    EXPECT_EQ(cell(w, 4, 0), "4");
    ASSERT_TRUE(waitIdle(w));
    EXPECT_EQ(totals(w), QStringList({"4", "3", "1"}));
    EXPECT_EQ(identify(path("b_Q.tiff")), "TIFF");
    EXPECT_TRUE(identify(path("b_Q.bmp")).startsWith("BMP"));
    w.cbConvertTo->setCurrentText("Bmp");

    w.sg->selectionModel()->select(QItemSelection(w.sg->model()->index(1, 0), w.sg->model()->index(2, 3)),
                                   QItemSelectionModel::ClearAndSelect);
    QTest::mouseClick(w.btnClearn, Qt::LeftButton);
    EXPECT_EQ(w.sg->model()->rowCount(), 1);
    EXPECT_EQ(rowTexts(w, 0), QStringList({"No.", "Result", "Name", "Source Path & Save Path"}));
    EXPECT_EQ(totals(w), QStringList({"0", "0", "0"}));
    EXPECT_EQ(currentRow(w), 0);
    EXPECT_EQ(selectedRows(w), QList<int>({0}));
    // Nothing else changes: the format, Keep On Top, the files written.
    EXPECT_EQ(w.cbConvertTo->currentText(), "Bmp");
    EXPECT_TRUE(w.cbKeepOnTop->isChecked());
    EXPECT_TRUE(identify(path("a_Q.bmp")).startsWith("BMP"));

    ASSERT_TRUE(dropFiles(w.sg->viewport(), {path("b.png")}));
    ASSERT_TRUE(waitIdle(w));
    EXPECT_EQ(rowTexts(w, 1), QStringList({"1", "success", "b.png", folder()}));
    EXPECT_EQ(totals(w), QStringList({"1", "1", "0"}));
}

TEST_F(MainWindowFiles, CancelEndsRunningAndQueuedFilesUnconvertedAndUncounted) {
    TFrmMain w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Each worker is held on a picture that takes many seconds; small files wait behind.
    const int workers = static_cast<int>(w.batch().workerCount());
    ASSERT_GT(workers, 0);
    ASSERT_TRUE(pix::test::writeSlowPng(path("big.png").toStdString()));
    makeImage(path("src.png"));
    QStringList files;
    for (int i = 0; i < workers; ++i) {
        const QString name = path(QStringLiteral("big%1.png").arg(i));
        ASSERT_TRUE(QFile::copy(path("big.png"), name));
        files << name;
    }
    constexpr int kQueued = 40;
    for (int i = 0; i < kQueued; ++i) {
        const QString name = path(QStringLiteral("f%1.png").arg(i));
        ASSERT_TRUE(QFile::copy(path("src.png"), name));
        files << name;
    }
    ASSERT_TRUE(dropFiles(w.sg->viewport(), files));
    ASSERT_TRUE(w.btnCancel->isVisible());
    // Every worker has taken its large file and got going on it: it has used CPU time.
    auto cpuTicks = [](int pid) {
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!f.open(QIODevice::ReadOnly)) return -1LL;
        const QString stat = QString::fromLatin1(f.readAll());
        return stat.mid(stat.lastIndexOf(u')') + 2).split(u' ').value(11).toLongLong();
    };
    std::vector<int> busy;
    auto allBusy = [&] {
        busy = w.batch().workerPids();
        return static_cast<int>(busy.size()) == workers &&
               std::all_of(busy.begin(), busy.end(), [&](int pid) { return cpuTicks(pid) > 10; });
    };
    QDeadlineTimer started(60'000);
    while (!allBusy() && !started.hasExpired()) QTest::qWait(20);
    ASSERT_TRUE(allBusy()) << "the large files never started converting";
    for (int r = 1; r <= workers; ++r) EXPECT_NE(cell(w, r, 1), "cancelled") << r;
    QElapsedTimer sinceCancel;
    sinceCancel.start();
    QTest::mouseClick(w.btnCancel, Qt::LeftButton);
    // At once: the queued rows read "cancelled".
    EXPECT_EQ(cell(w, workers + 1, 1), "cancelled");
    EXPECT_EQ(cell(w, workers + kQueued, 1), "cancelled");
    ASSERT_TRUE(waitIdle(w));  // a generous watchdog; the time goes to the log
    std::printf("[ window idle %lld ms after Cancel ]\n", static_cast<long long>(sinceCancel.elapsed()));

    // The held files were ended with their workers; none of the queued ones starts.
    for (int pid : busy) EXPECT_EQ(cpuTicks(pid), -1) << "worker " << pid << " still there";
    for (int r = 1; r <= workers + kQueued; ++r) EXPECT_EQ(cell(w, r, 1), "cancelled") << r;
    for (int i = 0; i < workers; ++i) EXPECT_FALSE(QFile::exists(path(QStringLiteral("big%1_Q.jpg").arg(i)))) << i;
    for (int i = 0; i < kQueued; ++i) EXPECT_FALSE(QFile::exists(path(QStringLiteral("f%1_Q.jpg").arg(i)))) << i;
    // Cancelled files count in no total; nothing is left beside the sources.
    EXPECT_EQ(totals(w), QStringList({"0", "0", "0"}));
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).size(), workers + kQueued + 2);
    EXPECT_FALSE(w.btnCancel->isVisible());
    EXPECT_TRUE(w.btnClearn->isEnabled());
}

// The program asked to end (as a closed window, a logout or `kill` does) while a worker
// converts a picture that takes many seconds: it is gone within two seconds, with its
// workers, and leaves nothing beside the source. Measured from outside.
TEST_F(MainWindowFiles, EndingTheProgramMidConversionLeavesNoProcessAndNoFile) {
    ASSERT_TRUE(pix::test::writeSlowPng(path("big.png").toStdString()));
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(PIXMUTER_APP), {path("big.png")});
    ASSERT_TRUE(app.waitForStarted(10'000));
    const auto pid = static_cast<long long>(app.processId());
    // Wait until one of its children (a worker) has used a second of CPU time.
    auto children = [pid] {
        QStringList pids;
        QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
        for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile f(tasks.filePath(t + "/children"));
            if (f.open(QIODevice::ReadOnly)) pids += QString::fromLatin1(f.readAll()).split(u' ', Qt::SkipEmptyParts);
        }
        return pids;
    };
    auto cpuTicks = [](const QString& child) {
        QFile f(QStringLiteral("/proc/%1/stat").arg(child));
        if (!f.open(QIODevice::ReadOnly)) return -1LL;
        const QString stat = QString::fromLatin1(f.readAll());
        return stat.mid(stat.lastIndexOf(u')') + 2).split(u' ').value(11).toLongLong();
    };
    QStringList workers;
    QDeadlineTimer busy(60'000);
    bool converting = false;
    while (!converting && !busy.hasExpired()) {
        workers = children();
        for (const QString& c : workers) converting = converting || cpuTicks(c) > 100;
        if (!converting) QTest::qWait(50);
    }
    ASSERT_TRUE(converting) << "no worker started converting";

    QElapsedTimer sinceClose;
    sinceClose.start();
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    ASSERT_TRUE(app.waitForFinished(30'000));  // a generous watchdog
    std::printf("[ program gone %lld ms after being asked to end ]\n", static_cast<long long>(sinceClose.elapsed()));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    for (const QString& c : workers) EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(c))) << c.toStdString();
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"big.png"}));
}

TEST_F(MainWindowFiles, KeepOnTopKeepsTheNativeWindowAndItsDrops) {
    makeImage(path("a.png"));
    TFrmMain w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QWindow* const window = w.windowHandle();
    const WId id = w.winId();
    const QRect geometry = w.geometry();

    for (bool on : {false, true, false}) {
        SCOPED_TRACE(on);
        QTest::mouseClick(w.cbKeepOnTop, Qt::LeftButton);
        ASSERT_EQ(w.cbKeepOnTop->isChecked(), on);
        EXPECT_EQ(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint), on);
        EXPECT_EQ(window->flags().testFlag(Qt::WindowStaysOnTopHint), on);
        EXPECT_EQ(w.windowHandle(), window);
        EXPECT_EQ(w.winId(), id);
        EXPECT_EQ(w.geometry(), geometry);
        EXPECT_TRUE(w.isVisible());
    }
    ASSERT_TRUE(dropFiles(w.sg->viewport(), {path("a.png")}));
    ASSERT_TRUE(waitIdle(w));
    EXPECT_EQ(rowTexts(w, 1), QStringList({"1", "success", "a.png", folder()}));
}

TEST(MainWindow, FormResizeGivesColumnThreeTheRestOfTheGrid) {
    TFrmMain w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const int before = w.sg->columnWidth(3);
    EXPECT_EQ(before, w.sg->width() - 270);
    EXPECT_GT(before, 0);

    w.resize(w.width() + 100, w.height() + 40);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.sg->columnWidth(3) == before + 100; }, 10'000));
    EXPECT_EQ(w.sg->columnWidth(3), before + 100);
    EXPECT_EQ(w.sg->columnWidth(0), 30);
    EXPECT_EQ(w.sg->columnWidth(1), 50);
    EXPECT_EQ(w.sg->columnWidth(2), 160);

    // A grid of 270 pixels or less leaves nothing for the column: it is not shown.
    w.sg->resize(270, w.sg->height());
    EXPECT_TRUE(w.sg->isColumnHidden(3));
    EXPECT_FALSE(w.sg->isColumnHidden(2));
    w.sg->resize(271, w.sg->height());
    EXPECT_FALSE(w.sg->isColumnHidden(3));
    EXPECT_EQ(w.sg->columnWidth(3), 1);
}

namespace {
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};
}  // namespace

TEST(MainWindow, HomeOpensTheHomePage) {
    TFrmMain w;
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    w.Home->trigger();
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0], QUrl(pix::kHomePage));
}

TEST(MainWindow, AboutShowsTheOneAboutWindowInFrontOfTheMainWindow) {
    TFrmMain w;
    ASSERT_EQ(w.findChildren<TFrmAbout*>().size(), 1);
    TFrmAbout* about = w.findChildren<TFrmAbout*>()[0];
    EXPECT_FALSE(about->isVisible());
    EXPECT_TRUE(about->isWindow());
    w.show();
    w.About->trigger();
    EXPECT_TRUE(about->isVisible());
    about->hide();
    w.About->trigger();
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(w.findChildren<TFrmAbout*>().size(), 1);
}

TEST(MainWindow, AnErrorFromAHandlerIsShownAndTheProgramGoesOn) {
    TFrmMain w;
    struct Seen { QString title, text; QMessageBox::Icon icon = QMessageBox::NoIcon; QMessageBox::StandardButtons buttons; };
    Seen seen;
    auto closeBox = [&seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        seen = {box->windowTitle(), box->text(), box->icon(), box->standardButtons()};
        box->button(QMessageBox::Ok)->click();
    };
    bool after = false;
    for (const auto& [thrown, shown] : {std::pair<const char*, const char*>{"disk on fire", "disk on fire."},
                                        {"Already ended.", "Already ended."}}) {
        seen = {};
        QTimer::singleShot(0, &w, closeBox);
        RunHandler(&w, [thrown = thrown] { throw std::runtime_error(thrown); });
        EXPECT_EQ(seen.title, "Pixmuter");
        EXPECT_EQ(seen.text, shown);
        EXPECT_EQ(seen.icon, QMessageBox::Critical);
        EXPECT_EQ(seen.buttons, QMessageBox::Ok);
    }
    RunHandler(&w, [&after] { after = true; });
    EXPECT_TRUE(after);
}

TEST(MainWindow, LanguageMenuHoldsOneEntryPerLanguageFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* name : {"Zed", "A&B", "-"}) {
        QFile file(dir.filePath(QString::fromUtf8(name) + ".ini"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("[Translations]\nlblTotal.Caption=") + name + ":\n");
    }
    SetLanguageFolderForTesting(dir.path());
    const QStringList languages = GetLanguageList();
    ASSERT_EQ(languages.size(), 3);
    TFrmMain w;
    SetLanguageFolderForTesting(QString());
    EXPECT_EQ(w.CurrentLanguage, "English");

    const QList<QAction*> entries = w.Language->actions();
    ASSERT_EQ(entries.size(), languages.size());
    for (int i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(languages[i].toStdString());
        QAction* entry = entries[i];
        EXPECT_EQ(entry->parent(), &w);
        EXPECT_TRUE(entry->objectName().isEmpty());
        EXPECT_FALSE(entry->isCheckable());
        if (languages[i] == "-") {
            EXPECT_TRUE(entry->isSeparator());
            continue;
        }
        EXPECT_FALSE(entry->isSeparator());
        // "&" shows itself instead of marking an access key.
        EXPECT_EQ(entry->iconText(), languages[i]);
    }

    SetLanguageFolderForTesting(dir.path());
    const int ab = static_cast<int>(languages.indexOf("A&B"));
    ASSERT_GE(ab, 0);
    entries[ab]->trigger();
    SetLanguageFolderForTesting(QString());
    EXPECT_EQ(w.CurrentLanguage, "A&B");
    EXPECT_EQ(w.lblTotal->text(), "A&B:");
}

TEST(MainWindow, CommandLineFilesBecomeFullLocalPaths) {
    const QStringList paths = PathsFromCommandLine(
        {"a.png", "/abs/b c.jpg", "sub/../c.gif", "file:///x/y%20z.png", "https://example.org/d.png", ""},
        "/work/here");
    EXPECT_EQ(paths, QStringList({"/work/here/a.png", "/abs/b c.jpg", "/work/here/c.gif", "/x/y z.png"}));
}

#include "test_mainfrm.moc"
