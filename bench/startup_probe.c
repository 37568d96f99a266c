/* Time from starting a program until its TCP port on 127.0.0.1 accepts a
 * connection.
 *
 *   startup_probe PORT PROGRAM [ARGS...]
 *       Forks and execs PROGRAM, then tries to connect to PORT every 100
 *       microseconds; prints the microseconds from the fork to the first
 *       accepted connection, then ends the program (SIGTERM), reaps it and
 *       prints the CPU time (user + system) it used, in microseconds. The
 *       CPU time moves far less with the machine's load than the wall time.
 *       PORT 0: no port, prints the time until the program exits by itself
 *       (the cost of starting a process at all, for scale).
 *
 * Exit 1 when the port did not answer within 10 s or the program ended
 * first. Build: cc -O2 -o startup_probe startup_probe.c
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long nowUs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static long long cpuUs(const struct rusage *u) {
    return (long long)(u->ru_utime.tv_sec + u->ru_stime.tv_sec) * 1000000 + u->ru_utime.tv_usec +
           u->ru_stime.tv_usec;
}

static int answers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: startup_probe PORT PROGRAM [ARGS...]\n");
        return 2;
    }
    int port = atoi(argv[1]);
    long long t0 = nowUs();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    int status = 0;
    struct rusage use;
    if (port == 0) {
        wait4(pid, &status, 0, &use);
        printf("%lld %lld\n", nowUs() - t0, cpuUs(&use));
        return 0;
    }
    long long took = -1;
    while (nowUs() - t0 < 10000000) {
        if (answers(port)) {
            took = nowUs() - t0;
            break;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            fprintf(stderr, "the program ended before its port answered\n");
            return 1;
        }
        usleep(100);
    }
    kill(pid, SIGTERM);
    wait4(pid, &status, 0, &use);
    if (took < 0) return 1;
    printf("%lld %lld\n", took, cpuUs(&use));
    return 0;
}
