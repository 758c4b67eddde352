// Runs a program to its end and prints its wall time, CPU time (user + system) and peak RSS, read
// from its rusage, as "wall_s cpu_s maxrss_kib exit_status" on standard error. The eMule and
// BitTorrent benches start every client through it: a child's peak RSS counts the image it was
// forked from, so the fork must come from this small program, not from the bench script.
//   run_measured <timeout seconds> <program> [arguments...]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_support.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: run_measured <timeout seconds> <program> [arguments...]\n");
        return 2;
    }
    const double timeout = strtod(argv[1], nullptr);
    const double start = bench_now();
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(child, &status, WNOHANG, &usage);
        if (done == child) break;
        if (done < 0) return 2;
        if (bench_now() - start > timeout) kill(child, SIGKILL);
        usleep(2000);
    }
    const double wall = bench_now() - start;
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(stderr, "%.6f %.6f %ld %d\n", wall, cpu, static_cast<long>(usage.ru_maxrss), code);
    return 0;
}
