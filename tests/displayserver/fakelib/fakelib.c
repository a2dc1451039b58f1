/* Stands in for a library the program binds at run time: writes one line to
   the file named by KVR_FAKELIB_LOG when it is loaded and one when it is
   unloaded, so a test can see when the program loads and frees it. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char* what) {
  const char* path = getenv("KVR_FAKELIB_LOG");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  char line[256];
  int n = snprintf(line, sizeof line, "%s %s\n", what, KVR_FAKELIB_NAME);
  if (n > 0 && write(fd, line, (size_t)n) < 0) n = 0;
  close(fd);
}

__attribute__((constructor)) static void loaded(void) { note("loaded"); }
__attribute__((destructor)) static void unloaded(void) { note("unloaded"); }
