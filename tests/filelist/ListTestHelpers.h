#pragma once

#include <QString>
#include <QStringList>

namespace vellumate::testing {

// A dialog's answer for several files: the parts ("|" between them) joined with NUL characters.
inline QString Joined(const char* parts) {
    QString text = QString::fromUtf8(parts);
    text.replace(QLatin1Char('|'), QChar(u'\0'));
    return text;
}

inline QStringList Sorted(QStringList list) {
    list.sort();
    return list;
}

}  // namespace vellumate::testing
