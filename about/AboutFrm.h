#pragma once
// The About window: product name, version, date and terms of use under the logo.
#include <QWidget>
#include <functional>

class QLabel;

class TFrmAbout : public QWidget {
    Q_OBJECT
public:
    // `owner` is the main window (the About window stays in front of it);
    // `currentLanguage` reads the main window's language in force.
    TFrmAbout(QWidget* owner, std::function<QString()> currentLanguage);

    QLabel* imgLogo = nullptr;
    QLabel* lblSoftName = nullptr;
    QLabel* lblLicense = nullptr;
    QLabel* lblVersion = nullptr;
    QLabel* lblLastUpdated = nullptr;

public slots:
    void FormShow();
    void imgLogoClick();

private:
    std::function<QString()> m_currentLanguage;
};
