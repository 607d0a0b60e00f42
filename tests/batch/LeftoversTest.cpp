// What dead runs of the converter leave, and what a start removes of it: parts of gone processes
// go, what a live run (this one) or a writer still holding its file uses stays.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "batch/Leftovers.h"
#include "support/TempDir.h"

namespace vellumate::batch {
namespace {

using testing::TempDir;

// The number of a process that has just ended (and so is no one's for now).
qint64 GonePid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST(Leftovers, PartsOfGoneRunsGoAndTheRestStays) {
    TempDir dir;
    const qint64 gone = GonePid();
    const qint64 self = ::getpid();
    QFile held(dir.Path("out/.nconvert-Held01"));
    dir.Write("out/.nconvert-Held01");
    ASSERT_TRUE(held.open(QIODevice::Append));  // a rasteriser still writing it
    const struct {
        QString name;
        bool removed;
    } cases[] = {
        {QString(".vellumate-convert-%1-3.tiff").arg(gone), true},
        {QString(".vellumate-convert-%1-move").arg(gone), true},
        // the private names of a file being moved or written into place
        {QString(".vellumate-convert-%1-move-3kq9z1").arg(gone), true},
        {QString(".vellumate-convert-%1-1x7ab0c").arg(gone), true},
        {QString(".vellumate-convert-%1-move-3kq9z1").arg(self), false},
        {".nconvert-Ab12Cd", true},
        {QString(".vellumate-convert-%1-3.tiff").arg(self), false},  // a run still going
        {QString(".vellumate-convert-%1-move").arg(self), false},
        {".nconvert-Held01", false},
        {QString(".vellumate-convert-%1-3.tif").arg(gone), false},  // not a name of ours
        {".nconvert-toolongname", false},
        {"letter.tiff", false},
    };
    for (const auto& c : cases) {
        if (!QFileInfo::exists(dir.Path("out/" + c.name))) dir.Write("out/" + c.name);
    }
    // A link under a part's name is not followed, nor removed: only files of ours go.
    const QString target = dir.Write("elsewhere/keep.txt");
    const QString link = dir.MakeDir("done") + QString("/.vellumate-convert-%1-move").arg(gone);
    ASSERT_TRUE(QFile::link(target, link));

    RemoveDeadParts({dir.Path("out"), dir.Path("done"), dir.Path("out"), QString()});
    for (const auto& c : cases) {
        EXPECT_EQ(QFileInfo::exists(dir.Path("out/" + c.name)), !c.removed) << c.name.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(target));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
}

TEST(Leftovers, RunFoldersOfGoneRunsGoWithTheirContent) {
    TempDir dir;
    const QByteArray before = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    const QString ours = RunFolderTemplate();
    EXPECT_TRUE(ours.startsWith(dir.path() + QString("/vellumate-convert-%1-").arg(::getpid())))
        << ours.toStdString();
    const QString gone = QString("vellumate-convert-%1-Xy12Zq").arg(GonePid());
    const QString live = QString("vellumate-convert-%1-Ab34Cd").arg(::getpid());
    dir.Write(gone + "/office-0/profile/user/registrymodifications.xcu");
    dir.Write(live + "/office-0/profile/user/registrymodifications.xcu");
    dir.Write("vellumate-convert-notarun/file");
    EndDeadRuns();
    EXPECT_FALSE(QFileInfo::exists(dir.Path(gone)));
    EXPECT_TRUE(QFileInfo::exists(dir.Path(live + "/office-0/profile/user")));
    EXPECT_TRUE(QFileInfo::exists(dir.Path("vellumate-convert-notarun/file")));
    if (before.isNull()) {
        qunsetenv("TMPDIR");
    } else {
        qputenv("TMPDIR", before);
    }
}

}  // namespace
}  // namespace vellumate::batch
