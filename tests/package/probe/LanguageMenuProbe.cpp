// A Qt plugin that reports what an unmodified pixmuter shows: loaded into the installed
// program through QT_PLUGIN_PATH and QT_QPA_GENERIC_PLUGINS=pixmuterprobe, it waits for
// the main window, prints one line per entry of its Language menu ("language: <name>")
// and ends the program with status 0, or with 3 when no such menu appears in time.
// The program itself carries no test hook; only the test runs add this.
#include <QApplication>
#include <QGenericPlugin>
#include <QMenu>
#include <QTimer>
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

void poll(int waited) {
    if (const QMenu* menu = languageMenu()) {
        for (const QAction* action : menu->actions())
            if (!action->isSeparator())
                std::printf("language: %s\n", action->text().replace(QLatin1String("&&"), QLatin1String("&")).toUtf8().constData());
        std::fflush(stdout);
        QCoreApplication::exit(0);
        return;
    }
    if (waited >= kGiveUpMs) {
        std::fprintf(stderr, "probe: no visible window with a Language menu after %d ms\n", waited);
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
