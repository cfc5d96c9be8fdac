#ifndef TEMPNAMES_H
#define TEMPNAMES_H

#include <QString>

// The names of the updater's own files in the installation: a staged file or
// an old copy kept aside is ".twk-" and six letters or digits, so that any run
// can find and remove what a killed one left.
QString temporaryName();
bool isTemporaryName(const QString &fileName);
// A pattern for QDir's name filters that finds them, and a few more to check with isTemporaryName().
QString temporaryNameFilter();
// The transaction's journal, which no temporary name can be.
QString journalName();

#endif // TEMPNAMES_H
