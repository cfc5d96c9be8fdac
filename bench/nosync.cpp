// Preloaded into a run to show what flushing each file to disk costs:
// every fsync, fdatasync and syncfs returns at once.
extern "C" int fsync(int)
{
    return 0;
}

extern "C" int fdatasync(int)
{
    return 0;
}

extern "C" int syncfs(int)
{
    return 0;
}
