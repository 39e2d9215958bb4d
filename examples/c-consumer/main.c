/* The smallest host: built against an installed Tarvo, through pkg-config or CMake. */
#include <stdio.h>
#include <string.h>
#include <tarvo/tarvo.h>

int main(void) {
  char *version = get_version();
  printf("%s\n", version);
  disposeMemory(version);

  /* Without a record create fails and says why. */
  if (create(NULL) != 0) return 1;
  char *err = check_lasterror();
  const int ok = strcmp(err, "error, config cannot be nil") == 0;
  printf("%s\n", err);
  disposeMemory(err);
  return ok ? 0 : 1;
}
