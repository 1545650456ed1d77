// Placeholder until the About window is written.
#include "AboutFrm.h"

TFrmAbout::TFrmAbout(QWidget* owner, std::function<QString()> currentLanguage)
    : QWidget(owner, Qt::Window), m_currentLanguage(std::move(currentLanguage)) {
    setObjectName("FrmAbout");
    setWindowTitle("Version Information");
}

void TFrmAbout::FormShow() {}
void TFrmAbout::imgLogoClick() {}
