// The About window. It belongs to the main window (in front of it, no task-bar button of
// its own, never modal), keeps its texts while it is open and re-reads them from the
// language in force each time it is shown again.
#include "AboutFrm.h"

#include <algorithm>

#include <QDesktopServices>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QUrl>

#include "batch/AppInfo.h"
#include "lang/LangHelper.h"

namespace {

// The design is made at 96 dpi; Qt's device-pixel ratio covers most scaling, the logical
// dpi the rest.
int scaled(const QWidget* w, int designPixels) { return qRound(designPixels * w->logicalDpiY() / 96.0); }

QLabel* makeLabel(QWidget* parent, const char* name, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);  // a language file supplies words, not markup
    return label;
}

}  // namespace

TFrmAbout::TFrmAbout(QWidget* owner, std::function<QString()> currentLanguage)
    : QWidget(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_currentLanguage(std::move(currentLanguage)) {
    setObjectName(QStringLiteral("FrmAbout"));
    setWindowTitle(QStringLiteral("Version Information"));
    setWindowIcon(QIcon(QStringLiteral(":/pixmuter/pixmuter.png")));
    setWindowModality(Qt::NonModal);

    imgLogo = new QLabel(this);
    imgLogo->setObjectName(QStringLiteral("imgLogo"));
    imgLogo->setPixmap(QPixmap(QStringLiteral(":/pixmuter/logo.png")));
    imgLogo->setScaledContents(true);
    imgLogo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    imgLogo->setProperty("pixmuterKeepText", true);
    imgLogo->setAccessibleName(QString::fromLatin1(pix::kHomePage));
    imgLogo->installEventFilter(this);

    lblSoftName = makeLabel(this, "lblSoftName", QStringLiteral("Pixmuter"));
    lblLicense = makeLabel(this, "lblLicense",
                           QStringLiteral("Free software under the GNU GPL, version 3 or later. "
                                          "Provided as is, without any warranty."));
    lblLicense->setWordWrap(true);
    lblLicense->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblVersion = makeLabel(this, "lblVersion", QStringLiteral("Version: 1.0"));
    lblLastUpdated = makeLabel(this, "lblLastUpdated", QStringLiteral("Last Updated: 19/06/2013"));

    styleSoftName();

    fitToTexts();
}

void TFrmAbout::FormShow() {
    const QString language = m_currentLanguage ? m_currentLanguage() : QStringLiteral("English");
    ApplyLanguage(this, language);
    const QString mainCaption = GetTranslation(language, QStringLiteral("FrmMain.Caption"));
    if (!mainCaption.isEmpty()) lblSoftName->setText(mainCaption);
    fitToTexts();
}

void TFrmAbout::imgLogoClick() {
    // As with Home, a missing or failing browser is not reported.
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(pix::kHomePage)));
}

void TFrmAbout::fitToTexts() {
    const int left = scaled(this, 20);
    imgLogo->setGeometry(0, 0, scaled(this, 360), scaled(this, 90));

    // The design's places, pushed down only when a larger font needs the room.
    const auto place = [&](QLabel* label, int designTop, const QLabel* above, int gap) {
        label->adjustSize();
        const int top = above ? std::max(scaled(this, designTop), above->geometry().bottom() + 1 + scaled(this, gap))
                              : scaled(this, designTop);
        label->move(left, top);
    };
    place(lblSoftName, 118, nullptr, 0);
    place(lblVersion, 149, lblSoftName, 4);
    place(lblLastUpdated, 173, lblVersion, 4);

    int widest = 0;
    for (const QLabel* label : {lblSoftName, lblVersion, lblLastUpdated}) widest = std::max(widest, label->width());
    const int width = std::max(scaled(this, 354), left + widest + left);

    // The terms of use wrap within the same margins, under the date, in the same font.
    const int licenseWidth = width - 2 * left;
    const int licenseTop = std::max(scaled(this, 197), lblLastUpdated->geometry().bottom() + 1 + scaled(this, 11));
    lblLicense->setGeometry(left, licenseTop, licenseWidth, lblLicense->heightForWidth(licenseWidth));

    const int height = std::max(scaled(this, 238), lblLicense->geometry().bottom() + 1 + scaled(this, 10));
    setFixedSize(width, height);
}

void TFrmAbout::styleSoftName() {
    QFont nameFont = font();
    nameFont.setPointSizeF(nameFont.pointSizeF() + 1);  // Tahoma 8 pt for the window, 9 pt here
    nameFont.setBold(true);
    lblSoftName->setFont(nameFont);

    QPalette palette = lblSoftName->palette();
    palette.setColor(QPalette::WindowText, this->palette().color(QPalette::Highlight));
    lblSoftName->setPalette(palette);
}

void TFrmAbout::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system (a restored owner, say), not
    // from a hidden window being shown.
    if (!event->spontaneous()) {
        FormShow();
        if (m_placed) {
            move(m_lastPosition);
        } else {
            const QWidget* owner = parentWidget();
            const QScreen* screen = owner ? owner->screen() : this->screen();
            // The frame is counted where the window system already knows it.
            const QSize outer = frameGeometry().size().expandedTo(size());
            if (screen) move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, outer, screen->availableGeometry()).topLeft());
            m_placed = true;
        }
    }
    QWidget::showEvent(event);
}

void TFrmAbout::hideEvent(QHideEvent* event) {
    if (!event->spontaneous()) m_lastPosition = pos();
    QWidget::hideEvent(event);
}

void TFrmAbout::changeEvent(QEvent* event) {
    if (lblSoftName && (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)) {
        styleSoftName();
        fitToTexts();
    }
    QWidget::changeEvent(event);
}

bool TFrmAbout::eventFilter(QObject* watched, QEvent* event) {
    // A click is a left-button release over the logo; the labels and the rest of the
    // window do nothing.
    if (watched == imgLogo && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && imgLogo->rect().contains(mouse->position().toPoint())) imgLogoClick();
    }
    return QWidget::eventFilter(watched, event);
}
