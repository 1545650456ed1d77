// Placeholder until translation is written.
#include "LangHelper.h"

#include <QWidget>

QStringList GetLanguageList() { return {}; }
void ApplyLanguage(QWidget*, const QString&) {}
QString GetTranslation(const QString&, const QString&) { return {}; }
QString LanguageFolder() { return {}; }
void SetLanguageFolderForTesting(const QString&) {}
