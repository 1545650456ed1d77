#include "MainFrm.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDynamicPropertyChangeEvent>
#include <QFile>
#include <QFileDialog>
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
#include "OptionsDlg.h"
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

// Whether any dropped item is a local file or folder; stops at the first (a drag over
// the window asks this at every move, and a drag may carry thousands).
bool hasLocalPath(const QMimeData* mime) {
    if (!mime || !mime->hasUrls()) return false;
    const QList<QUrl> urls = mime->urls();
    return std::any_of(urls.begin(), urls.end(),
                       [](const QUrl& url) { return url.isLocalFile() && !url.toLocalFile().isEmpty(); });
}

// A drop copies at most: accepting a move would let the file manager delete the source.
bool acceptDrag(QDropEvent* event, bool hasPaths) {
    if (!hasPaths) return false;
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

// Entries whose shown text adds the choice in force to their translated caption.
constexpr const char* kCaptionProperty = "pixmuterCaption";

// "In a subfolder…" showing "converted" reads "In a subfolder (converted)…": the choice
// goes before a closing ellipsis, which still says that the entry asks for something.
QString captionWithChoice(const QString& caption, const QString& choice) {
    if (choice.isEmpty()) return caption;
    QString shown = choice;
    shown.replace(u'&', QLatin1String("&&"));  // shown as itself, not as an access key
    for (const QString& ellipsis : {QStringLiteral("\u2026"), QStringLiteral("...")}) {
        if (caption.endsWith(ellipsis))
            return caption.chopped(ellipsis.size()).trimmed() + QStringLiteral(" (") + shown + u')' + ellipsis;
    }
    return caption + QStringLiteral(" (") + shown + u')';
}

QAction* makeChoice(QMenu* menu, QActionGroup* group, const char* name, const QString& text) {
    auto* action = new QAction(text, menu);
    action->setObjectName(QLatin1String(name));
    action->setCheckable(true);
    if (group) group->addAction(action);
    menu->addAction(action);
    return action;
}

QMenu* makeSubmenu(QMenu* parent, const char* name, const QString& title) {
    auto* menu = new QMenu(title, parent);
    menu->setObjectName(QLatin1String(name));
    parent->addMenu(menu);
    return menu;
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
    createOptionsMenu();
    About = new QAction(QStringLiteral("About"), this);
    About->setObjectName(QStringLiteral("About"));
    MainMenu1->addAction(About);
    Home = new QAction(QStringLiteral("Home"), this);
    Home->setObjectName(QStringLiteral("Home"));
    Home->setToolTip(QString::fromLatin1(pix::kHomePageHint));
    Home->setStatusTip(QString::fromLatin1(pix::kHomePageHint));
    MainMenu1->addAction(Home);
}

void TFrmMain::createOptionsMenu() {
    Options = new QMenu(QStringLiteral("Options"), MainMenu1);
    Options->setObjectName(QStringLiteral("Options"));
    MainMenu1->addMenu(Options);

    OutputFolder = makeSubmenu(Options, "OutputFolder", QStringLiteral("Output folder"));
    // A long output folder is shown shortened; its tip gives it whole.
    OutputFolder->setToolTipsVisible(true);
    auto* places = new QActionGroup(OutputFolder);
    BesideEachFile = makeChoice(OutputFolder, places, "BesideEachFile", QStringLiteral("Beside each file"));
    InSubfolder = makeChoice(OutputFolder, places, "InSubfolder", QStringLiteral("In a subfolder\u2026"));
    InOneFolder = makeChoice(OutputFolder, places, "InOneFolder", QStringLiteral("In one folder\u2026"));

    IfExists = makeSubmenu(Options, "IfExists", QStringLiteral("If the result exists"));
    auto* existing = new QActionGroup(IfExists);
    ExistsReplace = makeChoice(IfExists, existing, "ExistsReplace", QStringLiteral("Replace"));
    ExistsSkip = makeChoice(IfExists, existing, "ExistsSkip", QStringLiteral("Skip"));
    ExistsKeepBoth = makeChoice(IfExists, existing, "ExistsKeepBoth", QStringLiteral("Keep both"));

    Quality = new QAction(QStringLiteral("Quality\u2026"), Options);
    Quality->setObjectName(QStringLiteral("Quality"));
    Options->addAction(Quality);

    Resize = makeSubmenu(Options, "Resize", QStringLiteral("Resize"));
    auto* sizes = new QActionGroup(Resize);
    KeepSize = makeChoice(Resize, sizes, "KeepSize", QStringLiteral("Keep size"));
    FitWithin = makeChoice(Resize, sizes, "FitWithin", QStringLiteral("Fit within\u2026"));

    Options->addSeparator();
    RemoveMetadata = makeChoice(Options, nullptr, "RemoveMetadata", QStringLiteral("Remove metadata"));
    ConvertFolders = makeChoice(Options, nullptr, "ConvertFolders", QStringLiteral("Convert folders' contents"));

    // These show the choice in force beside their caption; the translation replaces the
    // caption, and the window hears of it to show the text again.
    for (QAction* a : {InSubfolder, InOneFolder, Quality, FitWithin}) {
        a->setProperty(kCaptionProperty, a->text());
        a->installEventFilter(this);
    }
    showOptions();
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
    const auto handle = [this](QAction* action, void (TFrmMain::*handler)()) {
        connect(action, &QAction::triggered, this,
                [this, handler] { RunHandler(this, [this, handler] { (this->*handler)(); }); });
    };
    handle(BesideEachFile, &TFrmMain::BesideEachFileClick);
    handle(InSubfolder, &TFrmMain::InSubfolderClick);
    handle(InOneFolder, &TFrmMain::InOneFolderClick);
    handle(Quality, &TFrmMain::QualityClick);
    handle(KeepSize, &TFrmMain::KeepSizeClick);
    handle(FitWithin, &TFrmMain::FitWithinClick);
    handle(RemoveMetadata, &TFrmMain::RemoveMetadataClick);
    handle(ConvertFolders, &TFrmMain::ConvertFoldersClick);
    for (auto [action, choice] : {std::pair{ExistsReplace, pix::IfExists::Replace},
                                  std::pair{ExistsSkip, pix::IfExists::Skip},
                                  std::pair{ExistsKeepBoth, pix::IfExists::KeepBoth}}) {
        connect(action, &QAction::triggered, this,
                [this, choice] { RunHandler(this, [this, choice] { IfExistsClick(choice); }); });
    }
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

void TFrmMain::BesideEachFileClick() {
    m_options.place = pix::OutputPlace::BesideSource;
    showOptions();
}

void TFrmMain::InSubfolderClick() {
    TFrmSubfolder dialog(this, CurrentLanguage, QFile::decodeName(QByteArray::fromStdString(m_options.subfolderName)));
    if (dialog.exec() == QDialog::Accepted && IsValidSubfolderName(dialog.name())) {
        m_options.subfolderName = QFile::encodeName(dialog.name()).toStdString();
        m_options.place = pix::OutputPlace::Subfolder;
    }
    showOptions();
}

void TFrmMain::InOneFolderClick() {
    QString start = QFile::decodeName(QByteArray::fromStdString(m_options.outputFolder));
    if (start.isEmpty() || !QDir(start).exists()) start = QDir::homePath();
    // The desktop's own folder dialog; an empty answer is a cancel.
    const QString title = InOneFolder->property(kCaptionProperty).toString().remove(u'&');
    const QString folder = QFileDialog::getExistingDirectory(this, title, start, QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty()) {
        m_options.outputFolder = QFile::encodeName(QDir::cleanPath(folder)).toStdString();
        m_options.place = pix::OutputPlace::OneFolder;
    }
    showOptions();
}

void TFrmMain::IfExistsClick(pix::IfExists choice) {
    m_options.convert.ifExists = choice;
    showOptions();
}

void TFrmMain::QualityClick() {
    TFrmQuality dialog(this, CurrentLanguage, m_options.convert.quality, m_options.convert.lossless);
    if (dialog.exec() == QDialog::Accepted) {
        m_options.convert.quality = dialog.quality();
        m_options.convert.lossless = dialog.lossless();
    }
    showOptions();
}

void TFrmMain::KeepSizeClick() {
    m_options.convert.fitWithin = 0;
    showOptions();
}

void TFrmMain::FitWithinClick() {
    const unsigned offered = m_options.convert.fitWithin ? m_options.convert.fitWithin : m_lastFitWithin;
    TFrmFitWithin dialog(this, CurrentLanguage, offered);
    if (dialog.exec() == QDialog::Accepted && dialog.pixels() > 0) {
        m_options.convert.fitWithin = dialog.pixels();
        m_lastFitWithin = dialog.pixels();
    }
    showOptions();
}

void TFrmMain::RemoveMetadataClick() {
    m_options.convert.stripMetadata = RemoveMetadata->isChecked();
    showOptions();
}

void TFrmMain::ConvertFoldersClick() {
    m_options.convertFolders = ConvertFolders->isChecked();
    showOptions();
}

// A click checks a group's entry at once, before its handler runs; the window's choice
// decides what stays checked, so a cancelled dialog leaves the one before.
void TFrmMain::showOptions() {
    const auto caption = [](const QAction* a) { return a->property(kCaptionProperty).toString(); };
    const auto native = [](const std::string& bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); };

    BesideEachFile->setChecked(m_options.place == pix::OutputPlace::BesideSource);
    InSubfolder->setChecked(m_options.place == pix::OutputPlace::Subfolder);
    InOneFolder->setChecked(m_options.place == pix::OutputPlace::OneFolder);
    const bool inSubfolder = m_options.place == pix::OutputPlace::Subfolder;
    const QString subfolder = inSubfolder ? native(m_options.subfolderName) : QString();
    InSubfolder->setText(captionWithChoice(caption(InSubfolder), subfolder));
    if (m_options.place == pix::OutputPlace::OneFolder) {
        const QString folder = QDir::toNativeSeparators(native(m_options.outputFolder));
        const QString shortened = OutputFolder->fontMetrics().elidedText(folder, Qt::ElideMiddle, px(260));
        InOneFolder->setText(captionWithChoice(caption(InOneFolder), shortened));
        InOneFolder->setToolTip(folder);
    } else {
        InOneFolder->setText(caption(InOneFolder));
        InOneFolder->setToolTip(QString());  // the entry's text, as for any entry
    }

    ExistsReplace->setChecked(m_options.convert.ifExists == pix::IfExists::Replace);
    ExistsSkip->setChecked(m_options.convert.ifExists == pix::IfExists::Skip);
    ExistsKeepBoth->setChecked(m_options.convert.ifExists == pix::IfExists::KeepBoth);

    Quality->setText(captionWithChoice(caption(Quality), QString::number(m_options.convert.quality)));

    KeepSize->setChecked(m_options.convert.fitWithin == 0);
    FitWithin->setChecked(m_options.convert.fitWithin != 0);
    const unsigned fit = m_options.convert.fitWithin;
    const QString size = fit ? QString::number(fit) + QStringLiteral(" px") : QString();
    FitWithin->setText(captionWithChoice(caption(FitWithin), size));

    RemoveMetadata->setChecked(m_options.convert.stripMetadata);
    ConvertFolders->setChecked(m_options.convertFolders);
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
    // Rows still on their way come now, cancelled like the rest.
    deliverOutcomes();
    m_grid->allResultsChanged();
}

void TFrmMain::DroFileProc(const QStringList& paths) {
    if (paths.isEmpty()) return;
    std::vector<std::string> native;
    native.reserve(static_cast<std::size_t>(paths.size()));
    for (const QString& path : paths) native.push_back(QFile::encodeName(path).toStdString());
    // Read at the drop, like the format: later changes leave these rows as they are.
    const std::string format = cbConvertTo->currentText().toStdString();
    // The window does not wait for the drop: its claims and folders' listings are done
    // off this thread, and its rows come now or as they are known.
    m_batch->dropLater(native, format, m_options);
    showNewRows();
    showBatchState();
}

void TFrmMain::deliverOutcomes() {
    m_deliveryQueued = false;
    const std::vector<std::size_t> changed = m_batch->deliver();
    showNewRows();
    m_grid->resultsChanged(changed);
    showBatchState();
}

void TFrmMain::showNewRows() {
    const std::size_t shown = static_cast<std::size_t>(m_grid->rowCount() - 1);
    m_grid->rowsArrived();
    // The last file's row (grid row = index in the batch + 1) becomes current, in view.
    if (m_batch->rows().size() > shown) selectGridRow(clampToInt(m_batch->rows().size()));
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
    // A language applied to the window replaced an option entry's caption.
    if (event->type() == QEvent::DynamicPropertyChange && qobject_cast<QAction*>(watched) &&
        static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == kCaptionProperty)
        RunHandler(this, [this] { showOptions(); });
    return QWidget::eventFilter(watched, event);
}

void TFrmMain::dragEnterEvent(QDragEnterEvent* event) {
    if (!acceptDrag(event, hasLocalPath(event->mimeData()))) event->ignore();
}

void TFrmMain::dragMoveEvent(QDragMoveEvent* event) {
    if (!acceptDrag(event, hasLocalPath(event->mimeData()))) event->ignore();
}

void TFrmMain::dropEvent(QDropEvent* event) {
    const QStringList paths = localPaths(event->mimeData());
    if (!acceptDrag(event, !paths.isEmpty())) {
        event->ignore();
        return;
    }
    RunHandler(this, [this, &paths] { DroFileProc(paths); });
}
