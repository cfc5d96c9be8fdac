#ifndef THREADS_H
#define THREADS_H

// Threads worth running at once for staging and tidying up: the processors
// this process may run on, at most 8.
int threadCount();

#endif // THREADS_H
