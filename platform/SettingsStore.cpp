/*
 * Reads and writes text settings in one INI file per application under one folder. Each call opens
 * a fresh QSettings, so nothing is cached between calls. Read and Write fix the application and
 * section to the program's own. SettingToBool turns a stored text back into a truth value.
 */
#include "platform/SettingsStore.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "platform/Program.h"

namespace vellumate {

SettingsStore::SettingsStore()
    : folder_(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)) {}

SettingsStore::SettingsStore(QString folder) : folder_(std::move(folder)) {}

QString SettingsStore::FileFor(const QString& application) const {
    return JoinPath(folder_, application + QStringLiteral(".ini"));
}

QString SettingsStore::ReadSetting(const QString& application, const QString& section,
                                   const QString& key, const QString& defaultValue) const {
    QSettings file(FileFor(application), QSettings::IniFormat);
    file.beginGroup(section);
    // contains separates an absent key, which gives the caller's default, from a key stored with
    // an empty value, which gives the empty text.
    if (!file.contains(key)) return defaultValue;
    return file.value(key).toString();
}

void SettingsStore::WriteSetting(const QString& application, const QString& section,
                                 const QString& key, const QString& value) {
    // Creates the folder first, so the file can be written on a first run.
    QDir().mkpath(folder_);
    QSettings file(FileFor(application), QSettings::IniFormat);
    file.beginGroup(section);
    file.setValue(key, value);
    file.endGroup();
    // sync writes at once, so a write that fails shows here in the status instead of passing
    // unnoticed.
    file.sync();
    if (file.status() != QSettings::NoError) {
        throw Failure(
            FailureCode::kPermissionDenied,
            QStringLiteral("Cannot save the setting \"%1\" in %2").arg(key, FileFor(application)));
    }
}

QString SettingsStore::Read(const QString& key, const QString& defaultValue) const {
    return ReadSetting(kSettingsApplication, kSettingsSection, key, defaultValue);
}

void SettingsStore::Write(const QString& key, const QString& value) {
    WriteSetting(kSettingsApplication, kSettingsSection, key, value);
}

bool SettingToBool(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.compare(QStringLiteral("True"), Qt::CaseInsensitive) == 0) return true;
    if (trimmed.compare(QStringLiteral("False"), Qt::CaseInsensitive) == 0) return false;
    bool isNumber = false;
    // Example: " 0.0 " trims to a number equal to zero and gives false, while "2" gives true.
    const double number = trimmed.toDouble(&isNumber);
    if (isNumber) return number != 0.0;
    throw Failure(FailureCode::kTypeMismatch, QStringLiteral("Type mismatch"));
}

}  // namespace vellumate
