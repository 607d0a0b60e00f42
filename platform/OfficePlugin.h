// The office plug-in (tools/lo-automation), through which the program speaks to an office: where
// it is looked for, and loading it.
#pragma once

#include <QString>
#include <QStringList>

namespace vellumate {

// The office plug-in (tools/lo-automation), through which the program speaks to an office.
struct OfficePlugin;

// Where the program looks for the plug-in: beside itself, then in ../lib and ../bin.
QStringList OfficePluginFiles();

// The plug-in of the first of the files that is one of this program's interface version; nullptr
// when none is (*why, when given, says why). Each file is tried once per program run; a loaded
// plug-in stays loaded (the office libraries it pulls in are not made to be unloaded).
const OfficePlugin* LoadOfficePlugin(const QStringList& files, QString* why = nullptr);

// True when the plug-in can write PDFs through the office's own export (older ones cannot).
bool CanExportPdf(const OfficePlugin& plugin);

}  // namespace vellumate
