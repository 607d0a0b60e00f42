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
#include <cstdlib>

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
    EXPECT_EQ(first["empty.rtf"].code, "empty");
    EXPECT_EQ(first["fake.rtf"].code, "wrong-kind");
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

// Done-ness is what the outbox's records say, not what the files' times suggest: copies, moves
// and unpacking keep old times.
TEST_F(Inbox, DoneIsWhatTheRecordsSayNotWhatTheTimesSuggest) {
    options_.watch.doneDir = dir_.Path("done");
    const QString converted = dir_.Write("in/converted.rtf", kRtf);
    const QString replaced = dir_.Write("in/replaced.rtf", kRtf);
    auto feed = Open();
    QMap<QString, Document> taken = TakeFor(*feed, 600);
    ASSERT_EQ(taken.keys(), (QStringList{"converted.rtf", "replaced.rtf"}));
    for (const Document& document : taken) {
        EXPECT_FALSE(document.replaceOutput);
        EXPECT_NE(document.source, document.input);
        dir_.Write("out/" + QFileInfo(document.output).fileName(), "tiff");
    }
    // Converted, but the move to the done folder did not happen (the run was killed): the next
    // start finishes the move and converts nothing.
    feed.reset();
    // A killed run's output in the making goes; another process's name is not ours to judge.
    dir_.Write("out/.vellumate-convert-999999999-3.tiff", "part");
    dir_.Write("out/.other.tiff", "x");
    // A new document under the name of the other one, its time kept from long ago (cp -p, mv,
    // unpacking): older than the output, but not what the output was made from.
    ASSERT_TRUE(QFile::remove(replaced));
    dir_.Write("in/replaced.rtf", "{\\rtf1\\ansi Another document\\par}");
    Age(replaced, 3600);
    // A document nobody converted, beside an output that is not the watch's.
    const QString foreign = dir_.Write("in/foreign.rtf", kRtf);
    Age(foreign, 3600);
    dir_.Write("out/foreign.tiff", "someone's");

    feed = Open();
    EXPECT_FALSE(QFileInfo::exists(dir_.Path("out/.vellumate-convert-999999999-3.tiff")));
    EXPECT_TRUE(QFileInfo::exists(dir_.Path("out/.other.tiff")));
    taken = TakeFor(*feed, 50);
    ASSERT_EQ(taken.keys(), (QStringList{"converted.rtf", "foreign.rtf", "replaced.rtf"}));
    EXPECT_EQ(taken["converted.rtf"].status, Status::Skipped);
    EXPECT_EQ(taken["replaced.rtf"].status, Status::Pending);
    EXPECT_TRUE(taken["replaced.rtf"].replaceOutput);
    EXPECT_EQ(taken["foreign.rtf"].status, Status::Failed);
    EXPECT_TRUE(taken["foreign.rtf"].reason.contains("--overwrite"))
        << taken["foreign.rtf"].reason.toStdString();
    feed->Finished(taken["converted.rtf"]);
    EXPECT_TRUE(QFileInfo::exists(dir_.Path("done/converted.rtf")));

    options_.existing = batch::ExistingOutput::Overwrite;
    feed = Open();
    taken = TakeFor(*feed, 50);
    EXPECT_EQ(taken["foreign.rtf"].status, Status::Pending);
}

// Without a done folder the inputs stay: the records keep a restart from converting any twice,
// even when it was killed between making an output and recording it.
TEST_F(Inbox, ARestartConvertsOnlyWhatIsMissing) {
    for (const char* name : {"a.rtf", "b.rtf", "c.rtf"}) dir_.Write(QString("in/") + name, kRtf);
    auto feed = Open();
    QMap<QString, Document> taken = TakeFor(*feed, 600);
    ASSERT_EQ(taken.size(), 3);
    dir_.Write("out/a.tiff", "tiff");
    Finish(*feed, taken["a.rtf"], Status::Ok);
    dir_.Write("out/b.tiff", "tiff");  // made, then the run was killed before it was recorded
    feed.reset();
    feed = Open();
    taken = TakeFor(*feed, 50);
    EXPECT_EQ(taken.keys(), QStringList{"c.rtf"});
}

// An outbox filled by a watch that judged done-ness by the times: at the first start that keeps
// records its outputs at least as new as their inputs are taken as done, once; later the times
// decide nothing.
TEST_F(Inbox, OutputsOfAWatchWithoutRecordsAreTakenAsDoneOnce) {
    const QString converted = dir_.Write("in/converted.rtf", kRtf);
    Age(converted, 120);
    dir_.Write("out/converted.tiff", "tiff");
    Age(dir_.Path("out/converted.tiff"), 60);
    const QString newer = dir_.Write("in/newer.rtf", kRtf);
    Age(newer, 30);
    dir_.Write("out/newer.tiff", "tiff");
    Age(dir_.Path("out/newer.tiff"), 60);
    auto feed = Open();
    QMap<QString, Document> taken = TakeFor(*feed, 50);
    EXPECT_EQ(taken.keys(), QStringList{"newer.rtf"});
    EXPECT_EQ(taken["newer.rtf"].status, Status::Failed);
    feed.reset();
    feed = Open();
    EXPECT_EQ(TakeFor(*feed, 50).keys(), QStringList{"newer.rtf"});

    // Not again: a document arriving later under a name whose output is older is not done.
    const QString late = dir_.Write("in/late.rtf", kRtf);
    Age(late, 120);
    dir_.Write("out/late.tiff", "tiff");
    Age(dir_.Path("out/late.tiff"), 60);
    feed.reset();
    feed = Open();
    taken = TakeFor(*feed, 50);
    EXPECT_EQ(taken.keys(), (QStringList{"late.rtf", "newer.rtf"}));
    EXPECT_EQ(taken["late.rtf"].status, Status::Failed);
}

TEST_F(Inbox, ADocumentSavedAgainWhileItIsConvertedIsTakenAgain) {
    options_.watch.doneDir = dir_.Path("done");
    dir_.Write("in/letter.rtf", "{\\rtf1\\ansi First version\\par}");
    auto feed = Open();
    QMap<QString, Document> taken = TakeFor(*feed, 600);
    ASSERT_EQ(taken.size(), 1);
    const Document first = taken.first();
    // The office reads the version taken, whatever happens to the inbox's file.
    QFile copy(first.source);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), "{\\rtf1\\ansi First version\\par}");
    copy.close();
    dir_.Write("in/letter.rtf", "{\\rtf1\\ansi Second version\\par}");
    dir_.Write("out/letter.tiff", "first version's tiff");
    Finish(*feed, first, Status::Ok);
    // Neither moved to the done folder nor marked done: taken again once left alone.
    EXPECT_FALSE(QFileInfo::exists(dir_.Path("done/letter.rtf")));
    EXPECT_FALSE(QFileInfo::exists(first.source));
    taken = TakeFor(*feed, 800);
    ASSERT_EQ(taken.size(), 1);
    const Document second = taken.first();
    EXPECT_EQ(second.status, Status::Pending);
    EXPECT_TRUE(second.replaceOutput);
    QFile secondCopy(second.source);
    ASSERT_TRUE(secondCopy.open(QIODevice::ReadOnly));
    EXPECT_EQ(secondCopy.readAll(), "{\\rtf1\\ansi Second version\\par}");
    Finish(*feed, second, Status::Ok);
    EXPECT_TRUE(QFileInfo::exists(dir_.Path("done/letter.rtf")));
    EXPECT_TRUE(TakeFor(*feed, 500).isEmpty());
}

// A done folder on another file system, and an inbox whose documents cannot be removed (a
// read-only share): the document is copied once, said once, and not copied again, also not at
// the next start.
TEST_F(Inbox, ADocumentThatCannotBeRemovedAfterItsCopyIsSaidOnceAndLeft) {
    TempDir other(QStringLiteral("/dev/shm"));
    struct stat here, there;
    if (::stat(QFile::encodeName(dir_.path()).constData(), &here) != 0 ||
        ::stat(QFile::encodeName(other.path()).constData(), &there) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "/dev/shm is not another file system here";
    }
    options_.watch.doneDir = other.Path("done");
    dir_.Write("in/kept.rtf", kRtf);
    const QByteArray inbox = QFile::encodeName(options_.watch.inbox);
    const bool root = ::getuid() == 0;
    if (root && std::system(("chattr +a " + inbox + " 2>/dev/null").constData()) != 0) {
        GTEST_SKIP() << "chattr +a does not work here (needed to keep root from removing a file)";
    }
    if (!root) {
        ASSERT_EQ(::chmod(inbox.constData(), 0555), 0);
    }
    QStringList said;
    auto open = [&] {
        auto feed = std::make_unique<InboxFeed>(options_, [&](const QString& line, bool error) {
            if (error) said << line;
        });
        feed->Open();
        return feed;
    };
    auto feed = open();
    QMap<QString, Document> taken = TakeFor(*feed, 600);
    ASSERT_EQ(taken.size(), 1);
    dir_.Write("out/kept.tiff", "tiff");
    Finish(*feed, taken.first(), Status::Ok);
    EXPECT_TRUE(TakeFor(*feed, 500).isEmpty());
    feed.reset();
    feed = open();
    EXPECT_TRUE(TakeFor(*feed, 500).isEmpty());
    feed.reset();
    if (root) {
        std::system(("chattr -a " + inbox).constData());
    } else {
        ::chmod(inbox.constData(), 0755);
    }
    EXPECT_EQ(said.size(), 1) << said.join('\n').toStdString();
    EXPECT_TRUE(said.value(0).contains("cannot remove"));
    EXPECT_EQ(QDir(options_.watch.doneDir).entryList(QDir::Files | QDir::Hidden),
              QStringList{"kept.rtf"});
    EXPECT_TRUE(QFileInfo::exists(dir_.Path("in/kept.rtf")));
}

TEST_F(Inbox, NamesThatDifferOnlyInCaseAreAClash) {
    dir_.Write("in/Letter.rtf", kRtf);
    dir_.Write("in/letter.rtf", kRtf);
    dir_.Write("in/memo.rtf", kRtf);
    auto feed = Open();
    QMap<QString, Document> taken = TakeFor(*feed, 600);
    ASSERT_EQ(taken.size(), 3);
    EXPECT_EQ(taken["memo.rtf"].status, Status::Pending);
    const Document& one = taken["Letter.rtf"];
    const Document& other = taken["letter.rtf"];
    EXPECT_EQ(one.status == Status::Failed, other.status == Status::Pending);
    const Document& clashed = one.status == Status::Failed ? one : other;
    EXPECT_TRUE(clashed.reason.contains("differ only in case")) << clashed.reason.toStdString();
    EXPECT_EQ(clashed.code, "output-clash");
    // Also once the first is converted and recorded, in a later run.
    const Document& converted = one.status == Status::Pending ? one : other;
    dir_.Write("out/" + QFileInfo(converted.output).fileName(), "tiff");
    Finish(*feed, converted, Status::Ok);
    dir_.Write("out/memo.tiff", "tiff");
    Finish(*feed, taken["memo.rtf"], Status::Ok);
    feed.reset();
    feed = Open();
    taken = TakeFor(*feed, 50);
    ASSERT_EQ(taken.size(), 1);
    EXPECT_EQ(taken.first().status, Status::Failed);
    EXPECT_TRUE(taken.first().reason.contains("differ only in case"));
}

// With --split-pages a document's output is its page files: a restart takes those as its output,
// and two documents whose page files could share names clash.
TEST_F(Inbox, SplitDocumentsAreDoneByTheirPageFiles) {
    options_.splitPages = true;
    options_.nameTemplate = "{name}{page}.tiff";
    for (const char* name : {"a.rtf", "a1.rtf", "b.rtf", "c.rtf"}) {
        dir_.Write(QString("in/") + name, kRtf);
    }
    auto feed = Open();
    QMap<QString, Document> taken = TakeFor(*feed, 600);
    ASSERT_EQ(taken.size(), 4);
    EXPECT_TRUE(taken["b.rtf"].split);
    EXPECT_EQ(taken["b.rtf"].output, dir_.Path("out/b{page}.tiff"));
    // a's page 12 and a1's page 2 would both be a12.tiff: one of them is refused.
    EXPECT_NE(taken["a.rtf"].status, taken["a1.rtf"].status);
    const Document& clashed =
        taken["a.rtf"].status == Status::Failed ? taken["a.rtf"] : taken["a1.rtf"];
    EXPECT_TRUE(clashed.reason.contains("could share names")) << clashed.reason.toStdString();
    dir_.Write("out/b1.tiff", "tiff");
    dir_.Write("out/b2.tiff", "tiff");
    Finish(*feed, taken["b.rtf"], Status::Ok);
    dir_.Write("out/c1.tiff", "tiff");  // made, then the run was killed before it was recorded
    feed.reset();
    feed = Open();
    taken = TakeFor(*feed, 50);
    EXPECT_FALSE(taken.contains("b.rtf"));
    EXPECT_FALSE(taken.contains("c.rtf"));
}

// Someone who may write to the inbox and the failed folder plants links: none is converted,
// nothing is written through one.
TEST_F(Inbox, LinksAreNotConvertedAndNothingIsWrittenThroughThem) {
    options_.watch.failedDir = dir_.Path("failed");
    const QString secret = dir_.Write("private/secret.rtf", "{\\rtf1\\ansi Secret\\par}");
    const QString victim = dir_.Write("private/victim.txt", "untouched");
    auto link = [](const QString& target, const QString& at, bool symbolic) {
        const QByteArray from = QFile::encodeName(target), to = QFile::encodeName(at);
        ASSERT_EQ(symbolic ? ::symlink(from, to) : ::link(from, to), 0) << at.toStdString();
    };
    dir_.MakeDir("in");
    dir_.MakeDir("failed");
    link(secret, dir_.Path("in/symbolic.rtf"), true);
    link(secret, dir_.Path("in/hard.rtf"), false);
    link(dir_.Path("private"), dir_.Path("in/folder.rtf"), true);
    dir_.Write("in/broken.rtf", "not rtf at all");
    for (const char* name : {"symbolic.rtf", "hard.rtf", "broken.rtf"}) {
        link(victim, dir_.Path(QString("failed/") + name + ".reason.txt"), true);
    }
    auto feed = Open();
    const QMap<QString, Document> taken = TakeFor(*feed, 800);
    ASSERT_EQ(taken.keys(), (QStringList{"broken.rtf", "hard.rtf", "symbolic.rtf"}));
    for (const char* name : {"symbolic.rtf", "hard.rtf"}) {
        EXPECT_EQ(taken[name].status, Status::Failed) << name;
        EXPECT_EQ(taken[name].reason, "is a link; not converted") << name;
        EXPECT_EQ(taken[name].code, "link-refused") << name;
        EXPECT_TRUE(taken[name].source.isEmpty()) << name;
    }
    for (const Document& document : taken) feed->Finished(document);
    QFile check(victim);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), "untouched");
    EXPECT_TRUE(QFileInfo(dir_.Path("failed/symbolic.rtf")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(dir_.Path("failed/hard.rtf")));
    EXPECT_TRUE(QFileInfo::exists(dir_.Path("failed/broken.rtf")));
    for (const char* name : {"symbolic.rtf", "hard.rtf", "broken.rtf"}) {
        EXPECT_TRUE(QFileInfo(dir_.Path(QString("failed/") + name + ".reason.txt")).isSymLink());
    }
    EXPECT_TRUE(QDir(options_.outputDir).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(Inbox, AFileOfAnotherKindIsNamedOnceAsIgnored) {
    QStringList said;
    options_.extensions = QStringList{"rtf"};
    dir_.Write("in/notes.txt", "text");
    dir_.Write("in/.hidden.txt", "text");
    InboxFeed feed(options_, [&](const QString& line, bool) { said << line; });
    feed.Open();
    dir_.Write("in/picture.png", "png");
    TakeFor(feed, 500);
    dir_.Write("in/picture.png", "png again");
    TakeFor(feed, 500);
    EXPECT_EQ(said.filter("ignored").size(), 2) << said.join('\n').toStdString();
    EXPECT_EQ(said.filter("notes.txt").size(), 1);
    EXPECT_EQ(said.filter("picture.png").size(), 1);
    EXPECT_TRUE(said.filter("hidden").isEmpty());
}

TEST(WatchStart, AnInboxThatIsNotThereIsNamedAndNothingIsMade) {
    TempDir dir;
    EXPECT_EQ(batch::CheckInbox(dir.Path("nosuch")),
              QString("the inbox %1 does not exist").arg(dir.Path("nosuch")));
    EXPECT_TRUE(batch::CheckInbox(dir.Write("file")).contains("is not a folder"));
    EXPECT_EQ(batch::CheckInbox(dir.path()), "");
}

TEST_F(Inbox, ARemovedInboxEndsTheWatch) {
    auto feed = Open();
    ASSERT_TRUE(QDir(options_.watch.inbox).removeRecursively());
    EXPECT_THROW(TakeFor(*feed, 100), Failure);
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
        {{"--watch", "in", "-o", "out", "--name", "all.tiff"}, "{name}"},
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
