// The watched inbox without an office: when a file counts as arrived, what is taken once, what
// goes to the done and failed folders; the watch's command line; the page count check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <utime.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "batch/BatchOptions.h"
#include "batch/Rasteriser.h"
#include "batch/Watch.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "support/TempDir.h"

namespace vellumate::testing {
namespace {

using batch::BatchOptions;
using batch::Document;
using batch::InboxFeed;
using batch::Status;

const QByteArray kRtf = "{\\rtf1\\ansi Hello\\par}";

// Sets a file's modification time to `secondsAgo` in the past.
void Age(const QString& path, int secondsAgo) {
    struct utimbuf times;
    times.actime = times.modtime = time(nullptr) - secondsAgo;
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

class Inbox : public ::testing::Test {
protected:
    void SetUp() override {
        options_.watch.inbox = dir_.MakeDir("in");
        options_.outputDir = dir_.MakeDir("out");
        options_.watch.settleMs = 300;
    }

    std::unique_ptr<InboxFeed> Open() {
        auto feed = std::make_unique<InboxFeed>(options_, nullptr);
        feed->Open();
        return feed;
    }

    // Everything the feed hands over within the time, by file name.
    static QMap<QString, Document> TakeFor(InboxFeed& feed, int ms) {
        QMap<QString, Document> taken;
        QElapsedTimer timer;
        timer.start();
        do {
            for (const Document& document : feed.Take()) {
                const QString name = QFileInfo(document.input).fileName();
                EXPECT_FALSE(taken.contains(name)) << "taken twice: " << name.toStdString();
                taken.insert(name, document);
            }
            QThread::msleep(20);
        } while (timer.elapsed() < ms);
        return taken;
    }

    static void Finish(InboxFeed& feed, Document document, Status status,
                       const QString& reason = {}) {
        document.status = status;
        document.reason = reason;
        feed.Finished(document);
    }

    TempDir dir_;
    BatchOptions options_;
};

TEST_F(Inbox, WhatIsThereIsTakenAndOnlyDocumentsOfTheChosenKind) {
    const QString old = dir_.Write("in/old.rtf", kRtf);
    Age(old, 60);
    dir_.Write("in/.hidden.rtf", kRtf);
    dir_.Write("in/~lock.rtf", kRtf);
    dir_.Write("in/notes.txt", "text");
    dir_.Write("in/sub/deeper.rtf", kRtf);
    dir_.Write("in/empty.rtf", "");
    Age(dir_.Path("in/empty.rtf"), 60);
    dir_.Write("in/fake.rtf", "not rtf");
    Age(dir_.Path("in/fake.rtf"), 60);

    auto feed = Open();
    // Files left alone longer than the settle time need no wait.
    const QMap<QString, Document> first = TakeFor(*feed, 50);
    EXPECT_EQ(first.keys(), (QStringList{"empty.rtf", "fake.rtf", "old.rtf"}));
    EXPECT_EQ(first["old.rtf"].status, Status::Pending);
    EXPECT_EQ(first["old.rtf"].output, dir_.Path("out/old.tiff"));
    EXPECT_EQ(first["empty.rtf"].status, Status::Failed);
    EXPECT_EQ(first["empty.rtf"].reason, "is empty");
    EXPECT_EQ(first["fake.rtf"].reason, "is not an RTF document");
    EXPECT_TRUE(TakeFor(*feed, 500).isEmpty());
}

TEST_F(Inbox, ANameThatIsNotUtf8IsTakenOnceUnderItsOwnBytes) {
    // One there at the start, one arriving while the watch runs.
    const QByteArray inbox = QFile::encodeName(dir_.Path("in"));
    const auto write = [&](const QByteArray& name) {
        FILE* file = fopen((inbox + '/' + name).constData(), "wb");
        ASSERT_NE(file, nullptr);
        fputs(kRtf.constData(), file);
        fclose(file);
    };
    write("caf\xe9.rtf");
    auto feed = Open();
    write("M\xfcller.rtf");
    QMap<QByteArray, Document> taken;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 1500) {
        for (const Document& document : feed->Take()) {
            const QByteArray input = NativePath(document.input);
            EXPECT_FALSE(taken.contains(input)) << "taken twice: " << input.toStdString();
            taken.insert(input, document);
        }
        QThread::msleep(20);
    }
    ASSERT_EQ(taken.size(), 2);
    const Document cafe = taken.value(inbox + "/caf\xe9.rtf");
    EXPECT_EQ(cafe.status, Status::Pending) << cafe.reason.toStdString();
    EXPECT_EQ(NativePath(cafe.output), QFile::encodeName(dir_.Path("out")) + "/caf\xe9.tiff");
    EXPECT_EQ(taken.value(inbox + "/M\xfcller.rtf").status, Status::Pending);
    for (const Document& document : taken) Finish(*feed, document, Status::Ok);
    EXPECT_TRUE(TakeFor(*feed, 500).isEmpty());
    for (const QByteArray& name : {QByteArray("caf\xe9.rtf"), QByteArray("M\xfcller.rtf")}) {
        ::unlink((inbox + '/' + name).constData());
    }
}

TEST_F(Inbox, AFileIsTakenOnlyOnceItsWriterHasClosedItAndLeftItAlone) {
    auto feed = Open();
    // One writer keeps the file open between pieces, the other reopens it for each piece.
    QFile held(dir_.Path("in/held.rtf"));
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));
    for (int piece = 0; piece < 4; ++piece) {
        held.write(kRtf.left(5));
        held.flush();
        {
            QFile reopened(dir_.Path("in/reopened.rtf"));
            ASSERT_TRUE(reopened.open(QIODevice::Append));
            reopened.write(kRtf.mid(piece * 5, 5));
        }
        EXPECT_TRUE(TakeFor(*feed, 150).isEmpty()) << "taken while written, piece " << piece;
    }
    // Silent for longer than the settle time: the closed one is taken, the one held open not.
    EXPECT_EQ(TakeFor(*feed, 600).keys(), QStringList{"reopened.rtf"});
    held.close();
    QElapsedTimer sinceClosed;
    sinceClosed.start();
    QMap<QString, Document> taken;
    while (taken.isEmpty() && sinceClosed.elapsed() < 2000) taken = TakeFor(*feed, 20);
    EXPECT_EQ(taken.keys(), QStringList{"held.rtf"});
    EXPECT_GE(sinceClosed.elapsed(), options_.watch.settleMs);
}

TEST_F(Inbox, ADocumentIsTakenOnceWhateverHappensToItAfterwards) {
    const struct {
        const char* name;
        QString doneDir;
        QString failedDir;
        Status result;
        const char* whereAfter;  // where the input is after Finished
    } cases[] = {
        {"stays.rtf", "", "", Status::Ok, "in/stays.rtf"},
        {"moved.rtf", "done", "", Status::Ok, "done/moved.rtf"},
        {"bad.rtf", "", "", Status::Failed, "in/bad.rtf"},
        {"failed.rtf", "", "failed", Status::Failed, "failed/failed.rtf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        options_.watch.inbox = dir.MakeDir("in");
        options_.outputDir = dir.MakeDir("out");
        options_.watch.doneDir = c.doneDir.isEmpty() ? QString() : dir.Path(c.doneDir);
        options_.watch.failedDir = c.failedDir.isEmpty() ? QString() : dir.Path(c.failedDir);
        auto feed = Open();
        dir.Write(QStringLiteral("in/") + c.name, kRtf);
        const QMap<QString, Document> taken = TakeFor(*feed, 600);
        ASSERT_EQ(taken.size(), 1);
        const Document document = taken.first();
        // Events while it is converted (opened for writing and closed unchanged) do not take
        // it again.
        {
            QFile touch(document.input);
            ASSERT_TRUE(touch.open(QIODevice::Append));
        }
        EXPECT_TRUE(TakeFor(*feed, 500).isEmpty());
        if (c.result == Status::Ok) dir.Write("out/" + QFileInfo(document.output).fileName(), "t");
        Finish(*feed, document, c.result, "broken");
        EXPECT_TRUE(QFileInfo::exists(dir.Path(c.whereAfter)));
        if (!c.failedDir.isEmpty()) {
            QFile reason(dir.Path(c.whereAfter) + ".reason.txt");
            ASSERT_TRUE(reason.open(QIODevice::ReadOnly));
            EXPECT_EQ(reason.readAll(), QByteArray(c.name) + ": broken\n");
        }
        // Neither a later event nor a fresh start takes it again.
        EXPECT_TRUE(TakeFor(*feed, 500).isEmpty());
        feed.reset();
        if (c.result == Status::Failed && c.failedDir.isEmpty()) continue;  // retried next start
        feed = Open();
        EXPECT_TRUE(TakeFor(*feed, 500).isEmpty());
    }
}

TEST_F(Inbox, AnExistingOutputMeansDoneWhenNewerAndAClashWhenOlder) {
    options_.watch.doneDir = dir_.Path("done");
    const QString converted = dir_.Write("in/converted.rtf", kRtf);
    Age(converted, 120);
    const QString replaced = dir_.Write("in/replaced.rtf", kRtf);
    Age(replaced, 60);
    dir_.Write("out/converted.tiff", "t");
    Age(dir_.Path("out/converted.tiff"), 90);
    dir_.Write("out/replaced.tiff", "t");
    Age(dir_.Path("out/replaced.tiff"), 90);
    // A killed run's output in the making goes; another process's name is not ours to judge.
    dir_.Write("out/.vellumate-convert-999999999-3.tiff", "part");
    dir_.Write("out/.other.tiff", "x");

    auto feed = Open();
    EXPECT_FALSE(QFileInfo::exists(dir_.Path("out/.vellumate-convert-999999999-3.tiff")));
    EXPECT_TRUE(QFileInfo::exists(dir_.Path("out/.other.tiff")));
    QMap<QString, Document> taken = TakeFor(*feed, 50);
    ASSERT_EQ(taken.size(), 2);
    // Converted before it was moved to the done folder: the move is finished.
    EXPECT_EQ(taken["converted.rtf"].status, Status::Skipped);
    feed->Finished(taken["converted.rtf"]);
    EXPECT_TRUE(QFileInfo::exists(dir_.Path("done/converted.rtf")));
    // A newer document under a converted name is not converted over the older output.
    EXPECT_EQ(taken["replaced.rtf"].status, Status::Failed);
    EXPECT_TRUE(taken["replaced.rtf"].reason.contains("--overwrite"))
        << taken["replaced.rtf"].reason.toStdString();

    options_.existing = batch::ExistingOutput::Overwrite;
    feed = Open();
    taken = TakeFor(*feed, 50);
    EXPECT_EQ(taken["replaced.rtf"].status, Status::Pending);
}

TEST_F(Inbox, ARemovedInboxEndsTheWatch) {
    auto feed = Open();
    ASSERT_TRUE(QDir(options_.watch.inbox).removeRecursively());
    EXPECT_THROW(TakeFor(*feed, 100), Failure);
}

TEST(MoveIntoFolder, ATakenNameGetsANumberAndNothingIsReplaced) {
    TempDir dir;
    dir.Write("done/letter.rtf", "first");
    dir.Write("done/letter.1.rtf", "second");
    dir.Write("done/README", "x");
    const struct {
        QString name;
        QString expected;
    } cases[] = {{"letter.rtf", "letter.2.rtf"}, {"new.rtf", "new.rtf"}, {"README", "README.1"}};
    for (const auto& c : cases) {
        const QString source = dir.Write("in/" + c.name, "moved " + c.name.toUtf8());
        EXPECT_EQ(batch::MoveIntoFolder(source, dir.Path("done")), dir.Path("done/" + c.expected));
        EXPECT_FALSE(QFileInfo::exists(source));
        QFile moved(dir.Path("done/" + c.expected));
        ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
        EXPECT_EQ(moved.readAll(), "moved " + c.name.toUtf8());
    }
    QFile first(dir.Path("done/letter.rtf"));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), "first");
    EXPECT_THROW(batch::MoveIntoFolder(dir.Path("in/missing.rtf"), dir.Path("done")), Failure);
}

TEST(WatchCommandLine, WatchOptionsAreCheckedTogether) {
    const struct {
        QStringList arguments;
        const char* error;  // empty: accepted
    } cases[] = {
        {{"--watch", "in", "-o", "out"}, ""},
        {{"--watch", "in", "-o", "out", "--done-dir", "d", "--failed-dir", "f", "--settle", "0.5"},
         ""},
        {{"--watch", "in"}, "--watch needs -o"},
        {{"--watch", "in", "-o", "out", "doc.rtf"}, "no INPUT"},
        {{"--watch", "in", "-o", "out", "--from-list", "l"}, "no INPUT"},
        {{"--watch", "in", "-o", "out", "--shard", "0/2"}, "--shard"},
        {{"--watch", "in", "-o", "out", "--name", "{n}.tiff"}, "{n}"},
        {{"--watch", "in", "-o", "out", "--extensions", "rtf,docx"}, "{ext}"},
        {{"--watch", "in", "-o", "out", "--extensions", "rtf,docx", "--name", "{name}.{ext}.tiff"},
         ""},
        {{"--watch", "in", "-o", "out", "--settle", "-1"}, "--settle"},
        {{"--done-dir", "d", "doc.rtf"}, "go with --watch"},
        {{"--failed-dir", "f", "doc.rtf"}, "go with --watch"},
    };
    for (const auto& c : cases) {
        const auto parsed = batch::ParseCommandLine(QStringList{"vellumate-convert"} + c.arguments,
                                                    QProcessEnvironment());
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        if (*c.error == 0) {
            ASSERT_TRUE(parsed.options) << parsed.text.toStdString();
            EXPECT_EQ(parsed.options->watch.inbox, c.arguments[1]);
        } else {
            EXPECT_FALSE(parsed.options);
            EXPECT_EQ(parsed.exitCode, batch::ExitCode::kUsage);
            EXPECT_TRUE(parsed.text.contains(c.error)) << parsed.text.toStdString();
        }
    }
    const auto parsed = batch::ParseCommandLine(
        {"vellumate-convert", "--watch", "in", "-o", "out", "--done-dir", "d", "--settle", "0.25"},
        QProcessEnvironment());
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(parsed.options->watch.doneDir, "d");
    EXPECT_EQ(parsed.options->watch.settleMs, 250);
}

// A PDF of the given number of empty pages, with a correct cross-reference table.
QByteArray Pdf(int pages) {
    QList<QByteArray> objects;
    objects << "<< /Type /Catalog /Pages 2 0 R >>";
    QByteArray kids;
    for (int i = 0; i < pages; ++i) kids += QByteArray::number(3 + i) + " 0 R ";
    objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    for (int i = 0; i < pages; ++i)
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>";
    QByteArray pdf = "%PDF-1.4\n";
    QList<int> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const int xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (int offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

TEST(PageCount, TheTiffMustHoldEveryPageOfThePdf) {
    TempDir dir;
    const QString two = dir.Write("two.pdf", Pdf(2));
    const QString three = dir.Write("three.pdf", Pdf(3));
    const QString junk = dir.Write("junk.pdf", "not a pdf at all");
    QString why;
    EXPECT_EQ(batch::PdfPageCount(two, &why), 2) << why.toStdString();
    EXPECT_EQ(batch::PdfPageCount(three, &why), 3) << why.toStdString();
    EXPECT_EQ(batch::PdfPageCount(junk, &why), -1);
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(batch::ComparePageCount(2, two), "");
    EXPECT_EQ(batch::ComparePageCount(2, three), "the TIFF has 2 pages but the PDF has 3");
    EXPECT_TRUE(
        batch::ComparePageCount(1, junk).startsWith("the office's PDF cannot be read back"));
}

}  // namespace
}  // namespace vellumate::testing
