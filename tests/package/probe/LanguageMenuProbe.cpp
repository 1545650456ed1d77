// A Qt plugin that reports what an unmodified pixmuter shows: loaded into the installed
// program through QT_PLUGIN_PATH and QT_QPA_GENERIC_PLUGINS=pixmuterprobe, it waits for
// the main window and ends the program with status 0 once it has printed what it came
// for, or with 3 when that does not appear in time. What it prints:
// - by default, one line per entry of the Language menu ("language: <name>");
// - with PIXMUTER_PROBE_ROWS=N, the window read through accessibility, as a screen reader
//   reads it, once N files have a result: the chosen format ("format: <text>"), then one
//   line per file ("row: <number>\t<result>\t<name>\t<folder>").
// The program itself carries no test hook; only the test runs add this.
#include <QAccessible>
#include <QApplication>
#include <QGenericPlugin>
#include <QMenu>
#include <QTimer>
#include <QStringList>
#include <QWidget>
#include <cstdio>

namespace {

constexpr int kPollMs = 100;
constexpr int kGiveUpMs = 30000;

const QMenu* languageMenu() {
    for (const QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        if (const auto* menu = top->findChild<const QMenu*>(QStringLiteral("Language"))) return menu;
    }
    return nullptr;
}

// The first object under `node` (itself included) with this role, depth first.
QAccessibleInterface* findRole(QAccessibleInterface* node, QAccessible::Role role) {
    if (!node) return nullptr;
    if (node->role() == role) return node;
    for (int i = 0; i < node->childCount(); ++i)
        if (QAccessibleInterface* found = findRole(node->child(i), role)) return found;
    return nullptr;
}

QString cellText(QAccessibleTableInterface* table, int row, int column) {
    QAccessibleInterface* cell = table->cellAt(row, column);
    return cell ? cell->text(QAccessible::Name) : QString();
}

// True once the grid shows `wanted` files, each with a result; then prints them.
bool printRows(int wanted) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        QAccessibleInterface* window = QAccessible::queryAccessibleInterface(top);
        QAccessibleInterface* grid = findRole(window, QAccessible::Table);
        QAccessibleInterface* format = findRole(window, QAccessible::ComboBox);
        if (!grid || !grid->tableInterface() || !format) continue;
        QAccessibleTableInterface* table = grid->tableInterface();
        // The grid's first row holds the column titles.
        if (table->rowCount() - 1 < wanted) return false;
        for (int r = 1; r <= wanted; ++r)
            if (cellText(table, r, 1).isEmpty()) return false;
        std::printf("format: %s\n", format->text(QAccessible::Value).toUtf8().constData());
        for (int r = 1; r < table->rowCount(); ++r) {
            QStringList cells;
            for (int c = 0; c < table->columnCount(); ++c) cells << cellText(table, r, c);
            std::printf("row: %s\n", cells.join(QLatin1Char('\t')).toUtf8().constData());
        }
        return true;
    }
    return false;
}

void poll(int waited) {
    if (const int rows = qEnvironmentVariableIntValue("PIXMUTER_PROBE_ROWS"); rows > 0) {
        if (printRows(rows)) {
            std::fflush(stdout);
            QCoreApplication::exit(0);
            return;
        }
    } else if (const QMenu* menu = languageMenu()) {
        for (const QAction* action : menu->actions())
            if (!action->isSeparator())
                std::printf("language: %s\n", action->text().replace(QLatin1String("&&"), QLatin1String("&")).toUtf8().constData());
        std::fflush(stdout);
        QCoreApplication::exit(0);
        return;
    }
    if (waited >= kGiveUpMs) {
        std::fprintf(stderr, "probe: nothing to report after %d ms\n", waited);
        QCoreApplication::exit(3);
        return;
    }
    QTimer::singleShot(kPollMs, qApp, [waited] { poll(waited + kPollMs); });
}

}  // namespace

class LanguageMenuProbe : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "probe.json")

public:
    QObject* create(const QString& key, const QString&) override {
        if (key.compare(QLatin1String("pixmuterprobe"), Qt::CaseInsensitive) != 0) return nullptr;
        // Created while the application object is being built: the window exists only
        // once the event loop runs, so the first look is queued.
        QTimer::singleShot(0, qApp, [] { poll(0); });
        // The application deletes what generic plugins return when it ends.
        return new QObject;
    }
};

#include "LanguageMenuProbe.moc"
