/*
 * Hands paths and addresses to the desktop's default handlers, and reports the user's desktop
 * folder without trailing slashes.
 */
#include "platform/qt/QtShell.h"

#include <QDesktopServices>
#include <QStandardPaths>
#include <QUrl>

#include "diag/Failure.h"

namespace vellumate {

bool QtShell::Open(const QString& pathOrUrl) {
    QString target = pathOrUrl;
    // A quoted "/a b.pdf" loses its quotes and opens /a b.pdf as a local file; text that does not
    // start with a slash is parsed as a URL.
    if (target.size() >= 2 && target.startsWith(QLatin1Char('"')) &&
        target.endsWith(QLatin1Char('"'))) {
        target = target.mid(1, target.size() - 2);
    }
    const QUrl url =
        target.startsWith(QLatin1Char('/')) ? QUrl::fromLocalFile(target) : QUrl(target);
    return QDesktopServices::openUrl(url);
}

QString QtShell::DesktopFolder() const {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (folder.isEmpty()) {
        throw Failure(FailureCode::kPathNotFound, QStringLiteral("The desktop folder is unknown"));
    }
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    return folder;
}

}  // namespace vellumate
