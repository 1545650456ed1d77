#pragma once
// The main window: the target of dropped files, the result grid with its totals, and the
// commands around them (format list, Clean history, Keep On Top, Language, Options, About,
// Home).
// The batch itself (rows, numbering, totals, conversions) is pix::BatchModel; the window
// shows it and forwards drops and clicks.
#include <QString>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>

#include "batch/BatchOptions.h"

class QAction;
class QActionGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QTableView;
class ResultGrid;
class TFrmAbout;

namespace pix {
class BatchModel;
}

class TFrmMain : public QWidget {
    Q_OBJECT
public:
    explicit TFrmMain(QWidget* parent = nullptr);
    ~TFrmMain() override;

    // The controls, in the order of the window's design (the translation visits the
    // window's components in the order they were made).
    QCheckBox* cbKeepOnTop = nullptr;
    QMenuBar* MainMenu1 = nullptr;
    QMenu* Language = nullptr;
    QMenu* Options = nullptr;
    QMenu* OutputFolder = nullptr;
    QAction* BesideEachFile = nullptr;
    QAction* InSubfolder = nullptr;
    QAction* InOneFolder = nullptr;
    QMenu* IfExists = nullptr;
    QAction* ExistsReplace = nullptr;
    QAction* ExistsSkip = nullptr;
    QAction* ExistsKeepBoth = nullptr;
    QAction* Quality = nullptr;
    QMenu* Resize = nullptr;
    QAction* KeepSize = nullptr;
    QAction* FitWithin = nullptr;
    QAction* RemoveMetadata = nullptr;
    QAction* ConvertFolders = nullptr;
    QAction* About = nullptr;
    QAction* Home = nullptr;
    QGroupBox* gbDropBox = nullptr;
    QTableView* sg = nullptr;
    QPushButton* btnClearn = nullptr;
    QLabel* lblConvertTo = nullptr;
    QComboBox* cbConvertTo = nullptr;
    QLabel* lblTotal = nullptr;
    QLabel* lblTotalNum = nullptr;
    QLabel* lblSuccess = nullptr;
    QLabel* lblSuccessNum = nullptr;
    QLabel* lblFail = nullptr;
    QLabel* lblFailNum = nullptr;
    // Shown only while conversions are pending.
    QProgressBar* pbProgress = nullptr;
    QPushButton* btnCancel = nullptr;

    TFrmAbout* FrmAbout = nullptr;

    // The language in force; the About window reads it each time it is shown.
    QString CurrentLanguage;

    const pix::BatchModel& batch() const { return *m_batch; }
    // What the next drop is converted with: the Options menu's choices, from the defaults
    // at every start (nothing is saved).
    const pix::BatchOptions& options() const { return m_options; }
    ResultGrid* grid() const { return m_grid; }
    bool isBusy() const;

public slots:
    void InitLangSelection();
    void MyClick(QAction* entry);
    void cbKeepOnTopClick();
    void btnClearnClick();
    void btnCancelClick();
    void HomeClick();
    void AboutClick();
    // The Options menu. The entries that ask for something keep the choice before when
    // their dialog is cancelled.
    void BesideEachFileClick();
    void InSubfolderClick();
    void InOneFolderClick();
    void IfExistsClick(pix::IfExists choice);
    void QualityClick();
    void KeepSizeClick();
    void FitWithinClick();
    void RemoveMetadataClick();
    void ConvertFoldersClick();
    void FormResize();
    // One drop: local paths in drop order (folders too; they fail).
    void DroFileProc(const QStringList& paths);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createControls();
    void createMenu();
    void createOptionsMenu();
    // Check marks and shown texts from m_options and the entries' translated captions.
    void showOptions();
    void createGrid();
    void createCommands();
    void createTotals();
    void createProgress();
    void arrangeControls();
    void connectHandlers();
    void FormCreate();
    void setStayOnTop(bool on);
    void deliverOutcomes();
    void showNewRows();
    void showBatchState();
    void selectGridRow(int row);
    int px(int designPixels) const;

    std::unique_ptr<pix::BatchModel> m_batch;
    ResultGrid* m_grid = nullptr;
    pix::BatchOptions m_options;
    unsigned m_lastFitWithin = 0;  // offered again after Keep size
    std::atomic<bool> m_deliveryQueued{false};
};

// Runs an event handler of `owner`; an exception that escapes it is shown in an error box
// and the program carries on.
void RunHandler(QWidget* owner, const std::function<void()>& handler);
// The error box: error icon, OK, the application's name as its title.
void ShowHandlerError(QWidget* owner, const QString& message);

// Tahoma 8 pt when a Tahoma can be had (Wine's free one is loaded by hand, since
// fontconfig does not index it), otherwise the desktop's font.
QFont InterfaceFont();

// Files named on the command line as full local paths, in order: relative paths are taken
// from `currentFolder`, file:// addresses become their local paths.
QStringList PathsFromCommandLine(const QStringList& arguments, const QString& currentFolder);
