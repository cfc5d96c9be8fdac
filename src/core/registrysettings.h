#ifndef REGISTRYSETTINGS_H
#define REGISTRYSETTINGS_H

#include <QString>

#include <optional>

// Windows only. A setting that an installer may have written per user or per machine, and a
// machine-wide installer of either bitness into its own registry view.
namespace RegistrySettings {

enum class Empty { IsValue, IsMissing };

// The text of value `name` of the key `subKey` (under Software\...): from HKEY_CURRENT_USER,
// else HKEY_LOCAL_MACHINE's 64-bit view, else its 32-bit view. REG_EXPAND_SZ is expanded,
// REG_MULTI_SZ joined with ',' and a DWORD or QWORD given as its number; another type, or
// an empty text with Empty::IsMissing, lets the next place answer. Nothing if none does.
std::optional<QString> text(const QString &subKey, const QString &name, Empty empty);

} // namespace RegistrySettings

#endif // REGISTRYSETTINGS_H
