#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace vellumate::testing {

// A temporary folder removed with the test, with small helpers to fill it.
class TempDir {
public:
    TempDir() { dir_.setAutoRemove(true); }
    // One in the given folder (another file system than the usual temporary folder's).
    explicit TempDir(const QString& under)
        : dir_(under + QStringLiteral("/vellumate-test-XXXXXX")) {
        dir_.setAutoRemove(true);
    }
    QString path() const { return dir_.path(); }
    QString Path(const QString& relative) const {
        return dir_.path() + QLatin1Char('/') + relative;
    }
    QString MakeDir(const QString& relative) const {
        QDir().mkpath(Path(relative));
        return Path(relative);
    }
    QString Write(const QString& relative, const QByteArray& bytes = QByteArray("x")) const {
        const QString full = Path(relative);
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        if (file.open(QIODevice::WriteOnly)) file.write(bytes);
        return full;
    }

private:
    QTemporaryDir dir_;
};

}  // namespace vellumate::testing
