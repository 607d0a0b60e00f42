#include "batch/cluster/ReportMerge.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMap>

#include "batch/ErrorCodes.h"

namespace vellumate::cluster {

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::kConverted:
            return "ok";
        case Outcome::kSkipped:
            return "skipped";
        case Outcome::kFailed:
            return "failed";
        case Outcome::kMissing:
            break;
    }
    return "missing";
}

int MergeSummary::Count(Outcome outcome) const {
    int count = 0;
    for (const DocumentSummary& document : documents) count += document.outcome == outcome;
    return count;
}

QList<const DocumentSummary*> MergeSummary::ConvertedMoreThanOnce() const {
    QList<const DocumentSummary*> twice;
    for (const DocumentSummary& document : documents) {
        if (document.conversions > 1) twice << &document;
    }
    return twice;
}

bool MergeSummary::Complete() const {
    return Count(Outcome::kFailed) == 0 && Count(Outcome::kMissing) == 0;
}

QString AbsoluteInput(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

ReportMerger::ReportMerger(const QList<ListedDocument>& documents) {
    for (const ListedDocument& document : documents) {
        inputs_ << document.input;
        expected_.insert(document.input, document.output);
        entries_.insert(document.input, {});
    }
}

void ReportMerger::AddReport(const QString& name, const QByteArray& contents) {
    const QList<QByteArray> lines = contents.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) AddLine(name, i + 1, lines[i]);
}

void ReportMerger::AddProblem(const QString& problem) { problems_ << problem; }

void ReportMerger::AddLine(const QString& name, qsizetype number, const QByteArray& rawLine,
                           const QString& node) {
    const QByteArray line = rawLine.trimmed();
    if (line.isEmpty()) return;
    const QString where = QStringLiteral("%1:%2: ").arg(name).arg(number);
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError || !json.isObject()) {
        problems_ << where + QStringLiteral("not a report line (cut short?)");
        return;
    }
    const QJsonObject object = json.object();
    const QJsonValue input = object.value(QLatin1String("input"));
    const QString status = object.value(QLatin1String("status")).toString();
    if (!input.isString() || input.toString().isEmpty()) {
        problems_ << where + QStringLiteral("no input named");
        return;
    }
    if (status != QLatin1String("ok") && status != QLatin1String("failed") &&
        status != QLatin1String("skipped")) {
        problems_ << where + QStringLiteral("unknown status \"%1\"").arg(status);
        return;
    }
    // The converter writes inputs absolute and clean already; other spellings are cleaned.
    QString key = input.toString();
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        key = AbsoluteInput(key);
        found = entries_.find(key);
    }
    if (found == entries_.end()) {
        unlisted_.insert(key);
        return;
    }
    Entry entry{object.value(QLatin1String("output")).toString(),
                status,
                object.value(QLatin1String("code")).toString(),
                object.value(QLatin1String("reason")).toString(),
                false,
                node};
    if (status != QLatin1String("failed")) {
        const QString expected = expected_.value(key);
        const QString named = entry.output.isEmpty() ? entry.output : QDir::cleanPath(entry.output);
        if (named != expected) {
            entry.elsewhere = true;
            problems_ << where + QStringLiteral(
                                     "%1 says %2 made %3, which is not its output %4: not "
                                     "counted")
                                     .arg(status == QLatin1String("ok")
                                              ? QStringLiteral("converted")
                                              : QStringLiteral("skipped"),
                                          key,
                                          entry.output.isEmpty() ? QStringLiteral("no output")
                                                                 : entry.output,
                                          expected);
        }
    }
    found->append(entry);
}

MergeSummary ReportMerger::Finish(const std::function<bool(const QString&)>& outputExists) const {
    MergeSummary summary;
    summary.unlisted = QStringList(unlisted_.begin(), unlisted_.end());
    summary.unlisted.sort();
    summary.problems = problems_;
    for (const QString& input : inputs_) {
        DocumentSummary document;
        document.input = input;
        const QList<Entry>& entries = entries_.value(input);
        const Entry* lastDone = nullptr;
        const Entry* lastConverted = nullptr;
        const Entry* lastFailed = nullptr;
        QString goneOutput;
        bool anyElsewhere = false;
        for (const Entry& entry : entries) {
            if (entry.status == QLatin1String("failed")) {
                lastFailed = &entry;
                continue;
            }
            if (entry.elsewhere) {
                anyElsewhere = true;
                continue;
            }
            if (entry.status == QLatin1String("ok")) ++document.conversions;
            // A success counts only while its output is still there.
            if (entry.output.isEmpty() || !outputExists(entry.output)) {
                goneOutput = entry.output;
                continue;
            }
            lastDone = &entry;
            if (entry.status == QLatin1String("ok")) lastConverted = &entry;
        }
        if (lastDone) {
            document.outcome = lastConverted ? Outcome::kConverted : Outcome::kSkipped;
            document.output = lastDone->output;
            if (lastConverted) document.node = lastConverted->node;
        } else if (lastFailed) {
            document.outcome = Outcome::kFailed;
            // A failure's line may name any output; the document's own is the one to show.
            document.output = expected_.value(input, lastFailed->output);
            document.code = lastFailed->code;
            document.reason = lastFailed->reason.isEmpty()
                                  ? QStringLiteral("failed (no reason given)")
                                  : lastFailed->reason;
            document.node = lastFailed->node;
        } else if (!entries.isEmpty() && goneOutput.isEmpty() && anyElsewhere) {
            document.outcome = Outcome::kMissing;
            document.code = QLatin1String(batch::errors::kMissing);
            document.output = expected_.value(input);
            document.reason =
                QStringLiteral("reported done, but not at its output %1").arg(document.output);
        } else if (!entries.isEmpty()) {
            document.outcome = Outcome::kMissing;
            document.code = QLatin1String(batch::errors::kMissing);
            document.output = goneOutput;
            document.reason =
                goneOutput.isEmpty()
                    ? QStringLiteral("reported done, but no output named")
                    : QStringLiteral("reported done, but %1 is not there").arg(goneOutput);
        } else {
            document.outcome = Outcome::kMissing;
            document.code = QLatin1String(batch::errors::kMissing);
            document.reason = QStringLiteral("no task reported it");
        }
        summary.documents << document;
    }
    return summary;
}

QString SummaryText(const MergeSummary& summary) {
    QString text =
        QStringLiteral(
            "%1 documents: %2 converted, %3 skipped (already there), %4 failed, %5 missing\n")
            .arg(summary.documents.size())
            .arg(summary.Count(Outcome::kConverted))
            .arg(summary.Count(Outcome::kSkipped))
            .arg(summary.Count(Outcome::kFailed))
            .arg(summary.Count(Outcome::kMissing));
    QMap<QString, int> perNode;
    for (const DocumentSummary& document : summary.documents) {
        if (document.outcome == Outcome::kConverted) ++perNode[document.node];
    }
    if (!perNode.isEmpty() && !(perNode.size() == 1 && perNode.contains(QString()))) {
        QStringList counts;
        for (auto node = perNode.cbegin(); node != perNode.cend(); ++node) {
            if (!node.key().isEmpty()) counts << QStringLiteral("%1 %2").arg(node.key()).arg(*node);
        }
        if (perNode.contains(QString()))
            counts << QStringLiteral("no node named %1").arg(perNode.value(QString()));
        text += QStringLiteral("Converted per node: %1\n").arg(counts.join(QStringLiteral(", ")));
    }
    const auto section = [&](Outcome outcome, const QString& title) {
        if (summary.Count(outcome) == 0) return;
        text += title + QLatin1Char('\n');
        for (const DocumentSummary& document : summary.documents) {
            if (document.outcome == outcome) {
                text += QStringLiteral("  %1: %2\n").arg(document.input, document.reason);
            }
        }
    };
    section(Outcome::kFailed, QStringLiteral("Failed:"));
    section(Outcome::kMissing, QStringLiteral("Missing:"));
    const QList<const DocumentSummary*> twice = summary.ConvertedMoreThanOnce();
    if (!twice.isEmpty()) {
        text += QStringLiteral("Warning: converted more than once:\n");
        for (const DocumentSummary* document : twice) {
            text +=
                QStringLiteral("  %1: %2 times\n").arg(document->input).arg(document->conversions);
        }
    }
    if (!summary.unlisted.isEmpty()) {
        text += QStringLiteral("Warning: %1 reported documents are not in the list, e.g. %2\n")
                    .arg(summary.unlisted.size())
                    .arg(summary.unlisted.first());
    }
    for (const QString& problem : summary.problems) {
        text += QStringLiteral("Warning: %1\n").arg(problem);
    }
    return text;
}

QByteArray SummaryJsonLines(const MergeSummary& summary) {
    QByteArray lines;
    for (const DocumentSummary& document : summary.documents) {
        QJsonObject object;
        object.insert(QStringLiteral("input"), document.input);
        object.insert(QStringLiteral("output"), document.output);
        object.insert(QStringLiteral("status"), QString::fromLatin1(OutcomeName(document.outcome)));
        object.insert(QStringLiteral("code"), document.code);
        object.insert(QStringLiteral("reason"), document.reason);
        object.insert(QStringLiteral("conversions"), document.conversions);
        if (!document.node.isEmpty()) object.insert(QStringLiteral("node"), document.node);
        lines += QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    }
    return lines;
}

}  // namespace vellumate::cluster
