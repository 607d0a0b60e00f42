/*
 * Turns output name templates into names: it checks a template's placeholders and path shape,
 * expands {name}, {ext}, {n} and {dir} in one pass, and handles the {page} placeholder that an
 * expanded name keeps until each page file is named. All the page functions share one
 * {page}/{page:N} expression, so they agree on what a page placeholder is. PageFileName gives a
 * page's name from a pattern and IsPageFileOf recognises such names. PageNamesMeet compares two
 * patterns by turning each into a sequence of steps and walking both at once.
 */
#include "batch/NameTemplate.h"

#include <QRegularExpression>
#include <algorithm>
#include <vector>

#include "platform/FileUtil.h"

namespace vellumate::batch {

namespace {

// {page} or {page:N}; captured(1) is N.
const QRegularExpression& PagePlaceholder() {
    // A function-local static, built once on first use. Group 1 is the optional ":N", so a missing
    // width shows as an empty capture.
    static const QRegularExpression placeholder(QStringLiteral("\\{page(?::([0-9]+))?\\}"));
    return placeholder;
}

}  // namespace

bool HasPagePlaceholder(const QString& text) { return text.contains(PagePlaceholder()); }

// Examples: "{name}.tiff" has its dot at 6 and no slash, so it gives "{name}-{page}.tiff". For
// "a.b/{name}" the last dot (1) lies before the last slash (3), so the folder's dot is passed over
// and "-{page}" goes at the end.
QString SplitNameTemplate(const QString& nameTemplate) {
    if (HasPagePlaceholder(nameTemplate)) return nameTemplate;
    const qsizetype slash = nameTemplate.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = nameTemplate.lastIndexOf(QLatin1Char('.'));
    // A dot at the start of the file name starts no extension.
    if (dot > slash + 1) {
        return nameTemplate.left(dot) + QStringLiteral("-{page}") + nameTemplate.mid(dot);
    }
    return nameTemplate + QStringLiteral("-{page}");
}

// Only the first placeholder is replaced. Padding never cuts: with pageCount 120, page 7 under
// {page} gives width 3, "007". {page:2} with page 123 still gives "123". pageCount 0 counts as 1,
// width 1.
QString PageFileName(const QString& pattern, int page, int pageCount) {
    const QRegularExpressionMatch match = PagePlaceholder().match(pattern);
    if (!match.hasMatch()) return pattern;
    const int width = match.captured(1).isEmpty()
                          ? static_cast<int>(QString::number(std::max(pageCount, 1)).size())
                          : match.captured(1).toInt();
    return pattern.left(match.capturedStart()) +
           QStringLiteral("%1").arg(page, width, 10, QLatin1Char('0')) +
           pattern.mid(match.capturedEnd());
}

// The literal text around the placeholder is escaped, so a "." in the pattern matches only a dot.
// The digit count is open-ended because PageFileName's padding is a minimum: {page} takes one or
// more digits, {page:3} three or more.
bool IsPageFileOf(const QString& pattern, const QString& fileName) {
    const QRegularExpressionMatch match = PagePlaceholder().match(pattern);
    if (!match.hasMatch()) return fileName == pattern;
    const QString digits = match.captured(1).isEmpty()
                               ? QStringLiteral("[0-9]+")
                               : QStringLiteral("[0-9]{%1,}").arg(match.captured(1).toInt());
    const QRegularExpression name(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(pattern.left(match.capturedStart())) + digits +
        QRegularExpression::escape(pattern.mid(match.capturedEnd()))));
    return name.match(fileName).hasMatch();
}

namespace {

// A page file name pattern as a sequence of steps: a character, one digit, or any number of
// digits.
struct NameStep {
    // kChar reads exactly c, kDigit exactly one digit, and kDigits zero or more digits. c is left
    // empty for both digit kinds.
    enum Kind { kChar, kDigit, kDigits } kind;
    QChar c;
};

// "a{page:3}.tiff" becomes 'a', three kDigit steps, one kDigits step, then '.', 't', 'i', 'f',
// 'f'. So {page:N} reads N or more digits, like IsPageFileOf's {N,}. A pattern without a
// placeholder is all kChar steps, since start is then its length.
std::vector<NameStep> NameSteps(const QString& pattern) {
    std::vector<NameStep> steps;
    const QRegularExpressionMatch match = PagePlaceholder().match(pattern);
    const qsizetype start = match.hasMatch() ? match.capturedStart() : pattern.size();
    for (qsizetype i = 0; i < start; ++i) steps.push_back({NameStep::kChar, pattern[i]});
    if (match.hasMatch()) {
        const int least = match.captured(1).isEmpty() ? 1 : std::max(1, match.captured(1).toInt());
        for (int i = 0; i < least; ++i) steps.push_back({NameStep::kDigit, QChar()});
        steps.push_back({NameStep::kDigits, QChar()});
        for (qsizetype i = match.capturedEnd(); i < pattern.size(); ++i) {
            steps.push_back({NameStep::kChar, pattern[i]});
        }
    }
    return steps;
}

}  // namespace

bool PageNamesMeet(const QString& a, const QString& b) {
    // Both patterns read the same name at once: a walk over pairs of places in them.
    const std::vector<NameStep> x = NameSteps(a), y = NameSteps(b);
    const size_t n = x.size(), m = y.size();
    std::vector<char> seen((n + 1) * (m + 1), 0);
    std::vector<std::pair<size_t, size_t>> todo{{0, 0}};
    auto visit = [&](size_t i, size_t j) {
        if (!seen[i * (m + 1) + j]) {
            seen[i * (m + 1) + j] = 1;
            todo.push_back({i, j});
        }
    };
    // State (0, 0) is already on the stack.
    seen[0] = 1;
    while (!todo.empty()) {
        const auto [i, j] = todo.back();
        todo.pop_back();
        if (i == n && j == m) return true;
        // Any number of digits may also be none.
        if (i < n && x[i].kind == NameStep::kDigits) visit(i + 1, j);
        if (j < m && y[j].kind == NameStep::kDigits) visit(i, j + 1);
        // Once one pattern is used up, only the other's kDigits skip, taken above, can still lead
        // to (n, m).
        if (i == n || j == m) continue;
        const NameStep &s = x[i], &t = y[j];
        auto isDigit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
        const bool sDigit = s.kind != NameStep::kChar, tDigit = t.kind != NameStep::kChar;
        // Two digit steps share any digit, a digit step and a character meet only when that
        // character is a digit, and two characters must be equal. For "a{page}.tiff" against
        // "a1{page}.tiff", a's first kDigit reads b's '1', and the rest meet as in "a12.tiff".
        const bool same = sDigit && tDigit ? true
                          : sDigit         ? isDigit(t.c)
                          : tDigit         ? isDigit(s.c)
                                           : s.c == t.c;
        // One character read by both; any number of digits stays where it is.
        if (same)
            visit(s.kind == NameStep::kDigits ? i : i + 1, t.kind == NameStep::kDigits ? j : j + 1);
    }
    return false;
}

// The checks run in this order, and the first problem found is returned: emptiness, a folder
// separator without keepTree, each brace placeholder, the path shape under keepTree, the page
// placeholder under split, and last a sample expansion.
QString CheckNameTemplate(const QString& nameTemplate, bool keepTree, bool split) {
    if (nameTemplate.isEmpty()) return QStringLiteral("the name template is empty");
    if (!keepTree && nameTemplate.contains(QLatin1Char('/'))) {
        return QStringLiteral("the name template names a file, not a folder: no \"/\" in it");
    }
    // This matches any braces without braces inside, so "{foo}" or "{}" reaches the
    // unknown-placeholder message rather than passing as literal text.
    static const QRegularExpression placeholder(QStringLiteral("\\{([^{}]*)\\}"));
    QRegularExpressionMatchIterator it = placeholder.globalMatch(nameTemplate);
    while (it.hasNext()) {
        const QString name = it.next().captured(1);
        if (name == QLatin1String("page") || name.startsWith(QLatin1String("page:"))) {
            if (!split)
                return QStringLiteral("{%1} in the name template goes with --split-pages")
                    .arg(name);
            // Only a single digit 1 to 9 passes, so "{page:0}" and "{page:12}" are refused here.
            static const QRegularExpression width(QStringLiteral("^page(?::[1-9])?$"));
            if (!width.match(name).hasMatch()) {
                return QStringLiteral("{%1} in the name template: {page:N} takes N from 1 to 9")
                    .arg(name);
            }
            continue;
        }
        if (name == QLatin1String("dir") && !keepTree) {
            return QStringLiteral("{dir} in the name template goes with --keep-tree");
        }
        if (name != QLatin1String("name") && name != QLatin1String("ext") &&
            name != QLatin1String("n") && name != QLatin1String("dir")) {
            return QStringLiteral(
                       "unknown placeholder {%1} in the name template (known: {name}, "
                       "{ext}, {n}, {dir}, {page})")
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
    if (split) {
        // This refuses both none and several: "{name}-{page}-{page}.tiff" counts 2.
        if (nameTemplate.count(PagePlaceholder()) != 1) {
            return QStringLiteral(
                       "with --split-pages the name template holds one {page} or {page:N}, not %1")
                .arg(nameTemplate.count(PagePlaceholder()));
        }
        // section(..., 0, -2) is the text before the last "/", which holds the folders. A {page}
        // there would make each page a different folder.
        if (HasPagePlaceholder(nameTemplate.section(QLatin1Char('/'), 0, -2))) {
            return QStringLiteral(
                "{page} in the name template belongs in the file name, not a folder");
        }
    }
    // The sample uses "x.rtf" at position 1 with an empty {dir}, and {page} stays unexpanded. So
    // "{dir}" alone, with keepTree, gives "" and fails, while "{page}" alone passes.
    const QString sample = ExpandNameTemplate(nameTemplate, QStringLiteral("x.rtf"), 1);
    const QString sampleName = sample.section(QLatin1Char('/'), -1);
    if (sampleName.isEmpty() || sampleName == QLatin1String(".") ||
        sampleName == QLatin1String("..")) {
        return QStringLiteral("the name template gives no file name");
    }
    return {};
}

// Text between matches and after the last match is copied as it stands. Only the four names in the
// expression are replaced, so "{page}" and any other braces survive for PageFileName.
QString ExpandNameTemplate(const QString& nameTemplate, const QString& inputFileName, int n,
                           const QString& folder) {
    // If "x.rtf" is stripped to "x", ext is "rtf", the text after the dot. When nothing is
    // stripped, ext is empty.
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
