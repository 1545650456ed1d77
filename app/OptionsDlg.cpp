#include "OptionsDlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "batch/BatchOptions.h"
#include "lang/LangHelper.h"

namespace {

// Longest file name Linux and Windows file systems take (bytes here, UTF-16 units there).
constexpr int kMaxNameBytes = 255;

QLabel* makeLabel(QWidget* parent, const char* name, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);  // a language file supplies words, not markup
    return label;
}

// The dialog's frame: fixed size, no help button, the program's icon, its name for the
// translation and a title the translation replaces.
void setUpDialog(QDialog* dialog, const char* name, const QString& title) {
    dialog->setObjectName(QLatin1String(name));
    dialog->setWindowTitle(title);
    dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    dialog->setWindowIcon(QIcon(QStringLiteral(":/pixmuter/pixmuter.png")));
    // A window does not take its owner's font by itself; the dialogs look like the window.
    if (dialog->parentWidget()) dialog->setFont(dialog->parentWidget()->font());
}

// OK and Cancel in the desktop's order, named for the translation; Cancel shares its key
// with the main window's Cancel button.
QDialogButtonBox* makeButtons(QDialog* dialog, QPushButton*& ok, QPushButton*& cancel) {
    auto* box = new QDialogButtonBox(dialog);
    ok = new QPushButton(QStringLiteral("OK"), box);
    ok->setObjectName(QStringLiteral("btnOk"));
    ok->setDefault(true);
    cancel = new QPushButton(QStringLiteral("Cancel"), box);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    box->addButton(ok, QDialogButtonBox::AcceptRole);
    box->addButton(cancel, QDialogButtonBox::RejectRole);
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

// Translated once made, then sized to the translated texts, never below their needs.
void finishDialog(QDialog* dialog, const QString& language) {
    ApplyLanguage(dialog, language);
    dialog->layout()->setSizeConstraint(QLayout::SetFixedSize);
    dialog->adjustSize();
}

}  // namespace

bool IsValidSubfolderName(const QString& name) {
    // The batch's own rule, so that the dialog never takes a name the drop would refuse;
    // the length is the file system's, which would fail every row otherwise.
    const QByteArray bytes = QFile::encodeName(name);
    return pix::subfolderNameProblem(bytes.toStdString()).empty() && bytes.size() <= kMaxNameBytes;
}

TFrmQuality::TFrmQuality(QWidget* owner, const QString& language, int quality, bool lossless) : QDialog(owner) {
    setUpDialog(this, "FrmQuality", QStringLiteral("Quality"));
    lblQuality = makeLabel(this, "lblQuality", QStringLiteral("Quality of Jpg, Webp, Avif and Jxl (1-100):"));
    tbQuality = new QSlider(Qt::Horizontal, this);
    tbQuality->setObjectName(QStringLiteral("tbQuality"));
    tbQuality->setRange(1, 100);
    tbQuality->setPageStep(10);
    seQuality = new QSpinBox(this);
    seQuality->setObjectName(QStringLiteral("seQuality"));
    seQuality->setRange(1, 100);
    lblQuality->setBuddy(seQuality);
    cbLossless = new QCheckBox(QStringLiteral("Lossless when possible (Webp, Jxl)"), this);
    cbLossless->setObjectName(QStringLiteral("cbLossless"));

    connect(tbQuality, &QSlider::valueChanged, seQuality, &QSpinBox::setValue);
    connect(seQuality, &QSpinBox::valueChanged, tbQuality, &QSlider::setValue);
    seQuality->setValue(quality);
    cbLossless->setChecked(lossless);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblQuality);
    auto* row = new QHBoxLayout;
    row->addWidget(tbQuality, 1);
    row->addWidget(seQuality);
    layout->addLayout(row);
    layout->addWidget(cbLossless);
    layout->addWidget(makeButtons(this, btnOk, btnCancel));
    tbQuality->setMinimumWidth(fontMetrics().horizontalAdvance(QLatin1Char('0')) * 20);
    finishDialog(this, language);
    seQuality->setFocus();
    seQuality->selectAll();
}

int TFrmQuality::quality() const { return seQuality->value(); }

bool TFrmQuality::lossless() const { return cbLossless->isChecked(); }

TFrmFitWithin::TFrmFitWithin(QWidget* owner, const QString& language, unsigned pixels) : QDialog(owner) {
    setUpDialog(this, "FrmFitWithin", QStringLiteral("Fit within"));
    lblFitWithin = makeLabel(this, "lblFitWithin", QStringLiteral("Longer side at most (pixels):"));
    seFitWithin = new QSpinBox(this);
    seFitWithin->setObjectName(QStringLiteral("seFitWithin"));
    seFitWithin->setRange(1, kMaxFitWithin);
    seFitWithin->setValue(pixels == 0 ? static_cast<int>(kDefaultFitWithin)
                                      : static_cast<int>(std::min<unsigned>(pixels, kMaxFitWithin)));
    lblFitWithin->setBuddy(seFitWithin);

    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(lblFitWithin);
    row->addWidget(seFitWithin);
    layout->addLayout(row);
    layout->addWidget(makeButtons(this, btnOk, btnCancel));
    finishDialog(this, language);
    seFitWithin->setFocus();
    seFitWithin->selectAll();
}

unsigned TFrmFitWithin::pixels() const { return static_cast<unsigned>(seFitWithin->value()); }

TFrmSubfolder::TFrmSubfolder(QWidget* owner, const QString& language, const QString& name) : QDialog(owner) {
    setUpDialog(this, "FrmSubfolder", QStringLiteral("Subfolder"));
    lblSubfolder = makeLabel(this, "lblSubfolder", QStringLiteral("Name of the subfolder:"));
    edSubfolder = new QLineEdit(name, this);
    edSubfolder->setObjectName(QStringLiteral("edSubfolder"));
    edSubfolder->setMaxLength(kMaxNameBytes);
    lblSubfolder->setBuddy(edSubfolder);
    lblSubfolderRule = makeLabel(this, "lblSubfolderRule",
                                 QStringLiteral("One folder name: not empty, not \u201C.\u201D or \u201C..\u201D, "
                                                "without \u201C/\u201D or \u201C\\\u201D"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblSubfolder);
    layout->addWidget(edSubfolder);
    layout->addWidget(lblSubfolderRule);
    layout->addWidget(makeButtons(this, btnOk, btnCancel));
    edSubfolder->setMinimumWidth(fontMetrics().horizontalAdvance(QLatin1Char('x')) * 30);
    connect(edSubfolder, &QLineEdit::textChanged, this, &TFrmSubfolder::nameEdited);
    nameEdited();
    finishDialog(this, language);
    edSubfolder->setFocus();
    edSubfolder->selectAll();
}

QString TFrmSubfolder::name() const { return edSubfolder->text(); }

void TFrmSubfolder::nameEdited() {
    const bool valid = IsValidSubfolderName(edSubfolder->text());
    btnOk->setEnabled(valid);
    // The rule is always there to read; it turns red while the name breaks it.
    QPalette palette = lblSubfolderRule->palette();
    palette.setColor(QPalette::WindowText, valid ? this->palette().color(QPalette::WindowText) : QColor(255, 0, 0));
    lblSubfolderRule->setPalette(palette);
}
