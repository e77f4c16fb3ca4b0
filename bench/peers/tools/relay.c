// relay: the least a tunnel relay can do here, the throughput floor of the bench.
// Build: cc -O2 -pthread -o relay relay.c
//
//   relay copy   PORT   blocking reads and writes of up to 4 MiB (the proxy's own read size)
//   relay splice PORT   splice(2) through a 1 MiB pipe per direction
//
// One thread per connection and one more per direction; no policy, no log, no deadline. The
// client opens the tunnel with HTTP CONNECT (IPv4 literal) or SOCKS5 (no auth, CONNECT to an
// IPv4 address), told apart by the first byte.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { CHUNK = 4 << 20, PIPE = 1 << 20 };
static int use_splice;

struct direction {
  int from, to;
};

static void *move_copy(struct direction *d) {
  char *buffer = malloc(CHUNK);
  for (;;) {
    ssize_t n = read(d->from, buffer, CHUNK);
    if (n <= 0) break;
    for (ssize_t sent = 0, m; sent < n; sent += m)
      if ((m = write(d->to, buffer + sent, n - sent)) <= 0) goto done;
  }
  shutdown(d->to, SHUT_WR);
done:
  free(buffer);
  return 0;
}

static void *move_splice(struct direction *d) {
  int p[2];
  if (pipe(p)) return 0;
  fcntl(p[1], F_SETPIPE_SZ, PIPE);
  for (;;) {
    ssize_t n = splice(d->from, 0, p[1], 0, PIPE, SPLICE_F_MOVE);
    if (n <= 0) break;
    while (n > 0) {
      ssize_t m = splice(p[0], 0, d->to, 0, n, SPLICE_F_MOVE);
      if (m <= 0) goto done;
      n -= m;
    }
  }
  shutdown(d->to, SHUT_WR);
done:
  close(p[0]), close(p[1]);
  return 0;
}

static void *move(void *arg) {
  return use_splice ? move_splice(arg) : move_copy(arg);
}

static int read_full(int fd, unsigned char *b, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = read(fd, b + got, n - got);
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}

// Reads the tunnel request; returns 1 for HTTP, 2 for SOCKS5, 0 on a malformed one.
static int read_request(int client, struct sockaddr_in *target) {
  unsigned char head[4096];
  if (read_full(client, head, 1)) return 0;
  target->sin_family = AF_INET;
  if (head[0] == 5) {
    if (read_full(client, head + 1, 1) || read_full(client, head + 2, head[1])) return 0;
    if (write(client, "\x05\x00", 2) != 2) return 0;
    if (read_full(client, head, 4) || head[1] != 1 || head[3] != 1) return 0;
    if (read_full(client, head + 4, 6)) return 0;
    memcpy(&target->sin_addr, head + 4, 4);
    memcpy(&target->sin_port, head + 8, 2);
    return 2;
  }
  size_t got = 1;
  while (got < 4 || memcmp(head + got - 4, "\r\n\r\n", 4)) {
    if (got == sizeof head - 1 || read_full(client, head + got, 1)) return 0;
    got++;
  }
  head[got] = 0;
  char host[64];
  int port;
  if (sscanf((char *)head, "CONNECT %63[^:]:%d", host, &port) != 2) return 0;
  if (inet_pton(AF_INET, host, &target->sin_addr) != 1) return 0;
  target->sin_port = htons(port);
  return 1;
}

static void *serve(void *arg) {
  int client = (int)(long)arg, upstream = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in target = {0};
  int kind = read_request(client, &target);
  if (!kind || connect(upstream, (struct sockaddr *)&target, sizeof target)) goto done;
  static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  static const char socks_ok[] = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00";
  if (kind == 1 ? write(client, ok, sizeof ok - 1) < 0 : write(client, socks_ok, 10) != 10) goto done;
  struct direction up = {client, upstream}, down = {upstream, client};
  pthread_t t;
  if (pthread_create(&t, 0, move, &down)) goto done;
  move(&up);
  pthread_join(t, 0);
done:
  close(client), close(upstream);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3 || (strcmp(argv[1], "copy") && strcmp(argv[1], "splice"))) {
    fprintf(stderr, "usage: relay copy|splice PORT\n");
    return 2;
  }
  use_splice = !strcmp(argv[1], "splice");
  signal(SIGPIPE, SIG_IGN);
  int s = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[2])),
                          .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(s, (struct sockaddr *)&a, sizeof a) || listen(s, 4096)) return perror("listen"), 1;
  for (;;) {
    int c = accept(s, 0, 0);
    pthread_t t;
    if (c >= 0 && pthread_create(&t, 0, serve, (void *)(long)c) == 0) pthread_detach(t);
    else if (c >= 0) close(c);
  }
}
