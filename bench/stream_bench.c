/* A fast mock engine and a timing client for the chat streaming benchmark.
 *
 *   stream_bench engine PORT PIECES [GAP_US]
 *       Serves GET /v1/models (one model) and POST /v1/chat/completions (an
 *       SSE answer of PIECES chunks, each sent with its own write and
 *       TCP_NODELAY, then "[DONE]"), a thread per connection. Prints its port
 *       on standard output once it listens (PORT 0: the system chooses).
 *       GAP_US, when given, is a pause after each piece: it paces the answer
 *       like a real engine so that many streams stay open at the same time.
 *
 *   stream_bench client PORT PATH BODY [TOKEN]
 *       POSTs BODY to PATH with "Connection: close", reads to the end and
 *       prints "ttfb_us total_us bytes": the time from sending the request to
 *       the first byte of the reply, and to its end. Exit 1 when the reply
 *       does not hold the final "[DONE]" event.
 *
 * Written in C so that the engine and the client cost next to nothing next
 * to what is measured. Build: cc -O2 -pthread -o stream_bench stream_bench.c
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long pieces = 10000;
static long gapUs = 0;

static int writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Reads the request head and a Content-Length body; returns the head. */
static int readRequest(int fd, char *buf, size_t cap) {
    size_t len = 0;
    char *end = NULL;
    while (!(end = memmem(buf, len, "\r\n\r\n", 4))) {
        if (len == cap) return -1;
        ssize_t r = recv(fd, buf + len, cap - len, 0);
        if (r <= 0) return -1;
        len += (size_t)r;
    }
    size_t headLen = (size_t)(end - buf) + 4;
    long want = 0;
    char *cl = strcasestr(buf, "\r\ncontent-length:");
    if (cl && cl < end) want = atol(cl + 17);
    long have = (long)(len - headLen);
    char scratch[65536];
    while (have < want) {
        ssize_t r = recv(fd, scratch, sizeof scratch, 0);
        if (r <= 0) return -1;
        have += r;
    }
    buf[headLen - 4] = '\0';
    return 0;
}

static void *serveConnection(void *arg) {
    int fd = (int)(long)arg;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char req[65536];
    if (readRequest(fd, req, sizeof req - 1) == 0) {
        if (strncmp(req, "GET /v1/models ", 15) == 0) {
            static const char body[] = "{\"object\":\"list\",\"data\":[{\"id\":\"bench-model\",\"object\":\"model\"}]}";
            char head[256];
            int n = snprintf(head, sizeof head,
                             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                             "Connection: close\r\n\r\n",
                             sizeof body - 1);
            if (writeAll(fd, head, (size_t)n) == 0) writeAll(fd, body, sizeof body - 1);
        } else if (strncmp(req, "POST /v1/chat/completions ", 26) == 0) {
            static const char head[] =
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                "Connection: close\r\n\r\n";
            int ok = writeAll(fd, head, sizeof head - 1) == 0;
            char piece[256], chunk[300];
            for (long i = 0; ok && i < pieces; ++i) {
                int n = snprintf(piece, sizeof piece,
                                 "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok%ld \"}}]}\n\n", i);
                int m = snprintf(chunk, sizeof chunk, "%x\r\n%s\r\n", n, piece);
                ok = writeAll(fd, chunk, (size_t)m) == 0;
                if (gapUs > 0) usleep((useconds_t)gapUs);
            }
            static const char tail[] = "e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n";
            if (ok) writeAll(fd, tail, sizeof tail - 1);
        } else {
            static const char nf[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            writeAll(fd, nf, sizeof nf - 1);
        }
    }
    shutdown(fd, SHUT_WR);
    char drain[4096];
    while (recv(fd, drain, sizeof drain, 0) > 0) {
    }
    close(fd);
    return NULL;
}

static int runEngine(int port) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 128) != 0) {
        perror("listen");
        return 1;
    }
    socklen_t alen = sizeof a;
    getsockname(ls, (struct sockaddr *)&a, &alen);
    printf("%d\n", ntohs(a.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept(ls, NULL, NULL);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            perror("accept");
            return 1;
        }
        pthread_t t;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&t, &attr, serveConnection, (void *)(long)fd) != 0) close(fd);
        pthread_attr_destroy(&attr);
    }
}

static long long nowUs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int runClient(int port, const char *path, const char *body, const char *token) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        perror("connect");
        return 2;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char req[8192];
    int n = snprintf(req, sizeof req,
                     "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                     "%s%s%sContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
                     path, port, token ? "X-QUVA-Token: " : "", token ? token : "", token ? "\r\n" : "",
                     strlen(body), body);
    long long t0 = nowUs(), first = -1;
    if (writeAll(fd, req, (size_t)n) != 0) return 2;
    static char buf[1 << 16];
    char tailSeen[64] = {0};
    size_t total = 0;
    int done = 0;
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (first < 0) first = nowUs();
        total += (size_t)r;
        /* "[DONE]" may straddle two reads: search the joint of the last
         * bytes and the new ones. */
        char joint[128];
        size_t keep = strlen(tailSeen), take = (size_t)r < 60 ? (size_t)r : 60;
        memcpy(joint, tailSeen, keep);
        memcpy(joint + keep, buf, take);
        if (memmem(joint, keep + take, "[DONE]", 6) || memmem(buf, (size_t)r, "[DONE]", 6)) done = 1;
        size_t t = (size_t)r < 8 ? (size_t)r : 8;
        memcpy(tailSeen, buf + r - t, t);
        tailSeen[t] = '\0';
        for (size_t i = 0; i < t; ++i)
            if (tailSeen[i] == '\0') tailSeen[i] = ' ';
    }
    long long end = nowUs();
    close(fd);
    printf("%lld %lld %zu\n", first < 0 ? -1 : first - t0, end - t0, total);
    return done ? 0 : 1;
}

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 4 && strcmp(argv[1], "engine") == 0) {
        pieces = atol(argv[3]);
        if (argc >= 5) gapUs = atol(argv[4]);
        return runEngine(atoi(argv[2]));
    }
    if (argc >= 5 && strcmp(argv[1], "client") == 0)
        return runClient(atoi(argv[2]), argv[3], argv[4], argc > 5 ? argv[5] : NULL);
    fprintf(stderr, "usage: stream_bench engine PORT PIECES [GAP_US] | client PORT PATH BODY [TOKEN]\n");
    return 2;
}
