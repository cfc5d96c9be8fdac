/*
 * Builds a text key from a file's metadata, so that two looks at a file can be compared without
 * reading its content. On Unix the path form takes an lstat and passes it to the stat form, so
 * both give the same key for one file. Windows gathers the matching facts through a handle.
 * Folders and links end in the empty array, as a failed call does.
 */
#include "fileidentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#ifndef Q_OS_WIN
QByteArray fileIdentity(const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return QByteArray();
    return QByteArray::number(qint64(st.st_size)) + '-' + QByteArray::number(quint64(st.st_dev)) + '-'
           + QByteArray::number(quint64(st.st_ino)) + '-' + QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.'
           + QByteArray::number(qint64(st.st_mtim.tv_nsec));
}
#endif

QByteArray fileIdentity(const QString &path)
{
#ifdef Q_OS_WIN
    const std::wstring name = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString();
    // Attributes only: a file held open by a running program is looked at too.
    const HANDLE handle = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return QByteArray();
    BY_HANDLE_FILE_INFORMATION info;
    const bool read = GetFileInformationByHandle(handle, &info);
    // Closed before the result is judged, so that neither return below leaks the handle.
    CloseHandle(handle);
    if (!read || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return QByteArray();
    // Each value comes as two 32-bit halves, widened before the shift since a DWORD cannot be
    // shifted by 32: high 1 and low 5 make 4294967301.
    const quint64 size = (quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const quint64 index = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    const quint64 written = (quint64(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    return QByteArray::number(size) + '-' + QByteArray::number(quint64(info.dwVolumeSerialNumber)) + '-'
           + QByteArray::number(index) + '-' + QByteArray::number(written);
#else
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QByteArray();
    return fileIdentity(st);
#endif
}
