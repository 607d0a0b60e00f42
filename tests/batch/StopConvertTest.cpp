// Stops, kills and bounds of vellumate-convert end to end: the real program, the real LibreOffice
// and our rasteriser. A stop (Ctrl-C to the terminal's group, SIGTERM to the group, a service
// manager's SIGTERM to every process) interrupts the documents in flight, never fails them; a
// killed run's leftovers are removed by the next start; an office past its memory bound fails its
// document alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <tiffio.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <functional>

#include "platform/OfficeNames.h"
#include "platform/Process.h"
#include "support/ConverterDocuments.h"
#include "support/TempDir.h"

namespace vellumate::testing {
namespace {

int TiffPages(const QString& path) {
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff) return 0;
    int pages = 0;
    do {
        ++pages;
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return pages;
}

int Converted(const QString& report) {
    int ok = 0;
    for (const QJsonObject& line : ReportLines(report)) ok += line["status"].toString() == "ok";
    return ok;
}

QStringList Failures(const QString& report) {
    QStringList failed;
    for (const QJsonObject& line : ReportLines(report)) {
        if (line["status"].toString() != "ok" && line["status"].toString() != "skipped") {
            failed << line["input"].toString() + ": " + line["reason"].toString();
        }
    }
    return failed;
}

QByteArray CommandLine(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every live process below pid (not pid itself), parents before children.
QList<qint64> Descendants(qint64 pid) {
    QMultiHash<qint64, qint64> children;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        const QList<QByteArray> fields = platform::ProcessStatFields(entry);
        if (entry.toLongLong() > 0 && fields.size() > 1 && fields[0] != "Z") {
            children.insert(fields[1].toLongLong(), entry.toLongLong());
        }
    }
    QList<qint64> found;
    QList<qint64> pending{pid};
    while (!pending.isEmpty()) {
        for (qint64 child : children.values(pending.takeFirst())) {
            found << child;
            pending << child;
        }
    }
    return found;
}

// A document in the rasteriser: an nconvert child, or the converter rendering in-process, which
// writes the TIFF to a hidden ".nconvert-" file beside its output.
bool RasteriserRunning(qint64 pid) {
    for (qint64 child : Descendants(pid)) {
        if (CommandLine(child).contains("/nconvert")) return true;
    }
    const QString fds = "/proc/" + QString::number(pid) + "/fd";
    for (const QString& fd :
         QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFile::symLinkTarget(fds + "/" + fd).contains("/.nconvert-")) return true;
    }
    return false;
}

// Whether the process has blocked SIGTERM to wait for it on a thread of its own (its stop
// handling is in place).
bool StopSignalsTaken(qint64 pid) {
    QFile status("/proc/" + QString::number(pid) + "/status");
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("SigBlk:")) continue;
        bool ok = false;
        const qulonglong blocked = line.mid(7).trimmed().toULongLong(&ok, 16);
        return ok && (blocked & (1ULL << (SIGTERM - 1))) != 0;
    }
    return false;
}

// Processes of a run: its office processes' pipes are named after its process id.
QList<qint64> OfficesOf(qint64 pid) {
    const QByteArray ours = "vellumate-convert-" + QByteArray::number(pid) + "-";
    QList<qint64> found;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        const QList<QByteArray> fields = platform::ProcessStatFields(entry);
        if (entry.toLongLong() > 0 && !fields.isEmpty() && fields[0] != "Z" &&
            CommandLine(entry.toLongLong()).contains(ours)) {
            found << entry.toLongLong();
        }
    }
    return found;
}

QStringList RunSockets(qint64 pid) {
    return QDir("/tmp").entryList({"OSL_PIPE_*vellumate-convert-" + QString::number(pid) + "-*"},
                                  QDir::System | QDir::AllEntries);
}

enum class Stop { CtrlC, GroupTerm, ServiceStop };

const char* StopName(Stop stop) {
    switch (stop) {
        case Stop::CtrlC:
            return "Ctrl-C to the group";
        case Stop::GroupTerm:
            return "SIGTERM to the group";
        case Stop::ServiceStop:
            break;
    }
    return "SIGTERM to every process";
}

// One run of the converter as a terminal or a service manager runs it: the leader of a process
// group of its own, with a private temporary folder.
class Converter {
public:
    explicit Converter(const QString& temp) : temp_(temp) {}
    ~Converter() {
        if (process_ && process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished(10000);
        }
    }

    void Start(const QStringList& arguments) {
        process_ = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", temp_);
        environment.remove("TEMP");
        process_->setProcessEnvironment(environment);
        process_->setChildProcessModifier([] { ::setpgid(0, 0); });
        process_->start(ConverterBin() + "/vellumate-convert", arguments);
        ASSERT_TRUE(process_->waitForStarted(10000));
        pid_ = process_->processId();
    }

    // Stops it the way `stop` names; returns the exit code (-1 when it did not end normally).
    int StopAndWait(Stop stop) {
        const pid_t pid = static_cast<pid_t>(pid_);
        switch (stop) {
            case Stop::CtrlC:
                ::kill(-pid, SIGINT);
                break;
            case Stop::GroupTerm:
                ::kill(-pid, SIGTERM);
                break;
            case Stop::ServiceStop:
                // As a service manager does with every process of the service (the children
                // first: the worst order for telling a stop from a crash).
                for (qint64 child : Descendants(pid_)) ::kill(static_cast<pid_t>(child), SIGTERM);
                ::kill(pid, SIGTERM);
                break;
        }
        return Wait(60000);
    }

    int Wait(int timeoutMs) {
        EXPECT_TRUE(process_->waitForFinished(timeoutMs)) << "vellumate-convert did not end";
        out_ += QString::fromUtf8(process_->readAllStandardOutput());
        out_ += QString::fromUtf8(process_->readAllStandardError());
        return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
    }

    // Reads what it printed so far.
    const QString& Output() {
        out_ += QString::fromUtf8(process_->readAllStandardOutput());
        return out_;
    }

    bool Running() const { return process_->state() == QProcess::Running; }
    qint64 Pid() const { return pid_; }

private:
    QString temp_;
    std::unique_ptr<QProcess> process_;
    qint64 pid_ = 0;
    QString out_;
};

class StopConvert : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ConverterOfficeInstalled())
            GTEST_SKIP() << "LibreOffice or the office plug-in is not installed";
    }
};

// Each stop, five times over one batch: each run is stopped with a document in the rasteriser
// (or, every other time, in the office); nothing is ever reported failed, and what a stop
// interrupted is converted by the next run.
TEST_F(StopConvert, BatchStoppedFiveTimesEachWayFailsNothingAndTheNextRunFinishesIt) {
    for (const Stop stop : {Stop::CtrlC, Stop::GroupTerm, Stop::ServiceStop}) {
        SCOPED_TRACE(StopName(stop));
        TempDir dir;
        const QString temp = dir.MakeDir("tmp");
        QStringList inputs;
        // Enough work that each of the five stops still finds some, and pages full of text:
        // rendering in-process takes a nearly empty page in a few milliseconds, too short a
        // while to be caught in.
        constexpr int kDocuments = 40;
        constexpr int kPages = 8;
        for (int i = 1; i <= kDocuments; ++i) {
            inputs << dir.Write(QString("in/doc%1.rtf").arg(i, 2, 10, QLatin1Char('0')),
                                RtfOfFullPages(kPages, "Document " + QByteArray::number(i)));
        }
        const QStringList options{"-j",          "2", "--skip-existing", "-o", dir.Path("out"),
                                  dir.Path("in")};
        const int expected = stop == Stop::CtrlC ? 128 + SIGINT : 128 + SIGTERM;
        for (int round = 1; round <= 5; ++round) {
            SCOPED_TRACE(round);
            const QString report = dir.Path(QString("run%1.jsonl").arg(round));
            Converter converter(temp);
            converter.Start(options + QStringList{"--report", report});
            // In the rasteriser, or (every other round) once the office has the next document.
            const bool inRasteriser = round % 2 == 1;
            const bool caught = WaitFor(
                [&] {
                    if (!converter.Running()) return true;
                    if (inRasteriser) return RasteriserRunning(converter.Pid());
                    return Converted(report) > 0 && !RasteriserRunning(converter.Pid());
                },
                180000, 10);
            ASSERT_TRUE(caught && converter.Running())
                << "the batch ended before it could be stopped\n"
                << converter.Output().toStdString();
            const int code = converter.StopAndWait(stop);
            EXPECT_EQ(code, expected) << converter.Output().toStdString();
            EXPECT_TRUE(Failures(report).isEmpty()) << Failures(report).join('\n').toStdString();
            EXPECT_TRUE(converter.Output().contains("Interrupted"))
                << converter.Output().toStdString();
            EXPECT_FALSE(converter.Output().contains("Failed:"))
                << converter.Output().toStdString();
            EXPECT_TRUE(HiddenFiles(dir.Path("out")).isEmpty())
                << HiddenFiles(dir.Path("out")).join(' ').toStdString();
            EXPECT_TRUE(WaitFor([&] { return OfficesOf(converter.Pid()).isEmpty(); }, 10000));
        }
        // What the stops interrupted is converted now, and nothing is left behind.
        Converter last(temp);
        last.Start(options + QStringList{"--report", dir.Path("last.jsonl")});
        EXPECT_EQ(last.Wait(600000), 0) << last.Output().toStdString();
        EXPECT_TRUE(Failures(dir.Path("last.jsonl")).isEmpty());
        for (const QString& input : inputs) {
            const QString output = dir.Path("out/" + QFileInfo(input).completeBaseName() + ".tiff");
            EXPECT_EQ(TiffPages(output), kPages) << output.toStdString();
        }
        EXPECT_TRUE(QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }
}

// A watch stopped as a service manager stops it, five times: documents in flight stay in the
// inbox (none reaches failed/), and the next start converts them.
TEST_F(StopConvert, WatchStoppedByItsServiceManagerFiveTimesLeavesNothingInFailed) {
    TempDir dir;
    const QString temp = dir.MakeDir("tmp");
    QStringList names;
    for (int i = 1; i <= 20; ++i) {
        names << QString("doc%1.rtf").arg(i, 2, 10, QLatin1Char('0'));
        dir.Write("in/" + names.last(), RtfOfFullPages(8, "Document " + QByteArray::number(i)));
    }
    const QStringList options{"--watch",      dir.Path("in"),
                              "-o",           dir.Path("out"),
                              "--done-dir",   dir.Path("done"),
                              "--failed-dir", dir.Path("failed"),
                              "--report",     dir.Path("report.jsonl"),
                              "-j",           "2",
                              "--settle",     "0"};
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        Converter watch(temp);
        watch.Start(options);
        const bool inRasteriser = round % 2 == 1;
        const int doneBefore = Files(dir.Path("done")).size();
        ASSERT_TRUE(WaitFor(
            [&] {
                // A watch that has converted everything waits for more: nothing left to stop.
                if (!watch.Running() || Files(dir.Path("in")).isEmpty()) return true;
                if (inRasteriser) return RasteriserRunning(watch.Pid());
                return Files(dir.Path("done")).size() > doneBefore &&
                       !RasteriserRunning(watch.Pid());
            },
            180000, 10));
        ASSERT_TRUE(watch.Running()) << watch.Output().toStdString();
        if (Files(dir.Path("in")).isEmpty()) break;  // all converted: nothing left to stop
        EXPECT_EQ(watch.StopAndWait(Stop::ServiceStop), 128 + SIGTERM)
            << watch.Output().toStdString();
        // Caught in the rasteriser, a document was in flight, unless it was the last one and
        // finished before the stop arrived; between documents there may be none.
        if (inRasteriser && !Files(dir.Path("in")).isEmpty()) {
            EXPECT_TRUE(watch.Output().contains("interrupted (converted at the next start)"))
                << watch.Output().toStdString();
        }
        EXPECT_TRUE(Files(dir.Path("failed")).isEmpty())
            << Files(dir.Path("failed")).join(' ').toStdString() << "\n"
            << watch.Output().toStdString();
        EXPECT_TRUE(Failures(dir.Path("report.jsonl")).isEmpty())
            << Failures(dir.Path("report.jsonl")).join('\n').toStdString();
    }
    Converter last(temp);
    last.Start(options);
    // Stopped only once it has taken the stop signals over (a stop in its first instants ends it
    // by the signal itself).
    ASSERT_TRUE(WaitFor(
        [&] {
            return Files(dir.Path("done")).size() == names.size() && StopSignalsTaken(last.Pid());
        },
        300000))
        << last.Output().toStdString();
    EXPECT_EQ(last.StopAndWait(Stop::GroupTerm), 128 + SIGTERM);
    EXPECT_EQ(Files(dir.Path("done")), names);
    EXPECT_TRUE(Files(dir.Path("failed")).isEmpty());
    for (const QString& name : names) {
        EXPECT_EQ(TiffPages(dir.Path("out/" + QFileInfo(name).completeBaseName() + ".tiff")), 8)
            << name.toStdString();
    }
    EXPECT_TRUE(Failures(dir.Path("report.jsonl")).isEmpty());
}

// kill -9 of a batch (and of its rasteriser) leaves its offices waiting, its run folder, the
// offices' sockets and part files; the next run, here a --skip-existing one, removes them all.
TEST_F(StopConvert, TheRunAfterAKilledBatchLeavesNothingOfItBehind) {
    TempDir dir;
    const QString temp = dir.MakeDir("tmp");
    for (int i = 1; i <= 8; ++i) {
        dir.Write(QString("in/doc%1.rtf").arg(i),
                  RtfOfPages(6, "Document " + QByteArray::number(i)));
    }
    const QStringList options{"-j", "2", "--skip-existing", "-o", dir.Path("out"), dir.Path("in")};
    Converter killed(temp);
    killed.Start(options);
    ASSERT_TRUE(
        WaitFor([&] { return !killed.Running() || RasteriserRunning(killed.Pid()); }, 180000, 10));
    ASSERT_TRUE(killed.Running()) << killed.Output().toStdString();
    const qint64 pid = killed.Pid();
    const QStringList runFolders = QDir(temp).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(runFolders.size(), 1);
    QStringList profiles;
    for (const QString& office :
         QDir(temp + "/" + runFolders.first()).entryList({"office-*"}, QDir::Dirs)) {
        profiles << temp + "/" + runFolders.first() + "/" + office + "/profile";
    }
    // The converter and its rasteriser, as an out-of-memory killer or a crash would leave them.
    const QList<qint64> children = Descendants(pid);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (qint64 child : children) {
        if (CommandLine(child).contains("/nconvert")) ::kill(static_cast<pid_t>(child), SIGKILL);
    }
    killed.Wait(10000);
    // A move of a dead run, and a part of the killed run, as a crash between the steps leaves.
    dir.Write(QString("out/.vellumate-convert-%1-move").arg(pid), "moved");
    dir.Write(QString("out/.vellumate-convert-%1-7.tiff").arg(pid), "part");

    ASSERT_FALSE(OfficesOf(pid).isEmpty()) << "no office of the killed run was left waiting";
    EXPECT_FALSE(RunSockets(pid).isEmpty());
    EXPECT_FALSE(HiddenFiles(dir.Path("out")).isEmpty());
    QStringList profileSockets;
    for (const QString& profile : profiles) {
        for (const QString& socket : OfficePipeFiles(profile)) {
            if (QFileInfo::exists(socket)) profileSockets << socket;
        }
    }
    EXPECT_FALSE(profileSockets.isEmpty());

    Converter next(temp);
    next.Start(options);
    EXPECT_EQ(next.Wait(600000), 0) << next.Output().toStdString();
    EXPECT_TRUE(OfficesOf(pid).isEmpty());
    EXPECT_TRUE(OfficesOf(next.Pid()).isEmpty());
    EXPECT_TRUE(RunSockets(pid).isEmpty()) << RunSockets(pid).join(' ').toStdString();
    EXPECT_TRUE(RunSockets(next.Pid()).isEmpty());
    for (const QString& socket : profileSockets) {
        EXPECT_FALSE(QFileInfo::exists(socket)) << socket.toStdString();
    }
    const QStringList left = QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
    EXPECT_TRUE(HiddenFiles(dir.Path("out")).isEmpty())
        << HiddenFiles(dir.Path("out")).join(' ').toStdString();
    EXPECT_EQ(Files(dir.Path("out")).size(), 8);
}

// A document whose office passes its memory bound fails at once with that reason; the batch
// goes on with a fresh office.
TEST_F(StopConvert, ADocumentPastTheOfficeMemoryBoundFailsAloneWithThatReason) {
    TempDir dir;
    // A small zip that inflates to hundreds of megabytes of paragraphs.
    const QString build = dir.Path("make-docx.py");
    dir.Write("make-docx.py", R"(import sys, zipfile
part = '<w:p><w:r><w:t>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</w:t></w:r></w:p>'
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    z.writestr('word/document.xml', '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>' + part * 400000 + '</w:body></w:document>')
)");
    dir.MakeDir("in");
    ASSERT_EQ(QProcess::execute("python3", {build, dir.Path("in/a-huge.docx")}), 0);
    ASSERT_LT(QFileInfo(dir.Path("in/a-huge.docx")).size(), 1 << 20);
    dir.Write("in/b-small.rtf", RtfOfPages(2));
    Converter converter(dir.MakeDir("tmp"));
    converter.Start({"-j", "1", "--office-memory", "300M", "--extensions", "docx,rtf", "-o",
                     dir.Path("out"), "--report", dir.Path("report.jsonl"), dir.Path("in")});
    EXPECT_EQ(converter.Wait(600000), 1) << converter.Output().toStdString();
    const QList<QJsonObject> lines = ReportLines(dir.Path("report.jsonl"));
    ASSERT_EQ(lines.size(), 2);
    for (const QJsonObject& line : lines) {
        if (line["input"].toString().endsWith("a-huge.docx")) {
            EXPECT_EQ(line["status"].toString(), "failed");
            EXPECT_TRUE(line["reason"].toString().contains(
                "the office program ran out of memory (limit 300 MB"))
                << line["reason"].toString().toStdString();
        } else {
            EXPECT_EQ(line["status"].toString(), "ok") << line["reason"].toString().toStdString();
        }
    }
    EXPECT_EQ(TiffPages(dir.Path("out/b-small.tiff")), 2);
    EXPECT_FALSE(QFileInfo::exists(dir.Path("out/a-huge.tiff")));
}

}  // namespace
}  // namespace vellumate::testing
