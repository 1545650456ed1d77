// Pixmuter, the window program: converts the image files dropped on its window.
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QTimer>
#include <exception>

#include "app/AppInfo.h"
#include "app/MainFrm.h"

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

}  // namespace

int main(int argc, char** argv) {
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
    parser.addPositionalArgument(QStringLiteral("files"),
                                 QStringLiteral("Image files to convert at start-up, as if dropped on the window."),
                                 QStringLiteral("[files...]"));
    parser.process(app);

    TFrmMain frmMain;
    frmMain.show();

    const QStringList files = PathsFromCommandLine(parser.positionalArguments(), QDir::currentPath());
    if (!files.isEmpty()) {
        QTimer::singleShot(0, &frmMain, [&frmMain, files] {
            RunHandler(&frmMain, [&frmMain, &files] { frmMain.DroFileProc(files); });
        });
    }
    return app.exec();
}
