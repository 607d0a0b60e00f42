// vellumate-convert --watch end to end: the real program, the real LibreOffice and our rasteriser,
// on small documents (the office is heavy on a small machine).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <utime.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <functional>

#include "support/ConverterDocuments.h"
#include "support/TempDir.h"

namespace vellumate::testing {
namespace {

int TiffPages(const QString& path, float* xres = nullptr) {
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff) return 0;
    if (xres) TIFFGetField(tiff, TIFFTAG_XRESOLUTION, xres);
    int pages = 0;
    do {
        ++pages;
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return pages;
}

QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Processes that belong to a run: its office processes' pipes and its rasterisers' outputs are
// named after its process id.
QList<qint64> ProcessesOf(qint64 pid) {
    const QByteArray ours = "vellumate-convert-" + QByteArray::number(pid) + "-";
    QList<qint64> found;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile cmdline("/proc/" + entry + "/cmdline");
        if (entry.toLongLong() <= 0 || !cmdline.open(QIODevice::ReadOnly)) continue;
        if (!cmdline.readAll().contains(ours)) continue;
        QFile stat("/proc/" + entry + "/stat");
        if (stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ")) continue;
        found << entry.toLongLong();
    }
    return found;
}

class Watcher {
public:
    explicit Watcher(const TempDir& dir) : temp_(dir.MakeDir("tmp")) {}
    ~Watcher() {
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
        process_->start(ConverterBin() + "/vellumate-convert", QStringList{"--watch"} + arguments);
        ASSERT_TRUE(process_->waitForStarted(10000));
        pid_ = process_->processId();
        ASSERT_TRUE(WaitFor(
            [&] {
                process_->waitForReadyRead(50);
                out_ += QString::fromUtf8(process_->readAllStandardOutput());
                return out_.contains("Watching") || process_->state() != QProcess::Running;
            },
            30000));
        ASSERT_EQ(process_->state(), QProcess::Running)
            << process_->readAllStandardError().toStdString();
    }

    // Sends the signal and waits for the end; returns the exit code (-1 when it did not end
    // normally) and how long it took.
    int Stop(int signal, qint64* ms) {
        QElapsedTimer timer;
        timer.start();
        ::kill(static_cast<pid_t>(pid_), signal);
        EXPECT_TRUE(process_->waitForFinished(60000)) << "the watch did not end";
        *ms = timer.elapsed();
        out_ += QString::fromUtf8(process_->readAllStandardOutput());
        err_ = QString::fromUtf8(process_->readAllStandardError());
        return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
    }

    bool Running() const { return process_->state() == QProcess::Running; }
    QString Temp() const { return temp_; }
    qint64 Pid() const { return pid_; }
    QString Log() const { return out_ + err_; }

    // A watcher killed outright leaves its office processes waiting (the next start ends
    // them); a rasteriser it started finishes on its own.
    void WaitForRasterisers() const {
        EXPECT_TRUE(WaitFor(
            [&] {
                for (qint64 pid : ProcessesOf(pid_)) {
                    QFile cmdline("/proc/" + QString::number(pid) + "/cmdline");
                    if (cmdline.open(QIODevice::ReadOnly) &&
                        cmdline.readAll().contains("/nconvert"))
                        return false;
                }
                return true;
            },
            30000));
    }

    void ExpectNothingLeft() const {
        const QStringList left =
            QDir(temp_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        EXPECT_TRUE(left.isEmpty()) << left.join(", ").toStdString();
        EXPECT_TRUE(WaitFor([&] { return ProcessesOf(pid_).isEmpty(); }, 5000))
            << "processes left: " << ProcessesOf(pid_).size();
        const QStringList sockets =
            QDir("/tmp").entryList({"OSL_PIPE_*vellumate-convert-" + QString::number(pid_) + "-*"},
                                   QDir::System | QDir::AllEntries);
        EXPECT_TRUE(sockets.isEmpty()) << sockets.join(' ').toStdString();
    }

private:
    QString temp_;
    std::unique_ptr<QProcess> process_;
    qint64 pid_ = 0;
    QString out_;
    QString err_;
};

class WatchConvert : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ConverterOfficeInstalled())
            GTEST_SKIP() << "LibreOffice or the office plug-in is not installed";
    }
};

TEST_F(WatchConvert, SlowlyWrittenDocumentsAreTakenWhenCompleteAndSigtermEndsTheWatch) {
    TempDir dir;
    dir.MakeDir("in");
    Watcher watcher(dir);
    watcher.Start({dir.Path("in"), "-o", dir.Path("out"), "--report", dir.Path("report.jsonl"),
                   "-j", "1", "--settle", "1"});

    // Two writers, a piece every 250 ms for over a second: one keeps its file open, the other
    // opens it anew for each piece. Taken early, either would give fewer than three pages.
    const QByteArray document = RtfOfPages(3, "Slow");
    const int pieces = 6;
    const int size = (document.size() + pieces - 1) / pieces;
    QFile held(dir.Path("in/held.rtf"));
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));
    for (int i = 0; i < pieces; ++i) {
        held.write(document.mid(i * size, size));
        held.flush();
        QFile reopened(dir.Path("in/reopened.rtf"));
        ASSERT_TRUE(reopened.open(QIODevice::Append));
        reopened.write(document.mid(i * size, size));
        reopened.close();
        QThread::msleep(250);
    }
    held.close();
    ASSERT_TRUE(WaitFor([&] { return ReadReport(dir.Path("report.jsonl")).size() == 2; }, 180000))
        << watcher.Log().toStdString();
    const QMap<QString, QJsonObject> report = ReadReport(dir.Path("report.jsonl"));
    for (const QString name : {"held", "reopened"}) {
        EXPECT_EQ(report[name + ".rtf"]["status"].toString(), "ok") << name.toStdString();
        EXPECT_EQ(report[name + ".rtf"]["pages"].toInt(), 3) << name.toStdString();
        float xres = 0;
        EXPECT_EQ(TiffPages(dir.Path("out/" + name + ".tiff"), &xres), 3) << name.toStdString();
        EXPECT_FLOAT_EQ(xres, 300);
    }

    // SIGTERM while a document is in the office: the watch ends in a few seconds and leaves
    // nothing behind but complete outputs; the document stays for the next start.
    dir.Write("in/long.rtf", RtfOfPages(12, "Long"));
    QThread::msleep(1000 + 800);
    ASSERT_TRUE(watcher.Running());
    qint64 ms = 0;
    EXPECT_EQ(watcher.Stop(SIGTERM, &ms), 128 + SIGTERM) << watcher.Log().toStdString();
    EXPECT_LT(ms, 5000);
    EXPECT_TRUE(watcher.Log().contains("Stopped after")) << watcher.Log().toStdString();
    EXPECT_TRUE(QFileInfo::exists(dir.Path("in/long.rtf")));
    if (QFileInfo::exists(dir.Path("out/long.tiff"))) {
        EXPECT_EQ(TiffPages(dir.Path("out/long.tiff")), 12);
    }
    EXPECT_TRUE(HiddenFiles(dir.Path("out")).isEmpty())
        << HiddenFiles(dir.Path("out")).join(' ').toStdString();
    watcher.ExpectNothingLeft();
}

TEST_F(WatchConvert, FiftyDocumentsDroppedAtOnceAreEachConvertedOnceAndFailuresGoAside) {
    TempDir dir;
    dir.MakeDir("in");
    QStringList good;
    for (int i = 1; i <= 50; ++i) {
        good << QString("doc%1.rtf").arg(i, 2, 10, QLatin1Char('0'));
        dir.Write("staging/" + good.last(), RtfOfPages(1, "Document " + QByteArray::number(i)));
    }
    const struct {
        const char* name;
        QByteArray bytes;
        const char* reason;
    } bad[] = {
        {"random.rtf", QByteArray("\x8f\x12\xa0\x07 binary \xff\xfe", 14),
         "is not an RTF document"},
        {"empty.rtf", "", "is empty"},
        {"truncated.rtf", RtfOfPages(3).left(60), "could not open it"},
    };
    for (const auto& b : bad) dir.Write(QStringLiteral("staging/") + b.name, b.bytes);

    Watcher watcher(dir);
    watcher.Start({dir.Path("in"), "-o", dir.Path("out"), "--done-dir", dir.Path("done"),
                   "--failed-dir", dir.Path("failed"), "--report", dir.Path("report.jsonl"), "-j",
                   "2", "--settle", "0.5"});
    for (const QString& name : Files(dir.Path("staging"))) {
        ASSERT_TRUE(QFile::rename(dir.Path("staging/" + name), dir.Path("in/" + name)));
    }
    const int expected = 50 + static_cast<int>(std::size(bad));
    ASSERT_TRUE(
        WaitFor([&] { return ReadReport(dir.Path("report.jsonl")).size() >= expected; }, 600000))
        << ReadReport(dir.Path("report.jsonl")).size() << " reported\n"
        << watcher.Log().toStdString();
    QThread::msleep(1500);  // anything taken twice would be reported by now
    qint64 ms = 0;
    EXPECT_EQ(watcher.Stop(SIGTERM, &ms), 128 + SIGTERM);

    const QMap<QString, QJsonObject> report = ReadReport(dir.Path("report.jsonl"));
    EXPECT_EQ(report.size(), expected);
    for (const QString& name : good) {
        EXPECT_EQ(report[name]["status"].toString(), "ok") << name.toStdString();
        EXPECT_EQ(TiffPages(dir.Path("out/" + QFileInfo(name).completeBaseName() + ".tiff")), 1)
            << name.toStdString();
    }
    EXPECT_EQ(Files(dir.Path("done")), good);
    EXPECT_TRUE(Files(dir.Path("in")).isEmpty()) << Files(dir.Path("in")).join(' ').toStdString();
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(report[b.name]["status"].toString(), "failed");
        EXPECT_TRUE(QFileInfo::exists(dir.Path(QStringLiteral("failed/") + b.name)));
        QFile reason(dir.Path(QStringLiteral("failed/") + b.name + ".reason.txt"));
        ASSERT_TRUE(reason.open(QIODevice::ReadOnly));
        EXPECT_TRUE(reason.readAll().contains(b.reason));
        EXPECT_TRUE(watcher.Log().contains(b.name)) << watcher.Log().toStdString();
    }
    EXPECT_EQ(Files(dir.Path("out")).size(), 50);
    EXPECT_TRUE(HiddenFiles(dir.Path("out")).isEmpty());
    watcher.ExpectNothingLeft();
}

// A document whose name is not UTF-8 is converted once, its output and its move to the done
// folder under its own bytes; a name holding terminal escapes reaches the log escaped.
TEST_F(WatchConvert, ANameThatIsNotUtf8IsConvertedOnceAndOddNamesAreEscapedInTheLog) {
    TempDir dir;
    dir.MakeDir("in");
    Watcher watcher(dir);
    watcher.Start({dir.Path("in"), "-o", dir.Path("out"), "--done-dir", dir.Path("done"),
                   "--report", dir.Path("report.jsonl"), "-j", "1", "--settle", "0.5"});
    const auto native = [&](const QString& relative, const QByteArray& name) {
        return QFile::encodeName(dir.Path(relative)) + '/' + name;
    };
    const QByteArray latin1 = "caf\xe9.rtf";
    const QByteArray escape = "\x1b[31mred.rtf";
    for (const QByteArray& name : {latin1, escape}) {
        FILE* file = fopen(native("in", name).constData(), "wb");
        ASSERT_NE(file, nullptr);
        const QByteArray bytes = name == latin1 ? RtfOfPages(2) : QByteArray("not RTF at all");
        fwrite(bytes.constData(), 1, size_t(bytes.size()), file);
        fclose(file);
    }
    ASSERT_TRUE(WaitFor([&] { return ReadReport(dir.Path("report.jsonl")).size() >= 2; }, 180000))
        << watcher.Log().toStdString();
    QThread::msleep(1500);  // anything taken twice would be reported by now
    qint64 ms = 0;
    EXPECT_EQ(watcher.Stop(SIGTERM, &ms), 128 + SIGTERM);

    const QMap<QString, QJsonObject> report = ReadReport(dir.Path("report.jsonl"));
    EXPECT_EQ(report.size(), 2);
    EXPECT_EQ(report["caf\\xE9.rtf"]["status"].toString(), "ok")
        << report["caf\\xE9.rtf"]["reason"].toString().toStdString();
    EXPECT_EQ(report["caf\\xE9.rtf"]["output"].toString(), dir.Path("out") + "/caf\\xE9.tiff");
    TIFF* tiff = TIFFOpen(native("out", "caf\xe9.tiff").constData(), "r");
    ASSERT_NE(tiff, nullptr) << "no output under the input's own bytes";
    EXPECT_EQ(TIFFNumberOfDirectories(tiff), 2);
    TIFFClose(tiff);
    EXPECT_EQ(::access(native("done", latin1).constData(), F_OK), 0);
    EXPECT_EQ(report[QString::fromUtf8(escape)]["reason"].toString(), "is not an RTF document");
    EXPECT_FALSE(watcher.Log().contains('\x1b')) << watcher.Log().toStdString();
    EXPECT_TRUE(watcher.Log().contains("\\x1B[31mred.rtf")) << watcher.Log().toStdString();
    ::unlink(native("out", "caf\xe9.tiff").constData());
    ::unlink(native("done", latin1).constData());
    watcher.ExpectNothingLeft();
}

TEST_F(WatchConvert, AKilledWatcherConvertsOnRestartWhatWasMissingAndNothingTwice) {
    TempDir dir;
    QStringList inputs;
    for (int i = 1; i <= 6; ++i) {
        inputs << QString("doc%1.rtf").arg(i);
        dir.Write("in/" + inputs.last(), RtfOfPages(3));
    }
    const QStringList options{"-o", dir.Path("out"), "-j", "2", "--settle", "0.5"};
    Watcher first(dir);
    first.Start(QStringList{dir.Path("in")} + options +
                QStringList{"--report", dir.Path("first.jsonl")});
    ASSERT_TRUE(WaitFor([&] { return !ReadReport(dir.Path("first.jsonl")).isEmpty(); }, 180000))
        << first.Log().toStdString();
    qint64 ms = 0;
    first.Stop(SIGKILL, &ms);
    first.WaitForRasterisers();
    EXPECT_FALSE(ProcessesOf(first.Pid()).isEmpty()) << "no office process was left waiting";

    // What the killed watch finished is complete; what it was working on is not visible.
    QMap<QString, QDateTime> converted;
    for (const QString& name : Files(dir.Path("out"))) {
        EXPECT_EQ(TiffPages(dir.Path("out/" + name)), 3) << name.toStdString();
        converted.insert(name, QFileInfo(dir.Path("out/" + name)).lastModified());
    }
    ASSERT_LT(converted.size(), 6) << "the watch converted everything before it was killed";

    Watcher second(dir);
    second.Start(QStringList{dir.Path("in")} + options +
                 QStringList{"--report", dir.Path("second.jsonl")});
    // The killed watch's office processes are ended by the new one (its temporary folder too:
    // checked with the new one's at the end).
    EXPECT_TRUE(ProcessesOf(first.Pid()).isEmpty());
    ASSERT_TRUE(WaitFor([&] { return Files(dir.Path("out")).size() == 6; }, 180000))
        << second.Log().toStdString();
    QThread::msleep(1500);  // anything taken twice would be reported by now
    EXPECT_EQ(second.Stop(SIGTERM, &ms), 128 + SIGTERM);

    const QMap<QString, QJsonObject> report = ReadReport(dir.Path("second.jsonl"));
    EXPECT_EQ(report.size(), 6 - converted.size());
    for (const QString& input : inputs) {
        const QString output = QFileInfo(input).completeBaseName() + ".tiff";
        EXPECT_EQ(TiffPages(dir.Path("out/" + output)), 3) << output.toStdString();
        if (converted.contains(output)) {
            EXPECT_FALSE(report.contains(input)) << input.toStdString();
            EXPECT_EQ(QFileInfo(dir.Path("out/" + output)).lastModified(), converted[output]);
        } else {
            EXPECT_EQ(report[input]["status"].toString(), "ok") << input.toStdString();
        }
        EXPECT_TRUE(QFileInfo::exists(dir.Path("in/" + input)));
    }
    EXPECT_TRUE(HiddenFiles(dir.Path("out")).isEmpty())
        << HiddenFiles(dir.Path("out")).join(' ').toStdString();
    second.ExpectNothingLeft();
}

// A document saved again a moment after it was taken, and a new document with an old time under
// the name of one converted before: each ends with its own newest version in the TIFF and is
// moved to the done folder only after that version was converted. Two names that differ only
// in case are a clash.
TEST_F(WatchConvert, TheNewestVersionOfADocumentIsConvertedAndNeverAnOlderOneMarkedDone) {
    TempDir dir;
    dir.MakeDir("in");
    Watcher watcher(dir);
    watcher.Start({dir.Path("in"), "-o", dir.Path("out"), "--done-dir", dir.Path("done"),
                   "--report", dir.Path("report.jsonl"), "-j", "1", "--settle", "0.5"});
    const QByteArray tenPages = RtfOfPages(10, "Old version");
    const QByteArray threePages = RtfOfPages(3, "New version");
    dir.Write("in/resaved.rtf", tenPages);
    // Taken: the office has its private copy. Saved again at once, in place.
    ASSERT_TRUE(WaitFor(
        [&] {
            QDirIterator it(watcher.Temp(), {"*.rtf"}, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                if (it.next().contains("-inbox-")) return true;
            }
            return false;
        },
        30000))
        << watcher.Log().toStdString();
    dir.Write("in/resaved.rtf", threePages);
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(dir.Path("done/resaved.rtf")); }, 180000))
        << watcher.Log().toStdString();
    EXPECT_EQ(TiffPages(dir.Path("out/resaved.tiff")), 3);
    EXPECT_EQ(ReadBytes(dir.Path("done/resaved.rtf")), threePages);
    EXPECT_EQ(Files(dir.Path("done")), QStringList{"resaved.rtf"});
    const QList<QJsonObject> lines = ReportLines(dir.Path("report.jsonl"));
    ASSERT_EQ(lines.size(), 2) << watcher.Log().toStdString();
    EXPECT_EQ(lines.first()["pages"].toInt(), 10);  // the version taken, reported as it was
    EXPECT_EQ(lines.last()["pages"].toInt(), 3);
    EXPECT_EQ(lines.last()["status"].toString(), "ok");

    // A different document under the same name, its time kept from a day ago (cp -p, mv,
    // unpacking), while the TIFF of the first is newer.
    dir.Write("staging/resaved.rtf", RtfOfPages(2, "Another document"));
    struct utimbuf times;
    times.actime = times.modtime = time(nullptr) - 86400;
    ASSERT_EQ(::utime(QFile::encodeName(dir.Path("staging/resaved.rtf")).constData(), &times), 0);
    // Two names that differ only in case, at once.
    dir.Write("staging/Memo.rtf", RtfOfPages(1, "Memo"));
    dir.Write("staging/memo.rtf", RtfOfPages(1, "memo"));
    for (const QString& name : Files(dir.Path("staging"))) {
        ASSERT_TRUE(QFile::rename(dir.Path("staging/" + name), dir.Path("in/" + name)));
    }
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(dir.Path("done/resaved.1.rtf")); }, 180000))
        << watcher.Log().toStdString();
    EXPECT_EQ(TiffPages(dir.Path("out/resaved.tiff")), 2);
    ASSERT_TRUE(WaitFor([&] { return ReportLines(dir.Path("report.jsonl")).size() >= 5; }, 180000))
        << watcher.Log().toStdString();
    QThread::msleep(1500);  // anything taken twice would be reported by now
    qint64 ms = 0;
    EXPECT_EQ(watcher.Stop(SIGTERM, &ms), 128 + SIGTERM);
    int clashes = 0, memos = 0;
    for (const QJsonObject& line : ReportLines(dir.Path("report.jsonl"))) {
        if (!line["input"].toString().endsWith("emo.rtf")) continue;
        ++memos;
        if (line["reason"].toString().contains("differ only in case")) ++clashes;
    }
    EXPECT_EQ(memos, 2);
    EXPECT_EQ(clashes, 1);
    EXPECT_EQ(Files(dir.Path("out")), (QStringList{"Memo.tiff", "resaved.tiff"}))
        << watcher.Log().toStdString();
    watcher.ExpectNothingLeft();
}

// A watch run by one account with an inbox and a failed folder a second account may write to. The
// second account plants a symbolic link and a hard link to the first's files and links at the
// names of reason files: nothing of the first account's files reaches the outbox and none of
// them changes.
TEST_F(WatchConvert, ASecondAccountThatMayDropFilesReachesNoneOfTheWatchersFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second account can only be made as root";
    const char* dropper = "vellumate-dropper";
    if (!::getpwnam(dropper) &&
        QProcess::execute("useradd",
                          {"--system", "--no-create-home", "--shell", "/bin/sh", dropper}) != 0) {
        GTEST_SKIP() << "useradd could not make the second account";
    }
    TempDir dir;
    auto mode = [&](const QString& relative, mode_t bits) {
        ASSERT_EQ(::chmod(QFile::encodeName(dir.Path(relative)).constData(), bits), 0);
    };
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0711), 0);
    const QByteArray secretText = RtfOfPages(1, "WATCHERSECRET");
    const QString secret = dir.Write("private/secret.rtf", secretText);
    const QString victim = dir.Write("private/victim.sh", "echo untouched\n");
    mode("private", 0711);  // reachable by name, not listable
    mode("private/secret.rtf", 0600);
    mode("private/victim.sh", 0600);
    struct stat before;
    ASSERT_EQ(::stat(QFile::encodeName(victim).constData(), &before), 0);
    dir.MakeDir("in");
    dir.MakeDir("failed");
    mode("in", 0777);
    mode("failed", 0777);
    auto asDropper = [&](const QString& script) {
        return QProcess::execute("runuser", {"-u", dropper, "--", "sh", "-c", script});
    };
    // The reason files of what the dropper will drop, planted before the watch starts.
    ASSERT_EQ(asDropper(QString("cd '%1' && for n in symbolic.rtf hard.rtf broken.rtf; do "
                                "ln -s '%2' $n.reason.txt; done")
                            .arg(dir.Path("failed"), victim)),
              0);

    Watcher watcher(dir);
    watcher.Start({dir.Path("in"), "-o", dir.Path("out"), "--failed-dir", dir.Path("failed"),
                   "--report", dir.Path("report.jsonl"), "-j", "1", "--settle", "0.5"});
    dir.Write("staging/good.rtf", RtfOfPages(1, "Good"));
    mode("staging", 0755);
    mode("staging/good.rtf", 0644);
    ASSERT_EQ(asDropper(QString("cd '%1' && ln -s '%2' symbolic.rtf && printf 'not rtf' > "
                                "broken.rtf && cp '%3' good.rtf")
                            .arg(dir.Path("in"), secret, dir.Path("staging/good.rtf"))),
              0);
    // The kernel keeps the second account from linking a file of the first's that it cannot
    // write (protected hard links); the first account makes the hard link, as happens where that
    // protection is off or the file is the dropper's to reach.
    if (asDropper(QString("ln '%1' '%2' 2>/dev/null").arg(secret, dir.Path("in/hard.rtf"))) != 0) {
        ASSERT_EQ(::link(QFile::encodeName(secret).constData(),
                         QFile::encodeName(dir.Path("in/hard.rtf")).constData()),
                  0);
    }
    ASSERT_TRUE(WaitFor([&] { return ReadReport(dir.Path("report.jsonl")).size() >= 4; }, 180000))
        << watcher.Log().toStdString();
    QThread::msleep(1000);
    qint64 ms = 0;
    EXPECT_EQ(watcher.Stop(SIGTERM, &ms), 128 + SIGTERM);

    const QMap<QString, QJsonObject> report = ReadReport(dir.Path("report.jsonl"));
    EXPECT_EQ(report["good.rtf"]["status"].toString(), "ok") << watcher.Log().toStdString();
    for (const char* name : {"symbolic.rtf", "hard.rtf"}) {
        EXPECT_EQ(report[name]["status"].toString(), "failed") << name;
        EXPECT_EQ(report[name]["reason"].toString(), "is a link; not converted") << name;
    }
    EXPECT_EQ(report["broken.rtf"]["status"].toString(), "failed");
    // Only the dropper's own document reached the outbox.
    EXPECT_EQ(Files(dir.Path("out")), QStringList{"good.tiff"});
    EXPECT_EQ(TiffPages(dir.Path("out/good.tiff")), 1);
    // The watcher's files are as they were; the planted links are still links, not written
    // through.
    EXPECT_EQ(ReadBytes(victim), "echo untouched\n");
    EXPECT_EQ(ReadBytes(secret), secretText);
    struct stat after;
    ASSERT_EQ(::stat(QFile::encodeName(victim).constData(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    for (const char* name : {"symbolic.rtf", "hard.rtf", "broken.rtf"}) {
        EXPECT_TRUE(QFileInfo(dir.Path(QString("failed/") + name + ".reason.txt")).isSymLink())
            << name;
    }
    EXPECT_TRUE(QFileInfo(dir.Path("failed/symbolic.rtf")).isSymLink());
    EXPECT_TRUE(watcher.Log().contains("cannot write the reason")) << watcher.Log().toStdString();
    watcher.ExpectNothingLeft();
}

TEST(WatchStart, AnInboxThatIsNotThereIsAUsageErrorAndNothingIsMade) {
    TempDir dir;
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(ConverterBin() + "/vellumate-convert",
                  {"--watch", "nosuch", "-o", "new", "--report", "report.jsonl"});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAllStandardError().contains("does not exist"));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

}  // namespace
}  // namespace vellumate::testing
