/*
 * Supplies the program's title, its folder and an event pump. The title is worked out once, on
 * first use, and the folder can be redirected by a value that lasts for the life of the process.
 */
#include "app/AppInfo.h"

#include <QCoreApplication>

namespace vellumate {

QString DeriveApplicationTitle(const QString& productName) {
    QString title = productName;
    // The do-while cuts at least once: "A B C" becomes "A B" when 40 characters or fewer, and a
    // name with no blank is returned whole.
    do {
        const qsizetype blank = title.lastIndexOf(QLatin1Char(' '));
        if (blank < 0) break;
        title.truncate(blank);
    } while (title.size() > 40);
    return title;
}

const QString& ApplicationTitle() {
    static const QString title = DeriveApplicationTitle(kProductName);
    return title;
}

namespace {
QString& ProgramFolderOverride() {
    static QString folder;
    return folder;
}
}  // namespace

QString ProgramFolder() {
    if (!ProgramFolderOverride().isEmpty()) return ProgramFolderOverride();
    return QCoreApplication::applicationDirPath();
}

void SetProgramFolderForTesting(const QString& folder) { ProgramFolderOverride() = folder; }

void ProcessPendingEvents() {
    if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
}

}  // namespace vellumate
