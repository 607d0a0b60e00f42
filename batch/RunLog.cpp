/*
 * Turns run events into text lines for an appended log file and, with verbose on, for standard
 * error. Every event method formats its line and passes it to Write. One mutex guards the file,
 * the failure flag and the status counters. DocumentEnded counts each status, and RunEnded reports
 * those counts. Lines written before a successful Open reach standard error only.
 */
#include "batch/RunLog.h"

#include <unistd.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QTime>
#include <cerrno>

#include "batch/PrintedNames.h"
#include "platform/FileUtil.h"

namespace vellumate::batch {

namespace {

// Two decimals: 1.234 becomes "1.23 s".
QString Seconds(double seconds) { return QString::number(seconds, 'f', 2) + QStringLiteral(" s"); }

}  // namespace

RunLog::~RunLog() {
    if (file_) fclose(file_);
}

QString RunLog::Open(const QString& path) {
    std::lock_guard lock(mutex_);
    // Opening again closes the earlier file first. path_ is kept for the message shown if a write
    // fails.
    if (file_) fclose(file_);
    path_ = path;
    // "a" appends, and "e" asks glibc to open the file close-on-exec, so child processes do not
    // inherit the descriptor.
    file_ = fopen(NativePath(path).constData(), "ae");
    if (!file_) {
        return QStringLiteral("cannot write the log %1: %2").arg(path, ErrnoText(errno));
    }
    return {};
}

QByteArray RunLog::LogLine(const QDateTime& time, const QString& text) {
    // The time is converted to UTC with milliseconds, and the line is encoded as UTF-8.
    return (time.toUTC().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + TerminalText(text))
               .toUtf8() +
           '\n';
}

void RunLog::Write(const QString& text, bool verboseToo, bool logged) {
    std::lock_guard lock(mutex_);
    // The terminal copy uses local time and the local 8-bit encoding, unlike the log file's UTC
    // ISO time.
    if (verboseToo && verbose_) {
        // On a terminal the progress line is cleared first; it is drawn again at its next turn.
        const QByteArray line =
            (::isatty(STDERR_FILENO) ? QByteArray("\r\033[K") : QByteArray()) +
            QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")).toLatin1() +
            TerminalText(text).toLocal8Bit() + '\n';
        fputs(line.constData(), stderr);
        fflush(stderr);
    }
    // Nothing goes to the file when the caller asked for no log line, when no file is open, or
    // after an earlier write failed.
    if (!logged || !file_ || failed_) return;
    const QByteArray line = LogLine(QDateTime::currentDateTimeUtc(), text);
    // errno is cleared first, so a short write that sets no errno is reported as EIO instead of
    // some earlier error.
    errno = 0;
    if (fwrite(line.constData(), 1, static_cast<size_t>(line.size()), file_) !=
            static_cast<size_t>(line.size()) ||
        fflush(file_) != 0) {
        // Said once; the conversion goes on without its log.
        failed_ = true;
        fprintf(stderr,
                "vellumate-convert: the log %s cannot be written (%s); the run goes on "
                "without it\n",
                qPrintable(TerminalText(path_)), qPrintable(ErrnoText(errno ? errno : EIO)));
        fflush(stderr);
    }
}

void RunLog::RunStarted(const QStringList& arguments) {
    QStringList quoted;
    for (const QString& argument : arguments) {
        // An empty argument, or one with whitespace, a quote or a backslash, is wrapped in single
        // quotes. Each ' inside becomes '\'' so the line can be pasted into a shell: it's becomes
        // 'it'\''s'.
        const bool plain = !argument.isEmpty() &&
                           !argument.contains(QRegularExpression(QStringLiteral("[\\s'\"\\\\]")));
        quoted << (plain
                       ? argument
                       : QLatin1Char('\'') +
                             QString(argument).replace(QLatin1String("'"), QLatin1String("'\\''")) +
                             QLatin1Char('\''));
    }
    // This line goes only to the log file, never to the verbose stream.
    Write(QStringLiteral("start: vellumate-convert " VELLUMATE_VERSION " (process %1) %2")
              .arg(::getpid())
              .arg(quoted.join(QLatin1Char(' '))),
          false);
}

void RunLog::DocumentStarted(const Document& document) {
    // The log keeps the ends, which say all the starts would; --verbose shows a long one begin.
    Write(QStringLiteral("document started: %1").arg(ReportedName(document.input)), true, false);
}

void RunLog::DocumentEnded(const Document& document) {
    {
        // The lock is released before Write, which locks the same std::mutex again; holding it
        // there would deadlock.
        std::lock_guard lock(mutex_);
        if (document.status == Status::Ok) ++converted_;
        if (document.status == Status::Failed) ++failedDocuments_;
        if (document.status == Status::Skipped) ++skipped_;
    }
    const QString input = ReportedName(document.input);
    const QString took = Seconds(document.seconds);
    QString text;
    switch (document.status) {
        case Status::Ok:
            // "1 page" is singular; 0 and every other count take "pages".
            text = QStringLiteral("converted: %1 -> %2 (%3 page%4, %5)")
                       .arg(input, ReportedName(document.output))
                       .arg(document.pages)
                       .arg(document.pages == 1 ? "" : "s", took);
            break;
        case Status::Skipped:
            text = QStringLiteral("skipped: %1 [%2] %3").arg(input, document.code, document.reason);
            break;
        case Status::Failed:
        // A document still pending at its end is logged as failed.
        case Status::Pending:
            text = QStringLiteral("failed: %1 [%2] %3 (%4)")
                       .arg(input, document.code, document.reason, took);
            break;
    }
    Write(text, true);
}

void RunLog::OfficeStarted(int office, int restarts, const QString& why) {
    // Offices are shown counting from one: office 0 is logged as "office 1".
    Write(restarts == 0 ? QStringLiteral("office %1 started").arg(office + 1)
                        : QStringLiteral("office %1 restarted (%2)").arg(office + 1).arg(why),
          true);
}

void RunLog::RunEnded(double seconds, int notConverted, int stopSignal) {
    int converted, failed, skipped;
    {
        // The counts are copied under the lock and formatted after it is released, because Write
        // takes the lock itself.
        std::lock_guard lock(mutex_);
        converted = converted_;
        failed = failedDocuments_;
        skipped = skipped_;
    }
    QString text = QStringLiteral("end: %1 converted, %2 failed, %3 skipped, in %4")
                       .arg(converted)
                       .arg(failed)
                       .arg(skipped)
                       .arg(Seconds(seconds));
    // Only a non-zero signal adds the stop and the number of documents not converted.
    if (stopSignal != 0) {
        text += QStringLiteral("; stopped by signal %1, %2 not converted")
                    .arg(stopSignal)
                    .arg(notConverted);
    }
    Write(text, true);
}

void RunLog::Note(const QString& text) { Write(text, true); }

}  // namespace vellumate::batch
