#include "batch/NameTemplate.h"

#include <QRegularExpression>

#include "platform/FileUtil.h"

namespace vellumate::batch {

QString CheckNameTemplate(const QString& nameTemplate, bool keepTree) {
    if (nameTemplate.isEmpty()) return QStringLiteral("the name template is empty");
    if (!keepTree && nameTemplate.contains(QLatin1Char('/'))) {
        return QStringLiteral("the name template names a file, not a folder: no \"/\" in it");
    }
    static const QRegularExpression placeholder(QStringLiteral("\\{([^{}]*)\\}"));
    QRegularExpressionMatchIterator it = placeholder.globalMatch(nameTemplate);
    while (it.hasNext()) {
        const QString name = it.next().captured(1);
        if (name == QLatin1String("dir") && !keepTree) {
            return QStringLiteral("{dir} in the name template goes with --keep-tree");
        }
        if (name != QLatin1String("name") && name != QLatin1String("ext") &&
            name != QLatin1String("n") && name != QLatin1String("dir")) {
            return QStringLiteral(
                       "unknown placeholder {%1} in the name template (known: {name}, "
                       "{ext}, {n}, {dir})")
                .arg(name);
        }
    }
    if (keepTree) {
        // The template is a path below -o: it must stay there.
        if (nameTemplate.startsWith(QLatin1Char('/'))) {
            return QStringLiteral(
                "the name template is a path below -o: it cannot start with \"/\"");
        }
        for (const QString& part : nameTemplate.split(QLatin1Char('/'))) {
            if (part == QLatin1String(".") || part == QLatin1String("..")) {
                return QStringLiteral(
                           "the name template cannot hold \"%1\" as a folder: outputs stay below "
                           "-o")
                    .arg(part);
            }
        }
        if (nameTemplate.endsWith(QLatin1Char('/'))) {
            return QStringLiteral("the name template ends in \"/\": it gives no file name");
        }
    }
    const QString sample = ExpandNameTemplate(nameTemplate, QStringLiteral("x.rtf"), 1);
    const QString sampleName = sample.section(QLatin1Char('/'), -1);
    if (sampleName.isEmpty() || sampleName == QLatin1String(".") ||
        sampleName == QLatin1String("..")) {
        return QStringLiteral("the name template gives no file name");
    }
    return {};
}

QString ExpandNameTemplate(const QString& nameTemplate, const QString& inputFileName, int n,
                           const QString& folder) {
    const QString name = StripExtension(inputFileName);
    // The extension is what StripExtension took away, without its dot.
    const QString ext =
        name.size() < inputFileName.size() ? inputFileName.mid(name.size() + 1) : QString();
    // One pass, so a file name holding "{n}" is not expanded again.
    static const QRegularExpression placeholder(QStringLiteral("\\{(name|ext|n|dir)\\}"));
    QString out;
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = placeholder.globalMatch(nameTemplate);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out += nameTemplate.mid(last, match.capturedStart() - last);
        const QString key = match.captured(1);
        out += key == QLatin1String("name")  ? name
               : key == QLatin1String("ext") ? ext
               : key == QLatin1String("dir") ? folder
                                             : QString::number(n);
        last = match.capturedEnd();
    }
    out += nameTemplate.mid(last);
    return out;
}

}  // namespace vellumate::batch
