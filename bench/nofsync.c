/* LD_PRELOAD shim for the restore benchmark: turns every flush to stable storage into a no-op,
 * so a run with it against a run without it gives the cost of the flushes. Never for real use. */
#define _GNU_SOURCE
#include <unistd.h>

int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
int syncfs(int fd) { (void)fd; return 0; }
void sync(void) {}
