// Started exactly as the bench starts the unit (same runner, environment and
// standard descriptors), it writes to the file named by its argument the
// descriptors that are open when main is reached: those the harness itself
// adds (libfaketime's shared memory, an emulator's own), from which the bench
// works out which descriptor the unit's serial line must get.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  bool open_at_start[256] = {};
  for (int d = 0; d < 256; ++d) open_at_start[d] = fcntl(d, F_GETFD) != -1;
  FILE *out = fopen(argv[1], "w");
  if (out == nullptr) return 1;
  for (int d = 0; d < 256; ++d) {
    if (open_at_start[d]) fprintf(out, "%d\n", d);
  }
  return fclose(out) == 0 ? 0 : 1;
}
