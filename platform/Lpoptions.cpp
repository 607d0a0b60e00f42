/*
 * Reads and rewrites lpoptions text line by line. Parse splits each line into a Line that records
 * where its keyword sits and which destination it names, so WithKeyword can swap the keyword and
 * leave the other bytes untouched. LpoptionsDefault returns the destination of the last Default
 * line. LpoptionsWithDefault keeps at most one Default line: it demotes other Default lines to
 * Dest or drops them, then makes the wanted default from a kept, promoted, inserted or appended
 * line.
 */
#include "platform/Lpoptions.h"

#include <QList>

namespace vellumate {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

enum class Kind { Other, Dest, Default };

// One line, split where its keyword and destination name are.
struct Line {
    QByteArray raw;
    Kind kind = Kind::Other;
    qsizetype keywordStart = 0;
    qsizetype keywordEnd = 0;
    QByteArray destination;
    bool hasOptions = false;
};

Line Parse(const QByteArray& raw) {
    Line line;
    line.raw = raw;
    qsizetype i = 0;
    while (i < raw.size() && IsBlank(raw[i])) ++i;
    // Blank and comment lines stay Other, so they are copied back unchanged.
    if (i == raw.size() || raw[i] == '#') return line;
    qsizetype j = i;
    while (j < raw.size() && !IsBlank(raw[j])) ++j;
    const QByteArray keyword = raw.mid(i, j - i).toLower();
    // The keyword is lowercased first, so "DEFAULT" and "Dest" both count.
    if (keyword != "dest" && keyword != "default") return line;
    qsizetype k = j;
    while (k < raw.size() && IsBlank(raw[k])) ++k;
    qsizetype m = k;
    while (m < raw.size() && !IsBlank(raw[m])) ++m;
    if (m == k) return line;  // no destination: CUPS ignores the line, and so do we
    line.kind = keyword == "default" ? Kind::Default : Kind::Dest;
    line.keywordStart = i;
    line.keywordEnd = j;
    line.destination = raw.mid(k, m - k);
    // Anything non-blank after the destination counts as options, e.g. "Default lp
    // sides=two-sided-long-edge" gives true.
    line.hasOptions = !raw.mid(m).trimmed().isEmpty();
    return line;
}

Line WithKeyword(const Line& line, const QByteArray& keyword) {
    Line changed = line;
    // Splices the new keyword in place of the old one, e.g. "  default lp x=1" (keywordStart 2,
    // keywordEnd 9) becomes "  Dest lp x=1" with keywordEnd 6.
    changed.raw = line.raw.left(line.keywordStart) + keyword + line.raw.mid(line.keywordEnd);
    changed.kind = keyword == "Default" ? Kind::Default : Kind::Dest;
    changed.keywordEnd = line.keywordStart + keyword.size();
    return changed;
}

bool SameDestination(const QByteArray& a, const QByteArray& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

}  // namespace

QByteArray LpoptionsDefault(const QByteArray& text) {
    QByteArray found;
    for (const QByteArray& raw : text.split('\n')) {
        const Line line = Parse(raw);
        if (line.kind == Kind::Default) found = line.destination;
    }
    return found;
}

QByteArray LpoptionsWithDefault(const QByteArray& text, const QByteArray& destination) {
    QList<QByteArray> raws = text.split('\n');
    const bool endsWithNewline = text.endsWith('\n');
    // Splitting "a\n" gives ["a", ""], and splitting "" gives [""]; dropping that last empty piece
    // avoids a phantom line.
    if (endsWithNewline || text.isEmpty()) raws.removeLast();

    QList<Line> lines;
    for (const QByteArray& raw : raws) lines.append(Parse(raw));

    // The line that keeps (or becomes) the default, if the wanted destination already has one.
    qsizetype keep = -1;
    if (!destination.isEmpty()) {
        for (qsizetype i = 0; i < lines.size(); ++i) {
            // The last matching Default line wins, as in LpoptionsDefault.
            if (lines[i].kind == Kind::Default &&
                SameDestination(lines[i].destination, destination)) {
                keep = i;
            }
        }
    }

    QList<Line> result;
    qsizetype freedSlot = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.kind != Kind::Default || i == keep) {
            result.append(line);
        } else if (line.hasOptions || line.destination.contains('/')) {
            result.append(WithKeyword(line, "Dest"));
        } else if (freedSlot < 0) {
            freedSlot = result.size();
        }
    }

    bool appended = false;
    if (!destination.isEmpty() && keep < 0) {
        qsizetype dest = -1;
        for (qsizetype i = 0; i < result.size(); ++i) {
            if (result[i].kind == Kind::Dest &&
                SameDestination(result[i].destination, destination)) {
                dest = i;
            }
        }
        if (dest >= 0) {
            result[dest] = WithKeyword(result[dest], "Default");
        } else {
            const Line added = Parse("Default " + destination);
            if (freedSlot >= 0) {
                result.insert(freedSlot, added);
            } else {
                result.append(added);
                appended = true;
            }
        }
    }

    QByteArray out;
    for (qsizetype i = 0; i < result.size(); ++i) {
        if (i > 0) out += '\n';
        out += result[i].raw;
    }
    // The final newline is restored when the input had one, when a line was appended, or when the
    // input was empty.
    if (!result.isEmpty() && (endsWithNewline || appended || text.isEmpty())) out += '\n';
    return out;
}

}  // namespace vellumate
