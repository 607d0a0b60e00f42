#include "batch/PrintedNames.h"

#include "platform/FileUtil.h"

namespace vellumate::batch {

namespace {

// Uppercase hexadecimal, zero-padded on the left: Hex(0x1B, 2) gives "1B".
QString Hex(unsigned value, int digits) {
    return QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

QString Escaped(const QString& text, bool controls) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const char16_t unit = c.unicode();
        // The raw-byte test comes first, so a held byte is always written as the byte it was (unit
        // minus 0xDC00) and is never mistaken for a control character.
        if (IsRawByteAt(text, i)) {
            out += QLatin1String("\\x") + Hex(unit - 0xDC00, 2);
        } else if (controls && (unit < 0x20 || unit == 0x7F)) {
            out += QLatin1String("\\x") + Hex(unit, 2);
        } else if (controls && unit >= 0x80 && unit <= 0x9F) {
            // A C1 control that was valid UTF-8: told apart from a raw byte.
            out += QLatin1String("\\u") + Hex(unit, 4);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

QString ReportedName(const QString& path) { return Escaped(path, false); }

QString TerminalText(const QString& line) { return Escaped(line, true); }

}  // namespace vellumate::batch
