// Pixmuter, the window program: converts the image files dropped on its window.
#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <exception>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#endif

#include "batch/AppInfo.h"
#include "batch/StandardStreams.h"
#include "app/MainFrm.h"
#include "workers/MemoryPool.h"
#include "workers/WorkerProcess.h"

namespace {

// The last line of defence: an exception that got past a handler's own guard is shown
// in the error box, and the event loop goes on.
class PixmuterApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            ShowHandlerError(nullptr, QString::fromUtf8(e.what()));
        } catch (...) {
            ShowHandlerError(nullptr, QStringLiteral("Unexpected error"));
        }
        return false;
    }
};

#ifdef Q_OS_UNIX
int g_closeRequests[2] = {-1, -1};

void requestClose(int) {
    const int saved = errno;
    const ssize_t k = ::write(g_closeRequests[1], "x", 1);
    (void)k;
    errno = saved;
}

// A logout or `kill` asks the program to end: it ends as a closed window does, its
// conversions stopped and its worker processes gone, instead of dying mid-write.
void closeOnTermination(QWidget& window) {
    if (::pipe2(g_closeRequests, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_closeRequests[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char sink[16];
        while (::read(g_closeRequests[0], sink, sizeof sink) > 0) {
        }
        window.close();
    });
    struct sigaction action {};
    action.sa_handler = requestClose;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}
#else
void closeOnTermination(QWidget&) {}
#endif

}  // namespace

int main(int argc, char** argv) {
    pix::openStandardStreams();
    // The window runs with the usual pool rather than not at all; whoever set the variable
    // started it from a shell and reads this there.
    if (const std::string problem = pix::memorySetting().problem; !problem.empty())
        std::fprintf(stderr, "pixmuter: %s; the usual size is used\n", problem.c_str());
    // While the program still has one thread (Qt starts others): workers are made from
    // this copy of it.
    pix::startWorkerForkServer();
    PixmuterApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(pix::kAppName));
    QApplication::setApplicationVersion(QStringLiteral(PIXMUTER_VERSION));
    // Lets Wayland compositors match the window to its desktop entry and icon (one id for both).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.pixmuter"));
    // Menus, the About window and message boxes take the font too.
    QApplication::setFont(InterfaceFont());
    if (QFile::exists(QStringLiteral(":/pixmuter/pixmuter.png")))
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/pixmuter/pixmuter.png")));

    // A desktop's "Open With" hands files over on the command line.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Converts the image files dropped on its window."));
    parser.addHelpOption();
    parser.addVersionOption();
    // The file managers' "Convert with Pixmuter" entries name the target they stand for.
    const QCommandLineOption toOption(
        {QStringLiteral("t"), QStringLiteral("to")},
        QStringLiteral("Choose FORMAT (an entry of the format list, in any case) before the files are converted."),
        QStringLiteral("format"));
    parser.addOption(toOption);
    parser.addPositionalArgument(QStringLiteral("files"),
                                 QStringLiteral("Image files to convert at start-up, as if dropped on the window."),
                                 QStringLiteral("[files...]"));
    parser.process(app);

    TFrmMain frmMain;
    if (parser.isSet(toOption)) {
        const int at = frmMain.cbConvertTo->findText(parser.value(toOption).trimmed(), Qt::MatchFixedString);
        if (at < 0) {
            std::fprintf(stderr, "pixmuter: unknown format \"%s\"\n", parser.value(toOption).toLocal8Bit().constData());
            return 2;
        }
        frmMain.cbConvertTo->setCurrentIndex(at);
    }
    closeOnTermination(frmMain);
    frmMain.show();

    const QStringList files = PathsFromCommandLine(parser.positionalArguments(), QDir::currentPath());
    if (!files.isEmpty()) {
        QTimer::singleShot(0, &frmMain, [&frmMain, files] {
            RunHandler(&frmMain, [&frmMain, &files] { frmMain.DroFileProc(files); });
        });
    }
    return app.exec();
}
