#pragma once
// The About window: product name, version, date and terms of use under the logo.
#include <QPoint>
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
    // Runs each time the window goes from hidden to shown, before it is drawn.
    void FormShow();
    void imgLogoClick();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Sizes the labels to their texts and the window around them (never smaller than the design).
    void fitToTexts();
    // Bold, one point larger than the window's font, in the highlight colour.
    void styleSoftName();

    std::function<QString()> m_currentLanguage;
    bool m_placed = false;  // shown before: comes back where it was left, not centred
    QPoint m_lastPosition;
};
