#pragma once
// The small dialogs of the Options menu. Each is a form of its own, translated with the
// language in force when it is made, and answers through exec() like any dialog; the
// controls are public, as the windows' are, so that a test can fill them in.
#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSpinBox;

// Quality of the lossy targets and the lossless switch of the targets that have both.
class TFrmQuality : public QDialog {
    Q_OBJECT
public:
    TFrmQuality(QWidget* owner, const QString& language, int quality, bool lossless);

    QLabel* lblQuality = nullptr;
    QSlider* tbQuality = nullptr;
    QSpinBox* seQuality = nullptr;
    QCheckBox* cbLossless = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

    int quality() const;
    bool lossless() const;
};

// The largest length of the longer side.
class TFrmFitWithin : public QDialog {
    Q_OBJECT
public:
    TFrmFitWithin(QWidget* owner, const QString& language, unsigned pixels);

    QLabel* lblFitWithin = nullptr;
    QSpinBox* seFitWithin = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

    unsigned pixels() const;
};

// The name of the subfolder made beside each source. OK stays disabled while the name
// is not one folder's name.
class TFrmSubfolder : public QDialog {
    Q_OBJECT
public:
    TFrmSubfolder(QWidget* owner, const QString& language, const QString& name);

    QLabel* lblSubfolder = nullptr;
    QLineEdit* edSubfolder = nullptr;
    QLabel* lblSubfolderRule = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

    QString name() const;

private:
    void nameEdited();
};

// One level of folder as the batch takes it (pix::subfolderNameProblem: not empty, not "."
// or "..", no separator of either system), and short enough for the file system.
bool IsValidSubfolderName(const QString& name);

// The largest side the Fit within dialog accepts; far beyond what the engine decodes.
inline constexpr int kMaxFitWithin = 1'000'000;
// What the Fit within dialog offers before the user has chosen a size.
inline constexpr unsigned kDefaultFitWithin = 1920;
