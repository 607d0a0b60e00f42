#pragma once

#include <QString>
#include <QStringList>
#include <atomic>

#include "platform/OfficePlugin.h"
#include "platform/OfficeProcess.h"

namespace vellumate::batch {

// The office plug-in of the first of the files that can export PDFs; nullptr when none can (the
// reason goes to *why).
const OfficePlugin* LoadExportPlugin(const QStringList& files, QString* why);

// One warm LibreOffice process of our own (the platform's OfficeProcess), its profile kept in
// `folder` across restarts, its temporary folder and pipe private. What it adds to the process is
// the converter's side of an export: the plug-in that can export, the documents exported since
// the start (the office is recycled after so many), the check that the office read a document as
// the kind its extension claims, and the page count the office laid out, which the TIFF is
// checked against. Used by one thread at a time,
// except Kill, which any thread may call to end it at once (a document that hangs, a batch that
// is stopped).
class OfficeExporter {
public:
    OfficeExporter(const OfficePlugin& plugin, QString program, const QString& folder);

    // Confines the office from its next start on (see OfficeConfinement).
    void Confine(const OfficeConfinement& confinement) { office_.Confine(confinement); }
    // Starts the office and connects to it, giving up after timeoutMs or once `stop` is set.
    // Throws Failure.
    void Start(int timeoutMs, const std::atomic<bool>& stop);
    bool Started() const { return office_.Connected(); }
    // True while the office process runs.
    bool Alive() { return office_.Alive(); }
    // Writes the document as a PDF through the office's own export. Throws Failure, also when
    // the office read it with an import filter of another kind than its extension claims ("is
    // not a DOCX document": a file the office took for plain text). A name that is not valid
    // UTF-8 reaches the office as a private link of ours with an ordinary name.
    // Returns the number of pages the office laid out (-1 when it does not say).
    // With `text`, the document's text is written there too (UTF-8 plain text).
    int ExportPdf(const QString& input, const QString& pdf, const QString& text = QString());
    // Documents exported since the last start.
    int Exported() const { return exported_; }
    // Asks the office to end, kills it when it does not, and removes what it left behind.
    void Shutdown() { office_.ShutDown(); }
    // Ends the office process (and everything it started) at once; safe from any thread.
    void Kill() { office_.Kill(); }
    // Bounds the data memory of the offices started from now on (0: none).
    void SetMemoryLimit(qint64 bytes) { office_.SetMemoryLimit(bytes); }
    qint64 MemoryLimit() const { return office_.MemoryLimit(); }
    // The data memory the office uses now; safe from any thread.
    qint64 MemoryInUse() { return office_.MemoryInUse(); }

private:
    OfficeProcess office_;
    QString folder_;
    int exported_ = 0;
};

}  // namespace vellumate::batch
