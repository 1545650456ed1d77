#pragma once
// Translating windows from the language files beside the executable or in its data folder.
#include <QString>
#include <QStringList>

class QWidget;

// Language names found beside the executable, ordered by name without regard to case.
QStringList GetLanguageList();

// Replaces the captions (and button hints) of `form` and the components it owns with the
// texts of the language's file, section "Translations"; a missing key leaves its text.
// Widgets with the dynamic property "pixmuterKeepText" set to true are never touched. A menu
// entry with the dynamic property "pixmuterCaption" has that property translated instead of
// its text (its owner shows the caption with more, such as the choice in force).
void ApplyLanguage(QWidget* form, const QString& language);

// The text of `key` in the language's file, or the empty text.
QString GetTranslation(const QString& language, const QString& key);

// The folder searched for language files: the executable's folder when any "*.ini" lies
// there, else "../share/pixmuter/languages/" beside it when that holds any, else the
// executable's folder. Tests may point it elsewhere.
QString LanguageFolder();
// The same choice for an executable in `executableFolder` (ending with its separator).
QString LanguageFolderFor(const QString& executableFolder);
void SetLanguageFolderForTesting(const QString& folder);
