// A drop of many files on the real main window, offscreen.
//
//   window-bench SOURCE COUNT FOLDER FORMAT [folder]
//
// Makes COUNT hard links to SOURCE (copies, for a folder) in FOLDER and drops them on the window as one drop event
// of file URLs (with "folder": drops FOLDER itself, folders' contents converted). Measures
//   drop_turn_ms      the drop event's own handling on the window's thread: one turn of
//                     the event loop;
//   turn_max_ms       from the drop until every row is known (a folder: its listing done),
//                     the longest turn of the event loop, the drop's included: the longest
//                     time the window did not answer;
//   rows_known_s      from the drop until every row is known;
//   listing_turn_max_ms (folder) the longest turn until then, Cancel's not included;
// in folder mode then Cancel (cancel_turn_ms: its click) and nothing more; otherwise
//   drop_to_shown_ms  from the drop event until the window, grid rows included, has been
//                     painted (a grab of the whole window) with every new row counted;
//   drop_to_shown_cpu_ms the same span in CPU time of the window's thread: what the drop
//                     costs that thread, less swayed by other programs on a shared machine;
//   enter_to_shown_ms from the drag entering the window to the same paint, the enter and
//                     move events included (each reads the 10,000 URLs too); until
//                     2026-12-14 this span was the one given as drop_to_shown_ms;
//   gap_max_ms        while the files convert, the longest time between two ticks of a 1 ms
//                     timer on the window's thread: how long the event loop was blocked.
// Prints one JSON object.
#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHeaderView>
#include <QMimeData>
#include <QPushButton>
#include <QAction>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "batch/BatchModel.h"
#include "app/MainFrm.h"

namespace fs = std::filesystem;

namespace {

double threadCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: window-bench SOURCE COUNT FOLDER FORMAT [folder]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string source = argv[1];
    const int count = std::stoi(argv[2]);
    const fs::path folder = argv[3];
    const QString format = QString::fromLocal8Bit(argv[4]);
    const bool folderMode = argc > 5 && std::string(argv[5]) == "folder";

    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string ext = fs::path(source).extension().string();
    QList<QUrl> urls;
    urls.reserve(count);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%06d", i);
        const fs::path p = folder / (name + ext);
        // A folder's listing takes a file once however many links it has: copies there.
        if (folderMode) fs::copy_file(source, p);
        else fs::create_hard_link(source, p);
        urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
    }

    if (folderMode) {
        urls.clear();
        urls << QUrl::fromLocalFile(QString::fromStdString(folder.string()));
    }

    TFrmMain w;
    w.show();
    w.cbConvertTo->setCurrentIndex(w.cbConvertTo->findText(format, Qt::MatchFixedString));
    if (folderMode) w.ConvertFolders->trigger();
    QApplication::processEvents();
    w.grab();

    // The event loop's pulse: a 1 ms tick; the longest gap between ticks is the longest block.
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = -1, gapMax = 0, ticks = 0;
    bool watching = false;
    QTimer pulse;
    pulse.setTimerType(Qt::PreciseTimer);
    pulse.setInterval(1);
    QObject::connect(&pulse, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (watching && lastTick >= 0) gapMax = std::max(gapMax, now - lastTick);
        lastTick = now;
        ++ticks;
    });

    QMimeData mime;
    mime.setUrls(urls);
    const QPoint at = w.sg->mapTo(&w, w.sg->rect().center());

    // As a file manager's drag delivers it: enter, move, drop.
    const qint64 tEnter = clock.nsecsElapsed();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &move);
    pulse.start();
    lastTick = clock.nsecsElapsed();
    watching = true;
    const qint64 tDrop = clock.nsecsElapsed();
    const double cpuDrop = threadCpuMs();
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &drop);
    const qint64 dropTurn = clock.nsecsElapsed() - tDrop;
    if (folderMode) {
        // Until the listing has found every file; the pulse measures each turn meanwhile.
        QEventLoop listing;
        QTimer known;
        known.setInterval(20);
        QObject::connect(&known, &QTimer::timeout, [&] {
            if (w.sg->model()->rowCount() > count || !w.isBusy()) listing.quit();
        });
        known.start();
        listing.exec();
        const qint64 tKnown = clock.nsecsElapsed();
        const qint64 listingTurnMax = std::max(gapMax, dropTurn);
        const qint64 tCancel = clock.nsecsElapsed();
        w.btnCancel->click();
        const qint64 cancelTurn = clock.nsecsElapsed() - tCancel;
        QEventLoop idle;
        QTimer done;
        done.setInterval(20);
        QObject::connect(&done, &QTimer::timeout, [&] {
            if (!w.isBusy()) idle.quit();
        });
        done.start();
        idle.exec();
        watching = false;
        std::printf("{\"entries\": %d, \"mode\": \"folder\", \"format\": \"%s\", \"drop_turn_ms\": %.3f, "
                    "\"turn_max_ms\": %.3f, \"listing_turn_max_ms\": %.3f, \"rows_known_s\": %.3f, \"cancel_turn_ms\": %.3f, \"rows\": %d, "
                    "\"converted_before_cancel\": %llu}\n",
                    count, format.toUtf8().constData(), dropTurn / 1e6, std::max(gapMax, dropTurn) / 1e6,
                    listingTurnMax / 1e6, (tKnown - tDrop) / 1e9, cancelTurn / 1e6, w.sg->model()->rowCount() - 1,
                    static_cast<unsigned long long>(w.batch().total()));
        fs::remove_all(folder);
        return 0;
    }
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    w.grab();  // the window painted, the grid with its rows
    const qint64 t1 = clock.nsecsElapsed();
    const double cpu1 = threadCpuMs();
    const int modelRows = w.sg->model()->rowCount();
    const int headerRows = w.sg->verticalHeader()->count();

    gapMax = 0;  // from here: while the files convert
    lastTick = clock.nsecsElapsed();
    QEventLoop loop;
    QTimer done;
    done.setInterval(20);
    QObject::connect(&done, &QTimer::timeout, [&] {
        if (!w.isBusy()) loop.quit();
    });
    done.start();
    loop.exec();
    watching = false;
    const qint64 t2 = clock.nsecsElapsed();
    w.grab();
    // Every row is known once the drop returns; the turns after it are the conversions'.
    const qint64 turnMax = std::max(gapMax, dropTurn);

    const auto& b = w.batch();
    std::printf(
        "{\"files\": %d, \"format\": \"%s\", \"drop_turn_ms\": %.3f, \"turn_max_ms\": %.3f, \"drop_to_shown_ms\": %.3f, \"drop_to_shown_cpu_ms\": %.3f, \"enter_to_shown_ms\": %.3f, "
        "\"model_rows\": %d, \"view_rows\": %d, "
        "\"gap_max_ms\": %.3f, \"ticks\": %lld, \"convert_all_s\": %.3f, \"success\": %llu, \"fail\": %llu, "
        "\"workers\": %u}\n",
        count, format.toUtf8().constData(), dropTurn / 1e6, turnMax / 1e6, (t1 - tDrop) / 1e6, cpu1 - cpuDrop, (t1 - tEnter) / 1e6, modelRows, headerRows, gapMax / 1e6,
        static_cast<long long>(ticks), (t2 - t1) / 1e9, static_cast<unsigned long long>(b.success()),
        static_cast<unsigned long long>(b.fail()), b.workerCount());
    fs::remove_all(folder);
    return 0;
}
