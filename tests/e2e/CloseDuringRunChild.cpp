// The program as a user runs it, for the end-to-end close test: the real window (offscreen), the
// real conversion pieces and the real way out of the program when the window closes. It converts
// one document and closes its window at the moment it is told to, then ends through the window's
// own close path; the test looks at what is left once it has gone.
//
// Arguments: <settings folder> <document> <output folder> <moment> <note file>
// Moments: "office" (an office process of this run is alive), "job" (the document's print job
// waits in the queue), "pdf" (the document's PDF exists, during the pause before it is read).
// The note file receives this process's id and the office profile folders alive at the close.
// Exit codes: 0 the window's close path ended the program; 3 the run ended without the moment.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/Application.h"
#include "platform/TempFolder.h"
#include "support/FakeDialogs.h"
#include "tools/nconvert/RasteriserResource.h"

using namespace vellumate;

namespace {

QStringList OfficeProfiles() {
    return QDir(QDir::tempPath()).entryList({"vellumate-office-*"}, QDir::Dirs | QDir::Hidden);
}

// An office process started by this program: its command line names our private profile.
bool OfficeOfOursRunning() {
    const QByteArray mark = QFile::encodeName(QDir::tempPath() + "/vellumate-office-");
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        entry.toInt(&number);
        if (!number) continue;
        QFile cmdline("/proc/" + entry + "/cmdline");
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = cmdline.readAll();
        if (line.contains("soffice") && line.contains(mark)) return true;
    }
    return false;
}

bool JobWaiting() {
    QProcess lpstat;
    lpstat.start("lpstat", {"-o", "Tallowmere_PDF_Writer"});
    lpstat.waitForFinished(10000);
    return !lpstat.readAllStandardOutput().trimmed().isEmpty();
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s settings document output moment note\n", argv[0]);
        return 2;
    }
    const QString settings = QString::fromLocal8Bit(argv[1]);
    const QString document = QString::fromLocal8Bit(argv[2]);
    const QString output = QString::fromLocal8Bit(argv[3]);
    const QString moment = QString::fromLocal8Bit(argv[4]);
    const QString note = QString::fromLocal8Bit(argv[5]);

    vellumate::testing::FakeDialogs dialogs;
    ApplicationParts parts;
    parts.settings = SettingsStore(settings);
    parts.loadRasteriser = LoadRasteriserResource;
    parts.dialogs = &dialogs;
    parts.draw = [] { return 1; };
    Application program(std::move(parts));
    program.Start();
    program.window().text1->setText(output + "/");
    dialogs.openFilesAnswers.push_back([document] { return document; });
    QTest::mouseClick(program.window().pushButton1, Qt::LeftButton);

    const QString pdf = TempFolder() + "/" + QFileInfo(document).completeBaseName() + ".pdf";
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const bool reached = (moment == "office" && OfficeOfOursRunning()) ||
                             (moment == "job" && JobWaiting()) ||
                             (moment == "pdf" && QFileInfo(pdf).isFile());
        if (!reached) return;
        watch.stop();
        QFile file(note);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QByteArray::number(getpid()) + "\n");
            for (const QString& profile : OfficeProfiles())
                file.write(QFile::encodeName(QDir::tempPath() + "/" + profile) + "\n");
            file.close();
        }
        program.window().close();  // the program ends in here
    });
    watch.start(50);
    QTest::mouseClick(program.window().pushButton2, Qt::LeftButton);
    std::fprintf(stderr, "the run ended before the moment \"%s\"; shown:\n%s\n", argv[4],
                 qPrintable(dialogs.MessageTexts().join("\n")));
    return 3;
}
