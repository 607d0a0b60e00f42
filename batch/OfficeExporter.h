#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>

#include "platform/Process.h"

struct VloSession;

namespace vellumate::batch {

struct ExportPlugin;

// Loads the office plug-in's export entry points from the first usable file; nullptr when none
// has them (the reason goes to *why).
const ExportPlugin* LoadExportPlugin(const QStringList& files, QString* why);

// One warm LibreOffice process of our own: private profile, private pipe and private temporary
// folder, all inside `folder`. Used by one thread at a time, except Kill, which any thread may
// call to end it at once (a document that hangs, a batch that is stopped).
class OfficeExporter {
public:
    OfficeExporter(const ExportPlugin& plugin, QString program, QString folder);
    ~OfficeExporter();
    OfficeExporter(const OfficeExporter&) = delete;
    OfficeExporter& operator=(const OfficeExporter&) = delete;

    // Starts the office and connects to it, giving up after timeoutMs or once `stop` is set.
    // Throws Failure.
    void Start(int timeoutMs, const std::atomic<bool>& stop);
    bool Started() const { return session_ != nullptr; }
    // True while the office process runs.
    bool Alive();
    // Writes the document as a PDF through the office's own export. Throws Failure.
    void ExportPdf(const QString& input, const QString& pdf);
    // Documents exported since the last start.
    int Exported() const { return exported_; }
    // Asks the office to end, kills it when it does not, and removes what it left behind.
    void Shutdown();
    // Ends the office process (and everything it started) at once; safe from any thread.
    void Kill();

private:
    void Reap();

    const ExportPlugin& plugin_;
    QString program_;
    QString folder_;
    platform::Process process_;
    std::mutex pidMutex_;
    pid_t pid_ = 0;  // guarded by pidMutex_; 0 when there is nothing to kill
    VloSession* session_ = nullptr;
    QStringList sockets_;  // the office's listening sockets, removed after it ended
    int exported_ = 0;
};

}  // namespace vellumate::batch
