#ifndef REGISTRYSETTINGS_H
#define REGISTRYSETTINGS_H

#include <QString>

#include <optional>

// Windows only. A setting that an installer may have written per user or per machine, and a
// machine-wide installer of either bitness into its own registry view.
namespace RegistrySettings {

enum class Empty { IsValue, IsMissing };
// Which value types hold the setting: any other counts as missing.
enum class Types { Any, Strings };

// The text of value `name` of the key `subKey` (under Software\...): from HKEY_CURRENT_USER,
// else HKEY_LOCAL_MACHINE's 64-bit view, else its 32-bit view. REG_EXPAND_SZ is expanded,
// REG_MULTI_SZ joined with ',' and a DWORD or QWORD given as its number (with Types::Any;
// Types::Strings takes REG_SZ and REG_EXPAND_SZ alone); another type, or an empty text with
// Empty::IsMissing, lets the next place answer. Nothing if none does.
std::optional<QString> text(const QString &subKey, const QString &name, Empty empty, Types types = Types::Any);

// Where record() put a value.
enum class Recorded { Machine, User, Nowhere };

// Writes value `name` as a REG_SZ where every user of the installation reads it: into the
// HKEY_LOCAL_MACHINE view that holds it (not empty), else one where the key is (a machine-wide
// installer made it), which then needs the rights of an administrator; HKEY_CURRENT_USER's own value, which would hide it, is removed. Without
// those rights it keeps to a value of the user's own, and writes none over the machine's.
// Where no machine value is, the user's key holds it, as an installation of the user's own.
Recorded record(const QString &subKey, const QString &name, const QString &value);

} // namespace RegistrySettings

#endif // REGISTRYSETTINGS_H
