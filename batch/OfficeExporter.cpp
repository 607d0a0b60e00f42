#include "batch/OfficeExporter.h"

#include <QFileInfo>
#include <chrono>

namespace vellumate::batch {

const OfficePlugin* LoadExportPlugin(const QStringList& files, QString* why) {
    QString reason;
    for (const QString& file : files) {
        if (!QFileInfo(file).isFile()) continue;
        const OfficePlugin* plugin = LoadOfficePlugin({file}, &reason);
        if (!plugin) continue;
        if (CanExportPdf(*plugin)) return plugin;
        reason = QStringLiteral("%1 cannot export PDFs (an older plug-in)").arg(file);
    }
    // With no file to try, the loader says that the plug-in is not installed.
    if (reason.isEmpty()) LoadOfficePlugin({}, &reason);
    if (why) *why = reason;
    return nullptr;
}

OfficeExporter::OfficeExporter(const OfficePlugin& plugin, QString program, const QString& folder)
    // A warm office's profile is kept across its restarts: a fresh one costs seconds to create.
    : office_(plugin, std::move(program), folder + QStringLiteral("/profile"),
              QStringLiteral("vellumate-convert"), true) {}

void OfficeExporter::Start(int timeoutMs, const std::atomic<bool>& stop) {
    office_.Start(std::chrono::milliseconds(timeoutMs), &stop);
    exported_ = 0;
}

void OfficeExporter::ExportPdf(const QString& input, const QString& pdf) {
    office_.ExportPdf(input, pdf);
    ++exported_;
}

}  // namespace vellumate::batch
