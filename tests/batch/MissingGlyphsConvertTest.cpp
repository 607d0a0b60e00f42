// vellumate-convert end to end on documents in many scripts: characters no installed font can draw
// are counted and named in the report and the summary, --strict fails their documents, and the
// scripts whose fonts set-up installs convert without a missing glyph. The real LibreOffice and
// our rasteriser; each case starts one office.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "support/ConverterDocuments.h"
#include "support/TempDir.h"

namespace vellumate::testing {
namespace {

// Vithkuqi (Unicode 14) has no font in Debian: its letters stay empty boxes whatever set-up
// installs.
const QString kVithkuqi = QString::fromUcs4(U"\U00010570\U00010571\U00010572");
// Covered after set-up: Japanese, Chinese (simplified and traditional), Korean, Thai, Devanagari,
// Arabic, Hebrew, Greek, Cyrillic.
const QString kCovered = QString::fromUtf8(
    "日本語のテキスト 简体中文 繁體中文 한국어 ภาษาไทย हिन्दी العربية עברית Ελληνικά Русский");

// An RTF document holding the text, every character written as an RTF Unicode escape.
QByteArray RtfOf(const QString& text) {
    QByteArray body;
    for (const QChar unit : text) {
        if (unit.unicode() < 0x80) {
            body += static_cast<char>(unit.unicode());
        } else {
            body += "\\u" + QByteArray::number(static_cast<qint16>(unit.unicode())) + "?";
        }
    }
    return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Liberation Serif;}}\\f0\\fs24 " + body + "\\par}";
}

struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

RunResult Convert(const QStringList& arguments) {
    QProcess process;
    process.start(ConverterBin() + "/vellumate-convert", arguments);
    RunResult run;
    if (!process.waitForFinished(600000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "vellumate-convert did not end";
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QStringList Scripts(const QJsonObject& entry) {
    QStringList scripts;
    for (const QJsonValue& value : entry["scripts"].toArray()) scripts << value.toString();
    return scripts;
}

class MissingGlyphs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ConverterOfficeInstalled())
            GTEST_SKIP() << "LibreOffice or the office plug-in is not installed";
    }
};

TEST_F(MissingGlyphs, AreCountedByScriptInTheReportAndTheSummaryWhileCoveredScriptsAreNot) {
    TempDir dir;
    dir.Write("in/vithkuqi.rtf", RtfOf("Letters without a font: " + kVithkuqi));
    // Symbol-font characters of a word processor live in the private-use area; no font here has
    // these two, so they are boxes.
    dir.Write("in/private.html", "<html><body><p>Private: &#xF06A;&#xF0FC; end</p></body></html>");
    dir.Write("in/scripts.rtf", RtfOf(kCovered));
    dir.Write("in/scripts.txt", "\xEF\xBB\xBF" + kCovered.toUtf8() + "\n");
    dir.Write(
        "in/scripts.html",
        "<html><head><meta charset=\"utf-8\"></head><body><p lang=\"ja\">日本語のテキスト</p>"
        "<p lang=\"zh-CN\">简体中文</p><p lang=\"zh-TW\">繁體中文</p><p lang=\"ko\">한국어</p>"
        "<p lang=\"th\">ภาษาไทย</p><p lang=\"hi\">हिन्दी</p></body></html>");

    const RunResult run =
        Convert({"--extensions", "rtf,txt,html", "--name", "{name}.{ext}.tiff", "-o",
                 dir.Path("out"), "--report", dir.Path("report.jsonl"), dir.Path("in")});
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    const QMap<QString, QJsonObject> report = ReadReport(dir.Path("report.jsonl"));
    ASSERT_EQ(report.size(), 5) << run.out.toStdString();
    for (const QJsonObject& entry : report) {
        EXPECT_EQ(entry["status"].toString(), "ok") << entry["input"].toString().toStdString();
        EXPECT_TRUE(QFileInfo::exists(entry["output"].toString()));
    }

    EXPECT_EQ(report["vithkuqi.rtf"]["missing_glyphs"].toInt(), 3);
    EXPECT_EQ(Scripts(report["vithkuqi.rtf"]), QStringList{"Vithkuqi"});
    EXPECT_EQ(report["private.html"]["missing_glyphs"].toInt(), 2);
    EXPECT_EQ(Scripts(report["private.html"]), QStringList{"Private use"});
    for (const char* name : {"scripts.rtf", "scripts.txt", "scripts.html"}) {
        EXPECT_FALSE(report[name].contains("missing_glyphs"))
            << name << ": " << QJsonDocument(report[name]).toJson().toStdString();
        EXPECT_FALSE(report[name].contains("scripts")) << name;
    }

    EXPECT_TRUE(run.out.contains(
        "Characters no installed font can draw (empty boxes in the TIFF): 5 in 2 documents."))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("  Vithkuqi (1 document): no font package known for Vithkuqi"))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("  " + dir.Path("in/vithkuqi.rtf") + ": 3 (Vithkuqi)"))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("  " + dir.Path("in/private.html") + ": 2 (Private use)"))
        << run.out.toStdString();
}

TEST_F(MissingGlyphs, StrictFailsTheirDocumentNamingTheScriptsAndLeavesNoTiff) {
    TempDir dir;
    dir.Write("in/vithkuqi.rtf", RtfOf("Letters without a font: " + kVithkuqi));
    dir.Write("in/japanese.rtf", RtfOf(QString::fromUtf8("日本語のテキスト")));

    const RunResult run = Convert(
        {"--strict", "-o", dir.Path("out"), "--report", dir.Path("report.jsonl"), dir.Path("in")});
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();
    const QMap<QString, QJsonObject> report = ReadReport(dir.Path("report.jsonl"));
    ASSERT_EQ(report.size(), 2) << run.out.toStdString();
    const QJsonObject failed = report["vithkuqi.rtf"];
    EXPECT_EQ(failed["status"].toString(), "failed");
    EXPECT_EQ(failed["reason"].toString(),
              "3 characters no installed font can draw (Vithkuqi): no font package known for "
              "Vithkuqi");
    EXPECT_EQ(failed["missing_glyphs"].toInt(), 3);
    EXPECT_FALSE(QFileInfo::exists(dir.Path("out/vithkuqi.tiff")));
    EXPECT_TRUE(run.err.contains("Failed:\n  " + dir.Path("in/vithkuqi.rtf") + ": 3 characters"))
        << run.err.toStdString();
    EXPECT_EQ(report["japanese.rtf"]["status"].toString(), "ok");
    EXPECT_FALSE(report["japanese.rtf"].contains("missing_glyphs"));
    EXPECT_TRUE(QFileInfo::exists(dir.Path("out/japanese.tiff")));
}

}  // namespace
}  // namespace vellumate::testing
