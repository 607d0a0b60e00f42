#pragma once

#include <QString>

namespace vellumate {

// Where the program's own values are kept: the application and section of the store.
inline const QString kSettingsApplication = QStringLiteral("Tallowmere");
inline const QString kSettingsSection = QStringLiteral("Vellumate Software");

// Per-user text values addressed by application, section and key. An absent key reads as the
// caller's default; a present empty value reads as the empty text. Every read and write goes to
// the file: there is no cache, so two copies of the program see each other's last write.
class SettingsStore {
public:
    // The store kept in the user's configuration folder.
    SettingsStore();
    // A store rooted in another folder (tests).
    explicit SettingsStore(QString folder);

    QString ReadSetting(const QString& application, const QString& section, const QString& key,
                        const QString& defaultValue) const;
    // Throws Failure when the value cannot be stored.
    void WriteSetting(const QString& application, const QString& section, const QString& key,
                      const QString& value);

    // Shorthands for the one application and section the program uses.
    QString Read(const QString& key, const QString& defaultValue) const;
    void Write(const QString& key, const QString& value);

    QString FileFor(const QString& application) const;

private:
    QString folder_;
};

// Default texts of non-text defaults, as the store converts them.
inline QString SettingText(bool value) {
    return value ? QStringLiteral("True") : QStringLiteral("False");
}
inline QString SettingText(int value) { return QString::number(value); }

// "True"/"False" in any letter case, or a decimal number (non-zero is true). Anything else
// throws Failure (type mismatch).
bool SettingToBool(const QString& text);

}  // namespace vellumate
