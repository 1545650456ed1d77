// Translating windows from the language files beside the executable (or, for an installed
// program, in its data folder). Nothing is cached:
// every key is read from the file as it is at that moment, so an edited file takes effect
// at the next call.
#include "LangHelper.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QWidget>

#include "lang/IniFile.h"

namespace {

constexpr const char* kSection = "Translations";
constexpr const char* kCaptionProperty = "pixmuterCaption";

QString& folderOverride() {
    static QString folder;
    return folder;
}

QString languageFile(const QString& language) {
    const QString folder = LanguageFolder();
    // Without a known folder there is no language file; the working directory must not stand in.
    return folder.isEmpty() ? QString() : folder + language + QStringLiteral(".ini");
}

class Translator {
public:
    explicit Translator(const QString& language) : m_path(languageFile(language).toStdString()) {}

    // The key's text, or `current` when the file lacks it.
    QString text(const QString& name, const char* suffix, const QString& current) const {
        if (m_path.empty()) return current;
        const std::string key = (name + QLatin1String(suffix)).toStdString();
        return QString::fromStdString(pix::readIniString(m_path, kSection, key, current.toStdString()));
    }

    template <typename Object, typename Getter, typename Setter>
    void apply(Object* object, const char* suffix, Getter get, Setter set) const {
        const QString current = (object->*get)();
        const QString translated = text(object->objectName(), suffix, current);
        if (translated != current) (object->*set)(translated);
    }

private:
    std::string m_path;
};

bool keepsItsText(const QObject* object) { return object->property("pixmuterKeepText").toBool(); }

// A menu's title is translated through the menu itself; its action carries no name of its own.
bool isMenuAction(const QAction* action) {
    const auto* menu = qobject_cast<const QMenu*>(action->parent());
    return menu && menu->menuAction() == action;
}

void translateOne(QObject* object, const Translator& tr) {
    if (keepsItsText(object)) return;
    if (auto* label = qobject_cast<QLabel*>(object)) {
        // A label that shows a picture is an image, not a caption.
        if (label->pixmap().isNull() && !label->movie()) tr.apply(label, ".Caption", &QLabel::text, &QLabel::setText);
    } else if (auto* check = qobject_cast<QCheckBox*>(object)) {
        tr.apply(check, ".Caption", &QCheckBox::text, &QCheckBox::setText);
    } else if (auto* group = qobject_cast<QGroupBox*>(object)) {
        tr.apply(group, ".Caption", &QGroupBox::title, &QGroupBox::setTitle);
    } else if (auto* button = qobject_cast<QPushButton*>(object)) {
        tr.apply(button, ".Caption", &QPushButton::text, &QPushButton::setText);
        tr.apply(button, ".Hint", &QPushButton::toolTip, &QPushButton::setToolTip);
    } else if (auto* menu = qobject_cast<QMenu*>(object)) {
        tr.apply(menu, ".Caption", &QMenu::title, &QMenu::setTitle);
    } else if (auto* action = qobject_cast<QAction*>(object)) {
        if (isMenuAction(action)) return;
        if (action->property(kCaptionProperty).isValid()) {
            // The entry shows more than its caption (a choice in force): the window makes
            // the shown text from the caption whenever this changes.
            const QString current = action->property(kCaptionProperty).toString();
            const QString translated = tr.text(action->objectName(), ".Caption", current);
            if (translated != current) action->setProperty(kCaptionProperty, translated);
        } else {
            tr.apply(action, ".Caption", &QAction::text, &QAction::setText);
        }
    }
}

// Grids and lists hold texts the program writes; another window (the About window is a
// child of the main window) is a form of its own and is translated on its own.
bool isOutsideTheForm(const QObject* object) {
    if (qobject_cast<const QAbstractItemView*>(object) || qobject_cast<const QComboBox*>(object)) return true;
    const auto* widget = qobject_cast<const QWidget*>(object);
    return widget && widget->isWindow() && !qobject_cast<const QMenu*>(widget);
}

// Depth-first in creation order: the closest thing Qt has to the order in which a form
// owns its components (design first, then what was made at run time).
void translateChildren(QObject* parent, const Translator& tr) {
    const QObjectList children = parent->children();  // a copy: translating must not disturb the walk
    for (QObject* child : children) {
        if (isOutsideTheForm(child)) continue;
        translateOne(child, tr);
        translateChildren(child, tr);
    }
}

}  // namespace

QStringList GetLanguageList() {
    const QString folder = LanguageFolder();
    QStringList list;
    if (folder.isEmpty()) return list;
    for (const std::string& name : pix::languageNamesIn(folder.toStdString())) list << QString::fromStdString(name);
    return list;
}

void ApplyLanguage(QWidget* form, const QString& language) {
    if (!form) return;
    const Translator tr(language);
    tr.apply(form, ".Caption", &QWidget::windowTitle, &QWidget::setWindowTitle);
    translateChildren(form, tr);
}

QString GetTranslation(const QString& language, const QString& key) {
    const std::string path = languageFile(language).toStdString();
    if (path.empty()) return {};
    return QString::fromStdString(pix::readIniString(path, kSection, key.toStdString(), std::string()));
}

QString LanguageFolderFor(const QString& executableFolder) {
    if (executableFolder.isEmpty()) return {};
    const std::string beside = executableFolder.toStdString();
    if (!pix::languageNamesIn(beside).empty()) return executableFolder;
    // A system install may not put data into bin/; the files go to <prefix>/share instead.
    // Derived from where the executable lies, so a relocated tree finds its own files.
    QString installed = executableFolder;
    if (!installed.endsWith(QLatin1Char('/')) && !installed.endsWith(QLatin1Char('\\'))) installed += QLatin1Char('/');
    installed += QStringLiteral("../share/pixmuter/languages/");
    if (!pix::languageNamesIn(installed.toStdString()).empty()) return installed;
    return executableFolder;
}

QString LanguageFolder() {
    if (!folderOverride().isEmpty()) return folderOverride();
    // Asked again on every call: a language file dropped beside the program takes effect at once.
    return LanguageFolderFor(QString::fromStdString(pix::executableFolder()));
}

void SetLanguageFolderForTesting(const QString& folder) {
    QString f = folder;
    if (!f.isEmpty() && !f.endsWith(QLatin1Char('/')) && !f.endsWith(QLatin1Char('\\'))) f += QLatin1Char('/');
    folderOverride() = f;
}
