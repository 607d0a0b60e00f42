#include "printing/OfficePrint.h"

#include <QElapsedTimer>

#include "platform/OfficeCall.h"
#include "platform/OfficeFiles.h"
#include "platform/OfficeNames.h"
#include "platform/OfficeRegistry.h"
#include "platform/Process.h"

namespace vellumate {

QStringList OfficePrintCommand(const QString& program, const QString& profileFolder,
                               const QString& inputPath) {
    return {program, QStringLiteral("--headless"), ProfileArgument(profileFolder),
            QStringLiteral("-p"), inputPath};
}

QString OfficePrintCommandLine(const QString& program, const QString& profileFolder,
                               const QString& inputPath) {
    const QStringList command = OfficePrintCommand(program, profileFolder, inputPath);
    QStringList parts{command.first()};  // as read: a quoted location stays quoted
    for (qsizetype i = 1; i + 1 < command.size(); ++i) {
        const QString& option = command[i];
        const bool plain = !option.isEmpty() && !option.contains(QLatin1Char(' ')) &&
                           !option.contains(QLatin1Char('\t')) &&
                           !option.contains(QLatin1Char('"'));
        parts << (plain ? option : platform::QuoteArgument(option));
    }
    parts << platform::QuoteArgument(command.last());  // the document: always one argument
    return parts.join(QLatin1Char(' '));
}

std::shared_ptr<OfficePrintProcess> StartOfficePrint(const QString& commandLine,
                                                     const QString& profileFolder) {
    platform::StartOptions options;
    options.windowStyle = platform::WindowStyle::kMinimised;
    options.removeEnvironment = OfficePrinterOverrides();
    // Its own group, so that the office it starts in turn can be ended with it.
    options.newProcessGroup = true;
    platform::Process process;
    try {
        if (!profileFolder.isEmpty()) options.setEnvironment = OfficeEnvironment(profileFolder);
        process = platform::Process::Start(commandLine, options);
    } catch (...) {
        RemoveOfficeFiles(profileFolder);
        throw;
    }
    const pid_t group = process.Pid();
    const quint64 record = RememberOffice({group, profileFolder, QString(), false});
    std::shared_ptr<OfficePrintProcess> print(new OfficePrintProcess(group, profileFolder, record));
    // Not waited for: the reaper collects it, ends what is left of its group and removes its
    // profile and pipe, which no other office process ever uses.
    process.Detach([record, group, profileFolder, ended = print->ended_] {
        // Unless Finish or the program's close path took it over (they clean up themselves).
        if (ForgetOffice(record)) {
            if (platform::ProcessGroupAlive(group))
                platform::KillProcessGroup(group, kOfficeGroupEndMs);
            RemoveOfficeFiles(profileFolder);
        }
        *ended = true;
    });
    return print;
}

bool OfficePrintProcess::Finish(std::chrono::milliseconds grace) {
    QElapsedTimer timer;
    timer.start();
    while (Running() && timer.elapsed() < grace.count()) RestWithEvents(20);
    if (!Running()) return true;
    if (ForgetOffice(record_)) {
        // Its leader is still ours to reap (the reaper does), so the group's number is still its.
        platform::KillProcessGroup(group_, kOfficeGroupEndMs);
        RemoveOfficeFiles(profileFolder_);
    }
    // The reaper sees the leader end and marks it ended; bounded, in case it is held up.
    timer.restart();
    while (Running() && timer.elapsed() < kOfficeGroupEndMs) RestWithEvents(5);
    return false;
}

}  // namespace vellumate
