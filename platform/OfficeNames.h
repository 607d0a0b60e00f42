// The names our offices and the converter's runs go by, written and read back in this one place:
// the pipes an office of ours listens on, the sockets the office makes of them, its profile and
// the temporary folder inside it, the office's command-line options that carry them, and the
// converter's run folder, office folders and hidden parts. A later run tells by these names what
// a run that was killed left behind, and whose it was.
#pragma once

#include <QString>
#include <QStringList>

namespace vellumate {

// The converter's program name; its runs' pipes, folders and parts are named after it.
inline constexpr char kConverterName[] = "vellumate-convert";

// The prefix of the pipes of the window's office, and of the converter's offices.
QString WindowPipePrefix();
QString ConverterPipePrefix();

// A pipe name no other office uses: "<prefix>-<our process id>-<count>-<milliseconds>" (so that
// a later run can tell whose office it is).
QString UniquePipeName(const QString& prefix);

// The profile folder as the office's command line and its single-instance pipe name it.
QString ProfileUrl(const QString& profileFolder);

// The temporary folder an office on profileFolder is given: inside its profile.
QString OfficeTemporaryFolder(const QString& profileFolder);

// The office's single-instance pipe on profileFolder (named after the profile's URL).
QString SingleInstancePipe(const QString& profileFolder);

// The file name of the socket the office makes for a pipe ("OSL_PIPE_<uid>_<pipe>").
QString OfficeSocketName(const QString& pipeName);

// The folders the office puts its sockets in, whatever its temporary folder is.
QStringList OfficeSocketFolders();

// The local sockets an office on profileFolder creates (its single-instance pipe and, when
// pipeName is given, the pipe it accepts connections on). The office puts them in /tmp (or
// /var/tmp) whatever its temporary folder is, and leaves them there when it is killed.
QStringList OfficePipeFiles(const QString& profileFolder, const QString& pipeName = {});

// The options of the office's command line that name its profile and the pipe it accepts
// connections on.
QString ProfileArgument(const QString& profileFolder);
QString PipeArgument(const QString& pipeName);

// What the command line of an office we started says about it: the pipe it accepts connections
// on and its profile folder (empty when it names none, e.g. an office not started by us).
struct OfficeCommandLine {
    QString pipeName;
    QString profileFolder;
};
OfficeCommandLine ReadOfficeCommandLine(const QStringList& arguments);

// The converter's run: its folder in the temporary folder names the run's process id
// ("vellumate-convert-<pid>-XXXXXX", a template for QTemporaryDir), and so do the folder its
// watch copies inputs to ("vellumate-convert-<pid>-inbox-XXXXXX"), its offices' pipes and the
// hidden parts it writes before a file takes its own name (".vellumate-convert-<pid>-").
QString RunFolderTemplate();
QString InboxCopiesTemplate();
QString PartPrefix();

// Office number `index` of a run folder ("<run>/office-<index>"), and the profile inside an
// office's folder ("<office>/profile").
QString RunOfficeFolder(const QString& runFolder, int index);
QString OfficeProfileIn(const QString& officeFolder);

// The profiles of the offices a run folder holds (whether or not they still exist).
QStringList RunOfficeProfiles(const QString& runFolder);

// The readers: the process id of the run that named it, or 0 when the name is not one of a run's.
// A pipe name of a converter's office ("vellumate-convert-<pid>-...").
qint64 RunOfPipe(const QString& pipeName);
// The name (not the path) of a run folder or a watch's copies folder.
qint64 RunOfFolderName(const QString& name);
// The name of an office socket of ours in one of OfficeSocketFolders().
qint64 RunOfSocketName(const QString& name);
// The name of a hidden part: an output in the making (".vellumate-convert-<pid>-<n>.tiff") or a
// private name a file is written or moved under (".vellumate-convert-<pid>-<lowercase, digits,
// dashes>").
qint64 RunOfPart(const QString& name);
// Any name that starts with a part's prefix, whatever follows it.
qint64 RunOfPartPrefix(const QString& name);

// The run folder that holds an office's profile ("<run folder>/office-<n>/profile"); empty when
// the profile is not one of a run's.
QString RunFolderOfProfile(const QString& profileFolder);

}  // namespace vellumate
