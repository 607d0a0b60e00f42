/*
 * Produces what a run shows and writes as it goes. Each settled document gets one compact JSON
 * line in the report. A terminal gets a progress line that is shortened to fit. The end of the run
 * prints the failures, a summary and the characters no font could draw. RunReporter updates its
 * counters under one mutex: ShowProgress copies them under the lock, and PrintSummary holds the
 * lock throughout, including while it calls PrintMissingGlyphs. A fed run shows no progress line
 * and lists no documents of its own.
 */
#include "batch/RunReporter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "batch/BatchRun.h"
#include "batch/PrintedNames.h"

namespace vellumate::batch {

namespace {

QString Duration(double seconds) {
    // The time is rounded to whole seconds. 3725.4 s gives "1:02:05", and 65 s gives "1:05";
    // minutes are not zero-padded below an hour.
    const long total = static_cast<long>(seconds + 0.5);
    if (total >= 3600) {
        return QStringLiteral("%1:%2:%3")
            .arg(total / 3600)
            .arg(total / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(total % 60, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1:%2").arg(total / 60).arg(total % 60, 2, 10, QLatin1Char('0'));
}

const char* StatusName(Status status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::Skipped:
            return "skipped";
        case Status::Failed:
            return "failed";
        case Status::Pending:
            // Pending, and any value not listed, is reported as "pending".
            break;
    }
    return "pending";
}

}  // namespace

QString ProgressLine(int settled, int total, int failed, double elapsed, int width,
                     const PageProgress* pages) {
    const QString counts = QStringLiteral("%1/%2").arg(settled).arg(total);
    QString left;
    // The estimate appears only part-way through: the average time per settled document times the
    // documents left. For 120 s with 4 of 10 settled, that is 30 × 6 = 180 s, giving ", about 3:00
    // left".
    if (settled > 0 && settled < total) {
        left =
            QStringLiteral(", about %1 left").arg(Duration(elapsed / settled * (total - settled)));
    }
    const QString failedText = QStringLiteral(", %1 failed").arg(failed);
    const QString elapsedText = QStringLiteral(", %1 elapsed").arg(Duration(elapsed));
    const QString done = counts + QStringLiteral(" done");
    // Sizes are counted in QString units, which is one column each for the characters used here.
    // room is never below 1.
    const int room = std::max(width - 1, 1);
    if (pages) {
        const QString page = QStringLiteral("page %1/%2").arg(pages->done).arg(pages->pages);
        const QString dot = QStringLiteral(" \u00b7 ");
        const QString named = dot + pages->name + QLatin1Char(' ') + page;
        // The page before the times: it is what moves while one long document renders.
        const QString candidates[] = {
            done + failedText + elapsedText + left + named,
            done + failedText + elapsedText + named,
            done + failedText + named,
            done + named,
        };
        for (const QString& candidate : candidates) {
            if (candidate.size() <= room) return candidate;
        }
        // The name's end (its extension and last letters) in what is left, then no name.
        const QString fixed = done + dot + QStringLiteral("\u2026 ") + page;
        constexpr int kShortestName = 6;
        if (room - fixed.size() >= kShortestName) {
            return done + dot + QStringLiteral("\u2026") + pages->name.right(room - fixed.size()) +
                   QLatin1Char(' ') + page;
        }
        // Next the name is dropped, then the word "done".
        for (const QString& candidate : {done + dot + page, counts + dot + page}) {
            if (candidate.size() <= room) return candidate;
        }
    }
    // Longest first; the first that fits is shown.
    const QString candidates[] = {
        done + failedText + elapsedText + left,
        done + failedText + elapsedText,
        done + failedText,
        counts + QStringLiteral(", %1 failed").arg(failed),
        counts,
    };
    for (const QString& candidate : candidates) {
        if (candidate.size() <= room) return candidate;
    }
    // As a last resort the counts are cut off: "1234/5000" in 4 columns becomes "1234".
    return counts.left(room);
}

void DigestInput(const QString& path, qint64* size, QByteArray* sha256) {
    *size = -1;
    sha256->clear();
    QFile file(path);
    // A file that cannot be opened, or a sequential device such as a pipe, leaves -1 and an empty
    // hash.
    if (!file.open(QIODevice::ReadOnly) || file.isSequential()) return;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 total = 0;
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), buffer.size());
        // A read error part-way through returns before anything is set, so the size and hash only
        // ever describe a whole file. The file is read in 64 KiB blocks.
        if (got < 0) return;
        if (got == 0) break;
        hash.addData(QByteArrayView(buffer.constData(), got));
        total += got;
    }
    *size = total;
    *sha256 = hash.result().toHex();
}

int TerminalWidth(int fd) {
    struct winsize size {};
    // A ws_col of 0 means the width is unknown, so the COLUMNS variable is tried next.
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    if (ok && columns > 0) return columns;
    return 80;
}

QByteArray ReportLine(const Document& document) {
    QJsonObject object;
    object.insert(QStringLiteral("input"), ReportedName(document.input));
    object.insert(QStringLiteral("output"), ReportedName(document.output));
    // The outputs array appears only for split documents.
    if (document.split) {
        QJsonArray outputs;
        for (const QString& page : document.outputs) outputs.append(ReportedName(page));
        object.insert(QStringLiteral("outputs"), outputs);
    }
    object.insert(QStringLiteral("pages"), document.pages);
    object.insert(QStringLiteral("status"), QString::fromLatin1(StatusName(document.status)));
    object.insert(QStringLiteral("reason"), document.reason);
    object.insert(QStringLiteral("code"), document.code);
    // Times are rounded to milliseconds: 1.23456 s becomes 1.235.
    object.insert(QStringLiteral("seconds"), qRound(document.seconds * 1000) / 1000.0);
    object.insert(QStringLiteral("queue_seconds"), qRound(document.queueSeconds * 1000) / 1000.0);
    if (document.started.isValid()) {
        object.insert(QStringLiteral("started"),
                      document.started.toUTC().toString(Qt::ISODateWithMs));
    }
    if (document.ended.isValid()) {
        object.insert(QStringLiteral("ended"), document.ended.toUTC().toString(Qt::ISODateWithMs));
    }
    // The size and hash appear only when DigestInput read the whole file.
    if (document.inputSize >= 0) {
        object.insert(QStringLiteral("size"), document.inputSize);
        object.insert(QStringLiteral("sha256"), QString::fromLatin1(document.inputSha256));
    }
    if (document.missingGlyphs > 0) {
        object.insert(QStringLiteral("missing_glyphs"), document.missingGlyphs);
        object.insert(QStringLiteral("scripts"),
                      QJsonArray::fromStringList(document.missingScripts));
    }
    if (!document.linksBlocked.isEmpty()) {
        // The first few name them; the count tells how many there were.
        constexpr int kNamed = 20;
        // Only the first 20 blocked links are named, while the count gives the full number.
        object.insert(QStringLiteral("links_blocked"),
                      QJsonArray::fromStringList(document.linksBlocked.mid(0, kNamed)));
        object.insert(QStringLiteral("links_blocked_count"), document.linksBlocked.size());
    }
    // Compact JSON contains no line breaks, so each document's line is exactly one line of the
    // report.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

RunReporter::RunReporter(const BatchOptions& options, FILE* report, bool fed)
    : options_(options), report_(report), fed_(fed), terminal_(::isatty(STDERR_FILENO)) {}

void RunReporter::Settled(const Document& document) {
    std::lock_guard lock(mutex_);
    // The counters and the report write share one lock, so lines from different threads never
    // interleave.
    ++settled_;
    if (document.status == Status::Failed) ++failed_;
    if (document.status == Status::Ok) ++converted_;
    if (document.status == Status::Skipped) ++skipped_;
    if (report_) {
        const QByteArray line = ReportLine(document) + '\n';
        fwrite(line.constData(), 1, static_cast<size_t>(line.size()), report_);
        fflush(report_);
    }
}

void RunReporter::NoteMissingGlyphs(const MissingGlyphs& missing) {
    std::lock_guard lock(mutex_);
    ++glyphDocuments_;
    glyphCharacters_ += missing.count;
    for (const QString& script : missing.scripts) ++glyphScripts_[script];
}

int RunReporter::Failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void RunReporter::PrintMissingGlyphs(const std::vector<Document>& documents) {
    // This runs with the mutex already held by PrintSummary, so it reads the counters without
    // locking again.
    if (glyphDocuments_ == 0) return;
    printf(
        "Characters no installed font can draw (empty boxes in the TIFF): %d in %d document%s.\n",
        glyphCharacters_, glyphDocuments_, glyphDocuments_ == 1 ? "" : "s");
    // QMap iterates in key order, so scripts are printed in sorted order.
    for (auto it = glyphScripts_.cbegin(); it != glyphScripts_.cend(); ++it) {
        printf("  %s (%d document%s): %s\n", qPrintable(it.key()), it.value(),
               it.value() == 1 ? "" : "s", qPrintable(FontAdvice({it.key()})));
    }
    // A fed run's documents are let go as they settle; its report lines name them.
    if (fed_) return;
    // For a run that is not fed, each document with missing characters is listed in plan order.
    for (const Document& document : documents) {
        if (document.missingGlyphs == 0) continue;
        printf("  %s: %d (%s)\n", qPrintable(document.input), document.missingGlyphs,
               qPrintable(document.missingScripts.join(QStringLiteral(", "))));
    }
}

void RunReporter::ShowProgress(bool final, int total, const PageProgress* pages) {
    // A fed run has no total to count down to; its feed tells of each document instead.
    if (!terminal_ || options_.quiet || fed_) return;
    int settled, failed;
    {
        std::lock_guard lock(mutex_);
        settled = settled_;
        failed = failed_;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Measured each time: the terminal may be resized while the batch runs.
    const QString line =
        ProgressLine(settled, total, failed, elapsed, TerminalWidth(STDERR_FILENO), pages);
    // A final call only clears the line; nothing new is drawn.
    const QByteArray text = "\r\033[K" + (final ? QByteArray() : line.toLocal8Bit());
    fputs(text.constData(), stderr);
    fflush(stderr);
}

void RunReporter::PrintSummary(double seconds, const std::vector<Document>& documents,
                               long interrupted, bool stopped) {
    std::lock_guard lock(mutex_);
    const int total = static_cast<int>(documents.size());
    // notDone counts the plan's documents that never settled.
    const int notDone = total - settled_;
    // A fed run told of each failure as it happened. Failures go to standard error with or
    // without --quiet, as a watch's do, so that one stream holds them whatever the options.
    if (failed_ > 0 && !fed_) {
        FILE* out = stderr;
        fprintf(out, "Failed:\n");
        for (const Document& document : documents) {
            if (document.status != Status::Failed) continue;
            fprintf(
                out, "  %s\n",
                qPrintable(TerminalText(document.input + QStringLiteral(": ") + document.reason)));
        }
    }
    // --quiet stops the output here, after the failure list, which is always printed.
    if (options_.quiet) return;
    if (fed_) {
        // Documents taken but not settled were interrupted: they stay for the next start.
        printf("Stopped after %s: %d converted, %d failed, %d skipped",
               qPrintable(Duration(seconds)), converted_, failed_, skipped_);
        // Interrupted documents are mentioned only when there are some.
        if (interrupted > 0) printf(", %ld interrupted (converted at the next start)", interrupted);
        printf(".\n");
    } else if (stopped) {
        // Two lines, each within 80 columns.
        printf(
            "Interrupted after %s: %d converted, %d failed, %d skipped,\n"
            "%d not converted: run again with --skip-existing to finish.\n",
            qPrintable(Duration(seconds)), converted_, failed_, skipped_, notDone);
    } else {
        printf("%d of %d documents converted, %d failed, %d skipped, in %s.\n", converted_, total,
               failed_, skipped_, qPrintable(Duration(seconds)));
    }
    PrintMissingGlyphs(documents);
    fflush(stdout);
}

}  // namespace vellumate::batch
