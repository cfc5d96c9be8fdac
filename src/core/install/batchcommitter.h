#ifndef BATCHCOMMITTER_H
#define BATCHCOMMITTER_H

// forwards until callers move
#include "transaction.h"

using BatchCommitter = Transaction;

#endif // BATCHCOMMITTER_H
