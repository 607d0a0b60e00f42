#pragma once

#include <QString>
#include <chrono>
#include <functional>

namespace vellumate {

class Guard;
class ProcessWaiter;
class RunView;

// The rasteriser's place for one run: our converter, written into the run's temporary folder as
// "nconvert.exe", started hidden for each PDF.
class RasteriserStage {
public:
    RasteriserStage(QString temporaryFolder, std::function<QByteArray()> loadProgram,
                    ProcessWaiter& waiter,
                    std::chrono::milliseconds resultWait = std::chrono::seconds(10));

    QString InstalledPath() const;
    // The command line for one PDF, each path in double quotes.
    QString CommandLine(const QString& pdfPath, const QString& resultPath) const;

    void InstallRasteriser();
    // Statements 214..228 of the run that calls it.
    void RasterisePdf(const QString& pdfPath, const QString& resultPath, RunView& window,
                      Guard& guard);
    void RemoveRasteriser();

private:
    QString temporaryFolder_;
    std::function<QByteArray()> loadProgram_;
    ProcessWaiter& waiter_;
    std::chrono::milliseconds resultWait_;
};

}  // namespace vellumate
