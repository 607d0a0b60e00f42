/*
 * Finds the office plug-in library and resolves its entry points into an OfficePlugin table.
 * LoadOfficePlugin keeps each file's outcome, the table or the reason it failed, in a process-wide
 * cache behind a mutex. Each file is therefore loaded at most once, and a failure is not retried.
 * A successful load keeps both the library and its table for the rest of the program, so the
 * function pointers stay valid.
 */
#include "platform/OfficePlugin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>
#include <QMutex>

#include "platform/OfficeCall.h"

namespace vellumate {

namespace {

struct LoadedPlugin {
    const OfficePlugin* plugin = nullptr;
    QString why;
};

LoadedPlugin LoadPluginFile(const QString& file) {
    LoadedPlugin result;
    auto* library = new QLibrary(file);  // kept loaded on purpose
    if (!library->load()) {
        result.why = library->errorString();
        delete library;
        return result;
    }
    const auto version =
        reinterpret_cast<decltype(&vlo_api_version)>(library->resolve("vlo_api_version"));
    // Each entry point is looked up by its exported name; a symbol the library lacks leaves its
    // pointer null.
    auto* plugin = new OfficePlugin;
    plugin->connect = reinterpret_cast<decltype(plugin->connect)>(library->resolve("vlo_connect"));
    plugin->open = reinterpret_cast<decltype(plugin->open)>(library->resolve("vlo_open"));
    plugin->print = reinterpret_cast<decltype(plugin->print)>(library->resolve("vlo_print"));
    plugin->close = reinterpret_cast<decltype(plugin->close)>(library->resolve("vlo_close"));
    plugin->terminate =
        reinterpret_cast<decltype(plugin->terminate)>(library->resolve("vlo_terminate"));
    plugin->release = reinterpret_cast<decltype(plugin->release)>(library->resolve("vlo_release"));
    plugin->exportPdf =
        reinterpret_cast<decltype(plugin->exportPdf)>(library->resolve("vlo_export_pdf"));
    plugin->exportDocument =
        reinterpret_cast<decltype(plugin->exportDocument)>(library->resolve("vlo_export"));
    // The version function and six entry points are required. exportPdf and exportDocument may be
    // null, and ExportPdf and CanExportPdf test them before use.
    if (version && version() == VLO_API_VERSION && plugin->connect && plugin->open &&
        plugin->print && plugin->close && plugin->terminate && plugin->release) {
        result.plugin = plugin;
        return result;
    }
    result.why = QStringLiteral("%1 is not an office plug-in of this program's version").arg(file);
    delete plugin;
    // A library that fails the checks is unloaded again, and only its reason stays in the cache.
    library->unload();
    delete library;
    return result;
}

}  // namespace

QStringList OfficePluginFiles() {
    QStringList files;
    // Without an application object the program's folder is unknown, so there are no candidates.
    if (!QCoreApplication::instance()) return files;
    const QString own = QCoreApplication::applicationDirPath();
    const QString name = QStringLiteral("/lib" VLO_PLUGIN_BASENAME ".so");
    for (const QString& folder :
         {own, own + QStringLiteral("/../lib"), own + QStringLiteral("/../bin")}) {
        files << QDir::cleanPath(folder + name);
    }
    return files;
}

const OfficePlugin* LoadOfficePlugin(const QStringList& files, QString* why) {
    static QMutex mutex;
    // Never destroyed: the libraries stay loaded until the program ends.
    static auto* loaded = new QHash<QString, LoadedPlugin>;
    QMutexLocker lock(&mutex);
    QString reason;
    for (const QString& file : files) {
        // Files that do not exist are skipped without being cached, so a plug-in installed later
        // is still found by a later call.
        if (!QFileInfo(file).isFile()) continue;
        auto found = loaded->constFind(file);
        if (found == loaded->constEnd()) found = loaded->insert(file, LoadPluginFile(file));
        if (found->plugin) return found->plugin;
        // Only the last failing file's reason is reported; when no candidate file exists, the
        // message says the plug-in is not installed.
        reason = found->why;
    }
    if (why) {
        *why = reason.isEmpty() ? QStringLiteral("the office plug-in lib" VLO_PLUGIN_BASENAME
                                                 ".so is not installed")
                                : reason;
    }
    return nullptr;
}

bool CanExportPdf(const OfficePlugin& plugin) { return plugin.exportPdf != nullptr; }

}  // namespace vellumate
