/*
 * Picks the office plug-in that can export PDFs and drives one OfficeProcess through PDF exports,
 * checking what the office made of each document. LoadExportPlugin supplies the plug-in the
 * exporter is built on. Start connects and zeroes the export count, after which ExportPdf may be
 * called again and again. folder_ holds both the office profile and the temporary link through
 * which a name that is not valid UTF-8 reaches the office.
 */
#include "batch/OfficeExporter.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <chrono>

#include "batch/DocumentKind.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "platform/OfficeNames.h"

namespace vellumate::batch {

// Files are tried in the order given, and entries that are not regular files are passed over.
// reason keeps the last failure, and a plug-in that loads but cannot export replaces it with its
// own message.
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
    : office_(plugin, std::move(program), OfficeProfileIn(folder), ConverterPipePrefix(), true),
      folder_(folder) {}

void OfficeExporter::Start(int timeoutMs, const std::atomic<bool>& stop) {
    office_.Start(std::chrono::milliseconds(timeoutMs), &stop);
    // The count restarts with each office, so Exported tells how many documents the current
    // process has handled.
    exported_ = 0;
}

int OfficeExporter::ExportPdf(const QString& input, const QString& pdf, const QString& text) {
    const DocumentKind kind = KindOfName(input);
    QString given = input;
    QByteArray alias;
    // The link is always folder_/"document" plus the input's extension, when the extension is
    // itself valid UTF-8 and is not the whole name. One name suffices because an exporter is used
    // by one thread at a time.
    if (HasRawBytes(input)) {
        // The office takes URLs of UTF-8 names only. The extension (which chose the kind) stays.
        const QString name = FileNameOf(input);
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        given = JoinPath(folder_,
                         QStringLiteral("document") +
                             (dot > 0 && !HasRawBytes(name.mid(dot)) ? name.mid(dot) : QString()));
        // Any link left by an earlier export is removed first, since symlink fails on an existing
        // name.
        alias = NativePath(given);
        ::unlink(alias.constData());
        // A relative input is made absolute because a relative link target would be read from
        // folder_, not from the current folder.
        const QByteArray target = NativePath(
            QFileInfo(input).isAbsolute() ? input : JoinPath(QDir::currentPath(), input));
        if (::symlink(target.constData(), alias.constData()) != 0) {
            throw Failure(FileSystemFailureCode(errno),
                          QStringLiteral("cannot give it to the office under another name: ") +
                              ErrnoText(errno));
        }
    }
    OfficeProcess::ExportFacts facts;
    try {
        office_.ExportPdf(given, pdf, &facts, text);
    } catch (...) {
        // The link is removed on failure as on success, and the original Failure is rethrown
        // unchanged.
        if (!alias.isEmpty()) ::unlink(alias.constData());
        throw;
    }
    if (!alias.isEmpty()) ::unlink(alias.constData());
    // The count rises before the kind check, because a document that the office read under the
    // wrong filter has still used the process.
    ++exported_;
    if (!FilterFitsKind(facts.filterName, kind)) {
        throw Failure(FailureCode::kTypeMismatch,
                      NotOfKind(kind) +
                          QStringLiteral(" (the office read it as \"%1\")").arg(facts.filterName));
    }
    return facts.pageCount;
}

}  // namespace vellumate::batch
