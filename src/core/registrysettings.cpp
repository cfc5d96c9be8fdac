/*
 * Looks one setting up in as many as three registry places and returns the first usable answer as
 * text. text() asks valueText() about each place in turn; valueText() opens the key for reading,
 * fetches the raw data and converts it by its type, sending REG_EXPAND_SZ through expanded(). A
 * failed open, read or conversion comes back as nullopt, which only moves text() on to the next
 * place.
 */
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

std::optional<QString> valueText(HKEY root, REGSAM view, const QString &subKey, const QString &name)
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
        // For 10 bytes this makes 7 characters and offers 12 bytes, so the last one stays zero. If
        // the value grew since the size was asked, ERROR_MORE_DATA leaves the new size and the
        // loop goes round again.
        buffer.assign(size / sizeof(wchar_t) + 2, L'\0');
        size = DWORD((buffer.size() - 1) * sizeof(wchar_t));
        status = RegQueryValueExW(key, wide(name), nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &size);
    }
    if (status != ERROR_SUCCESS)
        return std::nullopt;

    const QString stored = QString::fromWCharArray(buffer.data(), int(size / sizeof(wchar_t)));
    switch (type) {
    case REG_SZ:
        return stored.section(QChar(0), 0, 0);
    case REG_EXPAND_SZ:
        return expanded(stored.section(QChar(0), 0, 0));
    case REG_MULTI_SZ:
        // The skipped empty parts are the terminators: "a", 0, "b", 0, 0 gives "a,b".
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

} // namespace

std::optional<QString> RegistrySettings::text(const QString &subKey, const QString &name, Empty empty)
{
    const struct {
        HKEY root;
        REGSAM view;
    } places[] = {
        {HKEY_CURRENT_USER, 0},
        {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
    };
    for (const auto &place : places) {
        std::optional<QString> value = valueText(place.root, place.view, subKey, name);
        if (value && (empty == Empty::IsValue || !value->isEmpty()))
            return value;
    }
    return std::nullopt;
}
