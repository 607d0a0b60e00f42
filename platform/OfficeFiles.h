// The files an office of ours has: its private profile with the temporary folder inside, its
// environment, and the sockets it leaves in the shared temporary folders; making and removing
// them. (Their names: OfficeNames.)
#pragma once

#include <QString>
#include <QStringList>

namespace vellumate {

// A fresh private profile folder for one office process (mode 0700) in the temporary folder.
// Throws Failure.
QString NewOfficeProfileFolder();

// The environment an office started on profileFolder gets: its temporary folder lies inside the
// profile (created here), so whatever it leaves there goes with the profile. Throws Failure.
QStringList OfficeEnvironment(const QString& profileFolder);

// The environment variables an office of ours is started without: print jobs must go to the
// user's effective default printer, and these would override it.
QStringList OfficePrinterOverrides();

// Removes those of the office's pipes that are sockets of ours (the shared folders may hold
// anything else under those names). Only once the office has ended.
void RemoveOfficeSockets(const QString& profileFolder, const QString& pipeName = {});

// Removes the office's sockets and its whole profile folder. Only once the office has ended.
void RemoveOfficeFiles(const QString& profileFolder, const QString& pipeName = {});

// An ended office's files: its sockets, and its profile, or of a kept profile the temporary
// folder inside it.
void RemoveEndedOfficeFiles(const QString& profileFolder, const QString& pipeName,
                            bool keepProfile);

}  // namespace vellumate
