#ifndef INSTALLFOLDER_H
#define INSTALLFOLDER_H

#include "updateerror.h"

#include <QString>

// Why a folder is no place to unpack into: the code of UpdateError::FolderRefused.
enum class FolderRefusal {
    SystemFolder, // the system's own (on Windows the Windows folder or a drive's root; on Unix /, /usr, /etc, ...),
                  // or where every user's programs, data and profiles lie (Program Files, ProgramData, Users;
                  // /opt, /usr/local, /home)
    HomeFolder,   // the user's home folder itself, or another user's profile
    Unreachable,  // it does not exist or is no folder
};

// Whether an update may be unpacked into folder (empty: the working directory):
// not a system folder, a folder of every user's nor a profile, compared with
// symbolic links resolved.
// Returns NoError or FolderRefused with the folder's path.
UpdateError checkInstallationFolder(const QString &folder);

#endif // INSTALLFOLDER_H
