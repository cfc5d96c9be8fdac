#include "registrysettings.h"

#include <QScopeGuard>
#include <QStringList>

#include <qt_windows.h>

#include <vector>

namespace {

const wchar_t *wide(const QString &text)
{
    // utf16() is zero-terminated and wchar_t has 16 bits on Windows, so nothing is copied; the
    // pointer holds only while text lives unchanged.
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

// %NAME% as the updater's own environment gives it; a text that cannot be expanded stays as it is.
QString expanded(const QString &text)
{
    DWORD needed = ExpandEnvironmentStringsW(wide(text), nullptr, 0);
    std::vector<wchar_t> buffer;
    // The environment can grow between the two calls.
    while (needed > buffer.size()) {
        buffer.assign(needed, L'\0');
        needed = ExpandEnvironmentStringsW(wide(text), buffer.data(), DWORD(buffer.size()));
    }
    if (needed == 0)
        return text;
    // needed counts the terminator too: 4 for "C:\" gives 3 characters.
    return QString::fromWCharArray(buffer.data(), int(needed) - 1);
}

std::optional<QString> valueText(HKEY root, REGSAM view, const QString &subKey, const QString &name,
                                 RegistrySettings::Types types)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, wide(subKey), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
        return std::nullopt;
    const auto closeKey = qScopeGuard([key] { RegCloseKey(key); });

    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExW(key, wide(name), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    // A string's stored bytes need not end with a terminator: one more is kept free.
    std::vector<wchar_t> buffer;
    LONG status = ERROR_MORE_DATA;
    while (status == ERROR_MORE_DATA) {
        buffer.assign(size / sizeof(wchar_t) + 2, L'\0');
        size = DWORD((buffer.size() - 1) * sizeof(wchar_t));
        status = RegQueryValueExW(key, wide(name), nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &size);
    }
    if (status != ERROR_SUCCESS)
        return std::nullopt;

    const QString stored = QString::fromWCharArray(buffer.data(), int(size / sizeof(wchar_t)));
    if (types == RegistrySettings::Types::Strings && type != REG_SZ && type != REG_EXPAND_SZ)
        return std::nullopt;
    switch (type) {
    case REG_SZ:
        return stored.section(QChar(0), 0, 0);
    case REG_EXPAND_SZ:
        return expanded(stored.section(QChar(0), 0, 0));
    case REG_MULTI_SZ:
        return stored.split(QChar(0), Qt::SkipEmptyParts).join(QLatin1Char(','));
    case REG_DWORD:
        return size >= sizeof(DWORD) ? std::optional<QString>(QString::number(*reinterpret_cast<const DWORD *>(buffer.data())))
                                     : std::nullopt;
    case REG_QWORD:
        return size >= sizeof(quint64) ? std::optional<QString>(QString::number(*reinterpret_cast<const quint64 *>(buffer.data())))
                                       : std::nullopt;
    default:
        return std::nullopt;
    }
}

struct Place
{
    HKEY root;
    REGSAM view;
};
const Place userPlace = {HKEY_CURRENT_USER, 0};
const Place machinePlaces[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY}, {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}};

// Whether the place holds a value that text() would take.
bool holds(const Place &place, const QString &subKey, const QString &name)
{
    const std::optional<QString> value = valueText(place.root, place.view, subKey, name, RegistrySettings::Types::Any);
    return value && !value->isEmpty();
}

bool hasKey(const Place &place, const QString &subKey)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(place.root, wide(subKey), 0, KEY_QUERY_VALUE | place.view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool write(const Place &place, const QString &subKey, const QString &name, const QString &value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(place.root, wide(subKey), 0, nullptr, 0, KEY_SET_VALUE | place.view, nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return false;
    const auto closeKey = qScopeGuard([key] { RegCloseKey(key); });
    const DWORD bytes = DWORD((value.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key, wide(name), 0, REG_SZ, reinterpret_cast<const BYTE *>(wide(value)), bytes)
           == ERROR_SUCCESS;
}

void removeValue(const Place &place, const QString &subKey, const QString &name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(place.root, wide(subKey), 0, KEY_SET_VALUE | place.view, &key) != ERROR_SUCCESS)
        return;
    RegDeleteValueW(key, wide(name));
    RegCloseKey(key);
}

} // namespace

RegistrySettings::Recorded RegistrySettings::record(const QString &subKey, const QString &name, const QString &value)
{
    // The machine's view that holds the value, else one where its installer made the key.
    const Place *machine = nullptr;
    for (const Place &place : machinePlaces) {
        if (!machine && holds(place, subKey, name))
            machine = &place;
    }
    for (const Place &place : machinePlaces) {
        if (!machine && hasKey(place, subKey))
            machine = &place;
    }
    const bool userHolds = holds(userPlace, subKey, name);
    if (machine) {
        if (write(*machine, subKey, name, value)) {
            // The user's value, read first, would go on hiding the machine's.
            if (userHolds)
                removeValue(userPlace, subKey, name);
            return Recorded::Machine;
        }
        // A new value of the user's over the machine's would hide every later machine-wide update.
        if (!userHolds)
            return Recorded::Nowhere;
    }
    return write(userPlace, subKey, name, value) ? Recorded::User : Recorded::Nowhere;
}

std::optional<QString> RegistrySettings::text(const QString &subKey, const QString &name, Empty empty, Types types)
{
    const Place places[] = {userPlace, machinePlaces[0], machinePlaces[1]};
    for (const auto &place : places) {
        std::optional<QString> value = valueText(place.root, place.view, subKey, name, types);
        if (value && (empty == Empty::IsValue || !value->isEmpty()))
            return value;
    }
    return std::nullopt;
}
