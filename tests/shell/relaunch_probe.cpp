// Stands in for the image that "Restart to Update" replaces: it starts two children of its own, one
// that has already ended and one that ends when its pipe to this image closes (as WebKit's
// processes end when their connections to the old image close), writes their process ids to the
// file it is given, then executes the program it is given in its place through the updater's own
// relaunch, which keeps the process id and so the children.
//
// relaunch_probe PIDS_FILE PROGRAM
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "updater/installer.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const pid_t ended = fork();
  if (ended < 0) return 1;
  if (ended == 0) _exit(0);
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return 1;
  const pid_t waiting = fork();
  if (waiting < 0) return 1;
  if (waiting == 0) {
    close(pipe_ends[1]);
    char byte;
    while (read(pipe_ends[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(pipe_ends[0]);
  // The first child has ended (a zombie, not yet waited for) before the relaunch.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT) != 0) return 1;

  FILE* pids = std::fopen(argv[1], "w");
  if (pids == nullptr) return 1;
  std::fprintf(pids, "%d %d\n", static_cast<int>(ended), static_cast<int>(waiting));
  std::fclose(pids);
  // The relaunch marks every descriptor close-on-exec, the pipe's end included.
  auto relaunched = updater::exec_program(argv[2]);
  std::fprintf(stderr, "%s\n", relaunched.error().c_str());
  return 1;
}
