// The run's watchdog on the stand-in office program (tests/platform/FakeOffice.cpp): it keeps a
// document's time while the feed is stuck in slow storage.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QFile>
#include <chrono>
#include <thread>

#include "batch/BatchRun.h"
#include "diag/Failure.h"
#include "support/TempDir.h"

namespace vellumate::batch {
namespace {

using testing::TempDir;

// Hands over one document, then stays in its next Take as a copy from a hung share would, until
// the report says the document timed out (or a bound far beyond its timeout passes); then it
// fails, which ends the run.
class StuckFeed : public DocumentFeed {
public:
    StuckFeed(Document document, QString report)
        : document_(std::move(document)), report_(std::move(report)) {}

    std::vector<Document> Take() override {
        if (!handedOver_) {
            handedOver_ = true;
            return {document_};
        }
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < bound && !timeoutReported_) {
            QFile file(report_);
            if (file.open(QIODevice::ReadOnly))
                timeoutReported_ = file.readAll().contains("timed out");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw Failure(FailureCode::kGeneric, QStringLiteral("the inbox is gone"));
    }
    void Finished(const Document&) override {}

    bool TimeoutReported() const { return timeoutReported_; }

private:
    Document document_;
    QString report_;
    bool handedOver_ = false;
    bool timeoutReported_ = false;
};

TEST(RunFeed, ADocumentTimesOutWhileTheFeedIsStuckInSlowStorage) {
    TempDir dir;
    ::setenv("FAKE_OFFICE_HANG", "export", 1);
    Document document;
    document.position = 1;
    document.input = dir.Write("in/hangs.rtf", "{\\rtf1 x}");
    document.output = dir.MakeDir("out") + QStringLiteral("/hangs.tiff");
    BatchOptions options;
    options.jobs = 1;
    options.timeoutSeconds = 1;
    options.quiet = true;
    RunTools tools;
    tools.officeProgram = QStringLiteral(VELLUMATE_FAKE_OFFICE);
    tools.pluginFiles = {QStringLiteral(VELLUMATE_FAKE_OFFICE_PLUGIN)};
    const QString reportPath = dir.Path("report.jsonl");
    FILE* report = fopen(QFile::encodeName(reportPath).constData(), "w");
    ASSERT_NE(report, nullptr);
    StuckFeed feed(document, reportPath);
    EXPECT_EQ(RunFeed(options, feed, tools, report), ExitCode::kSomeFailed);
    fclose(report);
    ::unsetenv("FAKE_OFFICE_HANG");
    EXPECT_TRUE(feed.TimeoutReported());
    QFile file(reportPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray lines = file.readAll();
    EXPECT_TRUE(lines.contains("timed out after 1 s in the office program")) << lines.constData();
}

}  // namespace
}  // namespace vellumate::batch
