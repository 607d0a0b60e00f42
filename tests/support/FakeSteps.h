/*
 * Plays the conversion's outside steps in memory and on disk. Each step appends a line to calls,
 * and Matching later filters those lines by prefix. ConfigurePdfWriter sets outputFile,
 * PrintDocument writes the PDF there through WritePdf, and RasterisePdf reads that PDF, writes the
 * result and deletes it. The public flags and callbacks make single steps refuse, throw or let a
 * test act midway.
 */
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <functional>
#include <vector>

#include "convert/ConversionRun.h"
#include "diag/Guard.h"

namespace vellumate::testing {

// Stands in for the printer, the word processor and the rasteriser: "printing" writes the PDF
// where the writer was pointed, "rasterising" writes the result and removes the PDF.
class FakeSteps : public ConversionSteps {
public:
    explicit FakeSteps(QString temp) : temp_(std::move(temp)) {}

    QString GetDefaultPrinter() override {
        calls << "GetDefaultPrinter";
        return defaultPrinter;
    }
    bool SelectDefaultPrinter(const QString& name) override {
        calls << "Select " + name;
        // A refused switch is still logged but leaves defaultPrinter unchanged.
        if (!canSwitch) return false;
        defaultPrinter = name;
        return true;
    }
    void RestoreDefaultPrinter(const QString& remembered) override {
        calls << "Restore " + remembered;
        defaultPrinter = remembered;
    }
    // When the temporaryFolder callback is set, it is asked at every call and overrides the folder
    // given to the constructor.
    QString TemporaryFolder() override { return temporaryFolder ? temporaryFolder() : temp_; }
    void InstallRasteriser() override {
        calls << "Install";
        installed = true;
    }
    void ConfigurePdfWriter(const QString& pdfPath) override {
        calls << "Configure " + pdfPath;
        // It throws before outputFile is assigned, so a refused configure keeps the earlier path.
        if (failConfigure) throw Failure(5, "registry refused");
        outputFile = pdfPath;
    }
    bool PrintDocument(const QString& input, Guard& guard) override {
        // Thrown outside guard.Step, so this Failure goes to the caller instead of being handled
        // by the guard. Otherwise the result is whatever guard.Step returns for the body.
        if (escapeFromPrint) throw Failure(5, "escaped from the print step");
        return guard.Step(172, [&] {
            calls << "Print " + input;
            if (onPrint) onPrint(input);
            // Matched by file name only. Such an input is logged and passed to onPrint but gets no
            // PDF.
            if (neverPrints.contains(QFileInfo(input).fileName())) return;
            WritePdf("%PDF-1.4 " + input.toUtf8());
        });
    }
    // It is false when no callback is set.
    bool PrintCommandRunning() override { return printCommandRunning && printCommandRunning(); }
    void FinishPrintCommand(std::chrono::milliseconds grace) override {
        calls << QStringLiteral("Finish print command %1").arg(grace.count());
    }
    // Writes a PDF where the writer was pointed, as the PDF writer does for a job.
    void WritePdf(const QByteArray& content) {
        QFile pdf(outputFile);
        // A failed open, for instance while outputFile is still empty, records a fatal test
        // failure and leaves WritePdf without writing.
        ASSERT_TRUE(pdf.open(QIODevice::WriteOnly));
        pdf.write(content);
    }
    void RasterisePdf(const QString& pdfPath, const QString& resultPath, Guard& guard) override {
        // Thrown outside the guard, like escapeFromPrint.
        if (escapeFromRasterise) throw Failure(5, "escaped from the rasteriser stage");
        guard.Step(220, [&] {
            calls << "Rasterise " + pdfPath + " -> " + resultPath;
            QFile pdf(pdfPath);
            // The ASSERTs here return only from the lambda, so guard.Step still gets control back.
            ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
            QFile tiff(resultPath);
            ASSERT_TRUE(tiff.open(QIODevice::WriteOnly));
            tiff.write("II*\0" + pdf.readAll());
            // The PDF is closed and then deleted, but only after the result file has been written.
            pdf.close();
            QFile::remove(pdfPath);
        });
    }
    void RemoveRasteriser() override {
        calls << "Remove";
        installed = false;
    }
    // Nothing waits. The duration is recorded, and onSleep lets a test change state between two
    // polls of the code under test.
    void Sleep(std::chrono::milliseconds duration) override {
        sleeps.push_back(duration);
        if (onSleep) onSleep();
    }
    std::vector<SpoolerJob> PdfWriterJobs(bool activeOnly) override {
        if (spoolerFailure) throw Failure(1001, "spooler unreachable");
        std::vector<SpoolerJob> result;
        for (const SpoolerJob& job : jobs)
            if (!activeOnly || job.Active()) result.push_back(job);
        return result;
    }
    // "Cancel jobs" is logged before the failure check. Only active jobs are cancelled, and each
    // is copied before its state changes, so the returned entries still carry their earlier state.
    std::vector<SpoolerJob> CancelPdfWriterJobs() override {
        calls << "Cancel jobs";
        if (spoolerFailure) throw Failure(1001, "spooler unreachable");
        std::vector<SpoolerJob> cancelled;
        for (SpoolerJob& job : jobs) {
            if (!job.Active()) continue;
            cancelled.push_back(job);
            job.state = JobState::kCancelled;
        }
        return cancelled;
    }

    // Keeps the order of calls; Matching("Select ") gives every printer switch.
    QStringList Matching(const QString& prefix) const {
        QStringList out;
        for (const QString& c : calls)
            if (c.startsWith(prefix)) out << c;
        return out;
    }

    QString defaultPrinter = "Office Laser";
    bool canSwitch = true;
    bool failConfigure = false;
    bool installed = false;
    QString outputFile;
    QStringList neverPrints;
    QStringList calls;
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(const QString&)> onPrint;
    // Whether a print command of the print step still runs; none when empty.
    std::function<bool()> printCommandRunning;
    // The spooler's jobs of this user on the PDF writer; a test adds them (e.g. from onPrint).
    std::vector<SpoolerJob> jobs;
    bool spoolerFailure = false;
    std::function<QString()> temporaryFolder;
    bool escapeFromPrint = false;
    bool escapeFromRasterise = false;
    std::function<void()> onSleep;

private:
    QString temp_;
};

}  // namespace vellumate::testing
