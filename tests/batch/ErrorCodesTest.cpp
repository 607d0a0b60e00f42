// The error codes scripts rely on: each is written once, in the form the manual promises, and
// the manual lists every one with its meaning.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include "batch/ErrorCodes.h"

namespace vellumate::batch {
namespace {

TEST(ErrorCodes, EachIsOneLowerCaseWordOrWordsAndUnique) {
    const QRegularExpression form("^[a-z]+(-[a-z]+)*$");
    QSet<QString> seen;
    for (const errors::ErrorCodeMeaning& entry : errors::kErrorCodes) {
        const QString code = QString::fromLatin1(entry.code);
        EXPECT_TRUE(form.match(code).hasMatch()) << entry.code;
        EXPECT_FALSE(seen.contains(code)) << entry.code << " is listed twice";
        seen.insert(code);
        EXPECT_GT(qstrlen(entry.meaning), 10u) << entry.code;
    }
}

TEST(ErrorCodes, TheManualListsEveryCode) {
    QFile manual(QStringLiteral(VELLUMATE_SOURCE_DIR "/packaging/man/vellumate-convert.1"));
    ASSERT_TRUE(manual.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(manual.readAll());
    const qsizetype from = text.indexOf(".SH ERROR CODES");
    ASSERT_GE(from, 0);
    const QString section = text.mid(from, text.indexOf(".SH ", from + 4) - from);
    for (const errors::ErrorCodeMeaning& entry : errors::kErrorCodes) {
        // The manual writes hyphens as "\-".
        const QString item = ".B " + QString::fromLatin1(entry.code).replace("-", "\\-") + "\n";
        EXPECT_TRUE(section.contains(item)) << entry.code << " is not in the manual";
    }
}

}  // namespace
}  // namespace vellumate::batch
