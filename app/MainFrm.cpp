#include "MainFrm.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <climits>
#include <exception>

#include "batch/AppInfo.h"
#include "batch/BatchModel.h"
#include "ResultGrid.h"
#include "about/AboutFrm.h"
#include "imaging/ImageHelper.h"
#include "lang/LangHelper.h"

namespace {

const char* const kIconResource = ":/pixmuter/pixmuter.png";

// Design widths of the grid's columns, and what FormResize leaves free beside them.
constexpr int kColumnWidths[] = {30, 50, 160, 100};
constexpr int kColumnSlack = 30;

// The dropped items that are local files or folders, in drop order.
QStringList localPaths(const QMimeData* mime) {
    QStringList paths;
    if (!mime || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (!path.isEmpty()) paths << path;
    }
    return paths;
}

// A drop copies at most: accepting a move would let the file manager delete the source.
bool acceptDrag(QDropEvent* event) {
    if (localPaths(event->mimeData()).isEmpty()) return false;
    if (event->possibleActions() & Qt::CopyAction) {
        event->setDropAction(Qt::CopyAction);
    } else if (event->possibleActions() & Qt::LinkAction) {
        event->setDropAction(Qt::LinkAction);
    } else {
        return false;
    }
    event->accept();
    return true;
}

int clampToInt(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

QLabel* makeCountLabel(QWidget* parent, const char* name, const QColor* color) {
    auto* label = new QLabel(QStringLiteral("0"), parent);
    label->setObjectName(QLatin1String(name));
    // The counts are numbers the program keeps; no language file may replace them.
    label->setProperty("pixmuterKeepText", true);
    QFont bold;
    bold.setBold(true);
    label->setFont(bold);
    if (color) {
        QPalette palette;
        palette.setColor(QPalette::WindowText, *color);
        label->setPalette(palette);
    }
    return label;
}

}  // namespace

void ShowHandlerError(QWidget* owner, const QString& message) {
    QString text = message;
    // As the message boxes of the original platform do: end the sentence.
    if (text.isEmpty() || text.back().unicode() > u'.') text += u'.';
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(pix::kAppName), text, QMessageBox::Ok, owner);
    box.exec();
}

void RunHandler(QWidget* owner, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        ShowHandlerError(owner, QString::fromUtf8(e.what()));
    } catch (...) {
        ShowHandlerError(owner, QStringLiteral("Unexpected error"));
    }
}

QFont InterfaceFont() {
    const QString tahoma = QStringLiteral("Tahoma");
    static bool triedWineFont = false;
    if (!triedWineFont && !QFontDatabase::hasFamily(tahoma)) {
        triedWineFont = true;
        // Only the regular face: Wine's tahomabd.ttf is wider but drawn with regular-weight
        // strokes, so bold counts would not look bold; without it Qt emboldens the regular.
        const QString file = QStringLiteral("/usr/share/wine/fonts/tahoma.ttf");
        if (QFile::exists(file)) QFontDatabase::addApplicationFont(file);
    }
    if (QFontDatabase::hasFamily(tahoma)) {
        QFont font(tahoma);
        font.setPointSize(8);
        return font;
    }
    return QApplication::font();
}

QStringList PathsFromCommandLine(const QStringList& arguments, const QString& currentFolder) {
    QStringList paths;
    const QDir folder(currentFolder);
    for (const QString& argument : arguments) {
        if (argument.isEmpty()) continue;
        if (argument.contains(QLatin1String("://"))) {
            // An address: only a local file's is taken (no download).
            const QUrl url(argument);
            if (url.isLocalFile() && !url.toLocalFile().isEmpty()) paths << url.toLocalFile();
            if (url.isValid() && url.scheme().size() > 1) continue;
        }
        paths << QDir::cleanPath(folder.absoluteFilePath(argument));
    }
    return paths;
}

TFrmMain::TFrmMain(QWidget* parent) : QWidget(parent, Qt::Window), m_batch(std::make_unique<pix::BatchModel>()) {
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(QString::fromLatin1(pix::kAppName));
    setFont(InterfaceFont());
    if (QFile::exists(QLatin1String(kIconResource))) setWindowIcon(QIcon(QLatin1String(kIconResource)));

    createControls();
    RunHandler(this, [this] { FormCreate(); });

    // Created after the window, as start-up does; hidden until About is chosen.
    FrmAbout = new TFrmAbout(this, [this] { return CurrentLanguage; });

    m_batch->setWakeCallback([this] {
        // Called from a worker: schedule one delivery on the window's thread at a time.
        if (m_deliveryQueued.exchange(true)) return;
        QMetaObject::invokeMethod(
            this, [this] { RunHandler(this, [this] { deliverOutcomes(); }); }, Qt::QueuedConnection);
    });

    // Client area 311 x 244 at 96 dpi, below the menu bar; centred on the screen.
    const int menuHeight = MainMenu1->isNativeMenuBar() ? 0 : MainMenu1->sizeHint().height();
    resize(std::max(px(311), minimumSizeHint().width()), std::max(px(244) + menuHeight, minimumSizeHint().height()));
    if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
}

TFrmMain::~TFrmMain() {
    // The workers call back into this window: stop them while it is still whole.
    m_batch->setWakeCallback({});
    m_batch->cancel();
    sg->setModel(nullptr);
    delete m_grid;
    m_grid = nullptr;
    m_batch.reset();
}

int TFrmMain::px(int designPixels) const {
    // The design is made at 96 dpi; Qt's device-pixel ratio covers most scaling, the
    // logical dpi the rest.
    return qRound(designPixels * logicalDpiY() / 96.0);
}

void TFrmMain::createControls() {
    // In the order of the window's design: the translation visits the controls in the
    // order they were made.
    cbKeepOnTop = new QCheckBox(QStringLiteral("Keep On Top"), this);
    cbKeepOnTop->setObjectName(QStringLiteral("cbKeepOnTop"));
    cbKeepOnTop->setChecked(true);

    createMenu();
    createGrid();
    createCommands();
    createTotals();
    createProgress();
    arrangeControls();

    setTabOrder(cbKeepOnTop, sg);
    setTabOrder(sg, btnClearn);
    setTabOrder(btnClearn, cbConvertTo);
    setTabOrder(cbConvertTo, btnCancel);

    connectHandlers();
}

void TFrmMain::createMenu() {
    MainMenu1 = new QMenuBar(this);
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    Language = new QMenu(QStringLiteral("Language"), MainMenu1);
    Language->setObjectName(QStringLiteral("Language"));
    MainMenu1->addMenu(Language);
    About = new QAction(QStringLiteral("About"), this);
    About->setObjectName(QStringLiteral("About"));
    MainMenu1->addAction(About);
    Home = new QAction(QStringLiteral("Home"), this);
    Home->setObjectName(QStringLiteral("Home"));
    Home->setToolTip(QString::fromLatin1(pix::kHomePageHint));
    Home->setStatusTip(QString::fromLatin1(pix::kHomePageHint));
    MainMenu1->addAction(Home);
}

void TFrmMain::createGrid() {
    gbDropBox = new QGroupBox(QStringLiteral("Please drop image file(s) here!"), this);
    gbDropBox->setObjectName(QStringLiteral("gbDropBox"));

    sg = new QTableView(gbDropBox);
    sg->setObjectName(QStringLiteral("sg"));
    m_grid = new ResultGrid(*m_batch, this);
    sg->setModel(m_grid);
    sg->horizontalHeader()->hide();
    sg->verticalHeader()->hide();
    // No fixed row to drag: the user can neither resize nor move the columns.
    sg->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    sg->horizontalHeader()->setSectionsMovable(false);
    sg->horizontalHeader()->setMinimumSectionSize(0);
    sg->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    sg->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + px(5));
    sg->setSelectionBehavior(QAbstractItemView::SelectRows);
    sg->setSelectionMode(QAbstractItemView::ExtendedSelection);
    sg->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sg->setShowGrid(true);
    sg->setWordWrap(false);
    sg->setCornerButtonEnabled(false);
    // Drops over the grid go on to the window.
    sg->setDragDropMode(QAbstractItemView::NoDragDrop);
    sg->setAcceptDrops(false);
    sg->viewport()->setAcceptDrops(false);
    sg->installEventFilter(this);
}

// Clean history and the format list.
void TFrmMain::createCommands() {
    btnClearn = new QPushButton(QStringLiteral("Clean history"), this);
    btnClearn->setObjectName(QStringLiteral("btnClearn"));

    lblConvertTo = new QLabel(QStringLiteral("Convert to:"), this);
    lblConvertTo->setObjectName(QStringLiteral("lblConvertTo"));

    cbConvertTo = new QComboBox(this);
    cbConvertTo->setObjectName(QStringLiteral("cbConvertTo"));
    cbConvertTo->setEditable(false);
    for (std::string_view format : pix::formatList())
        cbConvertTo->addItem(QString::fromLatin1(format.data(), static_cast<qsizetype>(format.size())));
    cbConvertTo->setCurrentIndex(0);
    lblConvertTo->setBuddy(cbConvertTo);
}

void TFrmMain::createTotals() {
    const QColor green(0, 128, 0), red(255, 0, 0);
    lblTotal = new QLabel(QStringLiteral("Total:"), this);
    lblTotal->setObjectName(QStringLiteral("lblTotal"));
    lblTotalNum = makeCountLabel(this, "lblTotalNum", nullptr);
    lblSuccess = new QLabel(QStringLiteral("Success:"), this);
    lblSuccess->setObjectName(QStringLiteral("lblSuccess"));
    lblSuccessNum = makeCountLabel(this, "lblSuccessNum", &green);
    lblFail = new QLabel(QStringLiteral("fail:"), this);
    lblFail->setObjectName(QStringLiteral("lblFail"));
    lblFailNum = makeCountLabel(this, "lblFailNum", &red);
}

void TFrmMain::createProgress() {
    pbProgress = new QProgressBar(this);
    pbProgress->setObjectName(QStringLiteral("pbProgress"));
    pbProgress->setFormat(QStringLiteral("%v / %m"));
    pbProgress->setMinimumWidth(px(40));
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    // They keep their place while hidden, so that nothing moves when a batch starts.
    for (QWidget* w : {static_cast<QWidget*>(pbProgress), static_cast<QWidget*>(btnCancel)}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
        w->hide();
    }
}

void TFrmMain::arrangeControls() {
    for (QPushButton* b : {btnClearn, btnCancel}) {
        b->setMinimumSize(px(84), px(25));
        b->setAutoDefault(false);
    }
    cbConvertTo->setMinimumWidth(px(129));

    // Layouts keep the design's places at the design size and let every text take the
    // room it needs when translated: the group box and grid grow with the window, the
    // buttons keep to the right and the totals to the bottom.
    auto* root = new QVBoxLayout(this);
    root->setMenuBar(MainMenu1);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* topRow = new QHBoxLayout;
    topRow->setContentsMargins(px(9), px(12), px(2), 0);
    topRow->setSpacing(px(6));
    topRow->addWidget(cbKeepOnTop);
    topRow->addSpacing(px(6));
    topRow->addWidget(pbProgress, 1);
    topRow->addWidget(btnCancel);
    root->addLayout(topRow);

    auto* formatRow = new QHBoxLayout;
    formatRow->setContentsMargins(px(9), px(10), px(2), 0);
    formatRow->setSpacing(px(3));
    formatRow->addWidget(lblConvertTo);
    formatRow->addWidget(cbConvertTo);
    formatRow->addStretch(1);
    formatRow->addSpacing(px(6));
    formatRow->addWidget(btnClearn);
    root->addLayout(formatRow);

    auto* boxLayout = new QVBoxLayout(gbDropBox);
    boxLayout->setContentsMargins(px(2), px(2), px(2), px(2));
    boxLayout->addWidget(sg);
    auto* boxRow = new QHBoxLayout;
    boxRow->setContentsMargins(px(3), px(4), px(2), 0);
    boxRow->addWidget(gbDropBox);
    root->addLayout(boxRow, 1);

    // The counts get slots as wide as the design's, so that the row does not shift while
    // they grow; larger numbers widen their slot.
    lblTotalNum->setMinimumWidth(px(43));
    lblSuccessNum->setMinimumWidth(px(58));
    lblFailNum->setMinimumWidth(px(30));
    auto* totalsRow = new QHBoxLayout;
    totalsRow->setContentsMargins(px(6), px(4), px(2), px(6));
    totalsRow->setSpacing(px(6));
    totalsRow->addWidget(lblTotal);
    totalsRow->addWidget(lblTotalNum);
    totalsRow->addWidget(lblSuccess);
    totalsRow->addWidget(lblSuccessNum);
    totalsRow->addWidget(lblFail);
    totalsRow->addSpacing(px(5));
    totalsRow->addWidget(lblFailNum);
    totalsRow->addStretch(1);
    root->addLayout(totalsRow);
}

void TFrmMain::connectHandlers() {
    connect(cbKeepOnTop, &QCheckBox::toggled, this, [this] { RunHandler(this, [this] { cbKeepOnTopClick(); }); });
    connect(btnClearn, &QPushButton::clicked, this, [this] { RunHandler(this, [this] { btnClearnClick(); }); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { RunHandler(this, [this] { btnCancelClick(); }); });
    connect(About, &QAction::triggered, this, [this] { RunHandler(this, [this] { AboutClick(); }); });
    connect(Home, &QAction::triggered, this, [this] { RunHandler(this, [this] { HomeClick(); }); });
}

void TFrmMain::FormCreate() {
    setStayOnTop(true);
    InitLangSelection();
    // Files dropped anywhere on the window, over any control, arrive here.
    setAcceptDrops(true);
    // The header row is row 0 of the grid's model; the widths are the design's.
    for (int c = 0; c < ResultGrid::ColumnCount; ++c) sg->setColumnWidth(c, px(kColumnWidths[c]));
    selectGridRow(0);
}

void TFrmMain::setStayOnTop(bool on) {
    Qt::WindowFlags flags = windowFlags();
    if (flags.testFlag(Qt::WindowStaysOnTopHint) == on) return;
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    QWindow* window = windowHandle();
    if (!window) {
        // No native window yet: the flag is taken up when it is made.
        setWindowFlags(flags);
        return;
    }
    // setWindowFlags would destroy and re-create the native window, which moves it and
    // loses its place; changing the flags of the existing window keeps it as it is.
    overrideWindowFlags(flags);
    window->setFlags(flags);
}

void TFrmMain::InitLangSelection() {
    setStayOnTop(true);
    CurrentLanguage = QStringLiteral("English");
    ApplyLanguage(this, CurrentLanguage);
    for (const QString& name : GetLanguageList()) {
        // Owned by the window, unnamed: the translation reaches every entry by ".Caption".
        auto* entry = new QAction(this);
        if (name == QLatin1String("-")) {
            entry->setText(name);
            entry->setSeparator(true);
        } else {
            // "&" shows itself rather than marking an access key.
            entry->setText(QString(name).replace(u'&', QLatin1String("&&")));
        }
        Language->addAction(entry);
        connect(entry, &QAction::triggered, this, [this, entry] { RunHandler(this, [this, entry] { MyClick(entry); }); });
    }
}

void TFrmMain::MyClick(QAction* entry) {
    if (!entry) return;
    CurrentLanguage = entry->text().replace(QLatin1String("&&"), QLatin1String("&"));
    ApplyLanguage(this, CurrentLanguage);
}

void TFrmMain::cbKeepOnTopClick() { setStayOnTop(cbKeepOnTop->isChecked()); }

void TFrmMain::HomeClick() {
    // Nothing is reported when no browser answers.
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(pix::kHomePage)));
}

void TFrmMain::AboutClick() {
    FrmAbout->show();
    FrmAbout->raise();
    FrmAbout->activateWindow();
}

bool TFrmMain::isBusy() const { return m_batch->busy(); }

void TFrmMain::btnClearnClick() {
    // The button is disabled while work is pending; the model refuses then as well.
    if (m_batch->busy()) return;
    m_grid->resetRows([this] { m_batch->cleanHistory(); });
    selectGridRow(0);
    showBatchState();
}

void TFrmMain::btnCancelClick() {
    m_batch->cancel();
    m_grid->allResultsChanged();
    showBatchState();
}

void TFrmMain::DroFileProc(const QStringList& paths) {
    if (paths.isEmpty()) return;
    std::vector<std::string> native;
    native.reserve(static_cast<std::size_t>(paths.size()));
    for (const QString& path : paths) native.push_back(QFile::encodeName(path).toStdString());
    const std::string format = cbConvertTo->currentText().toStdString();

    std::size_t first = 0;
    m_grid->appendRows(native.size(), [&] { first = m_batch->drop(native, format); });
    // The last file's row (grid row = index in the batch + 1) becomes current, in view.
    selectGridRow(clampToInt(first + native.size()));
    showBatchState();
}

void TFrmMain::deliverOutcomes() {
    m_deliveryQueued = false;
    m_grid->resultsChanged(m_batch->deliver());
    showBatchState();
}

void TFrmMain::showBatchState() {
    lblTotalNum->setText(QString::number(m_batch->total()));
    lblSuccessNum->setText(QString::number(m_batch->success()));
    lblFailNum->setText(QString::number(m_batch->fail()));

    const bool busy = m_batch->busy();
    btnClearn->setEnabled(!busy);
    if (busy) {
        pbProgress->setMaximum(clampToInt(m_batch->queuedSinceIdle()));
        pbProgress->setValue(clampToInt(m_batch->doneSinceIdle()));
    }
    pbProgress->setVisible(busy);
    btnCancel->setVisible(busy);
}

void TFrmMain::selectGridRow(int row) {
    const QModelIndex index = m_grid->index(row, 0);
    if (!index.isValid()) return;
    sg->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    sg->scrollTo(index);
}

void TFrmMain::FormResize() {
    // Column 3 takes what the first three leave of the grid's outer width.
    const int width = sg->width() - sg->columnWidth(0) - sg->columnWidth(1) - sg->columnWidth(2) - px(kColumnSlack);
    if (width <= 0) {
        sg->setColumnHidden(3, true);
        return;
    }
    sg->setColumnHidden(3, false);
    sg->setColumnWidth(3, width);
}

void TFrmMain::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    RunHandler(this, [this] { FormResize(); });
}

bool TFrmMain::eventFilter(QObject* watched, QEvent* event) {
    // The grid's size settles after the window's, through the layouts.
    if (watched == sg && event->type() == QEvent::Resize) RunHandler(this, [this] { FormResize(); });
    return QWidget::eventFilter(watched, event);
}

void TFrmMain::dragEnterEvent(QDragEnterEvent* event) {
    if (!acceptDrag(event)) event->ignore();
}

void TFrmMain::dragMoveEvent(QDragMoveEvent* event) {
    if (!acceptDrag(event)) event->ignore();
}

void TFrmMain::dropEvent(QDropEvent* event) {
    if (!acceptDrag(event)) {
        event->ignore();
        return;
    }
    const QStringList paths = localPaths(event->mimeData());
    RunHandler(this, [this, &paths] { DroFileProc(paths); });
}
