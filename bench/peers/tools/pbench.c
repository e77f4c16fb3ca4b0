// pbench: tiny load tools for measuring forward proxies on loopback.
// Build: gcc -O2 -pthread -o pbench pbench.c
//
//   pbench serve-stream PORT            accept; write zeros forever to each client (thread/conn)
//   pbench serve-sink   PORT            accept; read & discard until EOF, then close (epoll);
//                                       also serves as the "hold open" listener
//   pbench serve-close  PORT            accept and close at once (target for handshake loops)
//   pbench thru  TYPE PROXY TARGET BYTES MAXSEC
//        one tunnel; read BYTES (or until MAXSEC); prints: bytes secs GBps
//   pbench up    TYPE PROXY TARGET BYTES MAXSEC
//        one tunnel to a sink; write BYTES (or until MAXSEC), shut down, wait for the sink's close;
//        prints: bytes secs GBps
//   pbench hs    TYPE PROXY TARGET COUNT CONC MAXSEC
//        COUNT handshakes (connect, CONNECT/SOCKS5, read reply, close) with CONC threads;
//        prints: n errs secs rate_per_s p50_us p90_us p99_us max_us n_slower_than_0.5s
//   pbench hold  TYPE PROXY TARGET N MAXSEC
//        open N tunnels (sequentially), print "ready N", keep open until stdin EOF or MAXSEC
//   pbench startup PORT MAXMS -- CMD ARGS...
//        spawn CMD, poll-connect 127.0.0.1:PORT every 1 ms, print ms to first accept,
//        then SIGTERM (SIGKILL after 3 s) the spawned process group and reap it
//   pbench startup-line MAXMS -- CMD ARGS...
//        the same, up to the first line CMD writes to its standard output (a ready line)
//   pbench listen-line
//        bind an ephemeral loopback port, listen, print "OK PORT 0", wait: the floor of startup-line
//
// TYPE = direct | http | socks5 ; PROXY, TARGET = ip:port (IPv4 literal). For direct, PROXY is ignored.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void die(const char *m) { perror(m); exit(2); }

static void parse_addr(const char *s, struct sockaddr_in *a) {
  char buf[128];
  snprintf(buf, sizeof buf, "%s", s);
  char *c = strrchr(buf, ':');
  if (!c) { fprintf(stderr, "bad addr %s\n", s); exit(2); }
  *c = 0;
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_port = htons(atoi(c + 1));
  if (inet_pton(AF_INET, buf, &a->sin_addr) != 1) { fprintf(stderr, "bad ip %s\n", buf); exit(2); }
}

static int listen_on(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, (void *)&a, sizeof a) < 0) die("bind");
  if (listen(s, 4096) < 0) die("listen");
  return s;
}

#define SBUF (256 * 1024)
static void *stream_conn(void *arg) {
  int fd = (int)(intptr_t)arg;
  char *buf = calloc(1, SBUF);
  for (;;) {
    ssize_t w = write(fd, buf, SBUF);
    if (w <= 0) break;
  }
  free(buf);
  close(fd);
  return NULL;
}

__attribute__((noreturn)) static int serve_stream(int port) {
  signal(SIGPIPE, SIG_IGN);
  int l = listen_on(port);
  for (;;) {
    int c = accept(l, NULL, NULL);
    if (c < 0) continue;
    pthread_t t;
    pthread_attr_t at;
    pthread_attr_init(&at);
    pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
    pthread_create(&t, &at, stream_conn, (void *)(intptr_t)c);
  }
}

// accept and close at once: the server side then holds TIME_WAIT, so a proxy that binds its
// outgoing socket before connect (danted) does not run out of ephemeral ports in handshake loops
__attribute__((noreturn)) static int serve_close(int port) {
  int l = listen_on(port);
  for (;;) {
    int c = accept(l, NULL, NULL);
    if (c >= 0) close(c);
  }
}

__attribute__((noreturn)) static int serve_sink(int port) {
  signal(SIGPIPE, SIG_IGN);
  int l = listen_on(port);
  fcntl(l, F_SETFL, fcntl(l, F_GETFL) | O_NONBLOCK);  // accept loop below must not block
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = l};
  epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  struct epoll_event evs[256];
  static char buf[1 << 20];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == l) {
        for (int k = 0; k < 64; k++) {
          int c = accept4(l, NULL, NULL, SOCK_NONBLOCK);
          if (c < 0) break;
          struct epoll_event e2 = {.events = EPOLLIN | EPOLLRDHUP, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &e2);
        }
      } else {
        ssize_t r;
        int closed = 0;
        while ((r = read(fd, buf, sizeof buf)) > 0) {}
        if (r == 0 || (r < 0 && errno != EAGAIN)) closed = 1;
        if (closed) { epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL); close(fd); }
      }
    }
  }
}

enum { T_DIRECT, T_HTTP, T_SOCKS5 };
static int parse_type(const char *s) {
  if (!strcmp(s, "direct")) return T_DIRECT;
  if (!strcmp(s, "http") || !strcmp(s, "http-connect")) return T_HTTP;
  if (!strcmp(s, "socks5")) return T_SOCKS5;
  fprintf(stderr, "bad type %s\n", s);
  exit(2);
}

static int read_full(int fd, char *b, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, b + got, n - got);
    if (r <= 0) return -1;
    got += r;
  }
  return 0;
}

// Opens a tunnel. Returns fd or -1. *extra gets count of payload bytes already read past the reply.
static int open_tunnel(int type, struct sockaddr_in *proxy, struct sockaddr_in *target, size_t *extra) {
  *extra = 0;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  struct sockaddr_in *dst = type == T_DIRECT ? target : proxy;
  if (connect(s, (void *)dst, sizeof *dst) < 0) { close(s); return -1; }
  if (type == T_HTTP) {
    char ip[32], req[256];
    inet_ntop(AF_INET, &target->sin_addr, ip, sizeof ip);
    int n = snprintf(req, sizeof req, "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n", ip,
                     ntohs(target->sin_port), ip, ntohs(target->sin_port));
    if (write(s, req, n) != n) { close(s); return -1; }
    char buf[4096];
    size_t got = 0;
    for (;;) {
      ssize_t r = read(s, buf + got, sizeof buf - 1 - got);
      if (r <= 0) { close(s); return -1; }
      got += r;
      buf[got] = 0;
      char *e = strstr(buf, "\r\n\r\n");
      if (e) {
        if (strncmp(buf, "HTTP/1.", 7) || strncmp(buf + 9, "200", 3)) {
          fprintf(stderr, "CONNECT refused: %.*s\n", (int)(strchr(buf, '\r') - buf), buf);
          close(s);
          return -1;
        }
        *extra = got - (e + 4 - buf);
        break;
      }
      if (got >= sizeof buf - 1) { close(s); return -1; }
    }
  } else if (type == T_SOCKS5) {
    unsigned char g[3] = {5, 1, 0}, r[10];
    if (write(s, g, 3) != 3 || read_full(s, (char *)r, 2) || r[0] != 5 || r[1] != 0) { close(s); return -1; }
    unsigned char q[10] = {5, 1, 0, 1};
    memcpy(q + 4, &target->sin_addr, 4);
    memcpy(q + 8, &target->sin_port, 2);
    if (write(s, q, 10) != 10 || read_full(s, (char *)r, 4) || r[1] != 0) {
      fprintf(stderr, "SOCKS5 refused rep=%d\n", r[1]);
      close(s);
      return -1;
    }
    size_t rest = r[3] == 1 ? 6 : r[3] == 4 ? 18 : 0;
    char tmp[32];
    if (r[3] == 3) { unsigned char l; if (read_full(s, (char *)&l, 1)) { close(s); return -1; } rest = l + 2; }
    if (read_full(s, tmp, rest)) { close(s); return -1; }
  }
  return s;
}

static int cmd_thru(int type, const char *p, const char *t, double bytes, double maxsec) {
  struct sockaddr_in pa, ta;
  if (type != T_DIRECT) parse_addr(p, &pa);
  parse_addr(t, &ta);
  size_t extra;
  double t0 = now();
  int s = open_tunnel(type, &pa, &ta, &extra);
  if (s < 0) { fprintf(stderr, "tunnel failed\n"); return 1; }
  size_t bufsz = 256 * 1024;
  char *buf = malloc(bufsz);
  double total = extra;
  double tend = t0 + maxsec;

  while (total < bytes) {
    ssize_t r = read(s, buf, bufsz);
    if (r <= 0) break;
    total += r;
    if (now() > tend) break;
  }
  double dt = now() - t0;
  close(s);
  printf("%.0f %.4f %.4f\n", total, dt, total / dt / 1e9);
  return 0;
}

static int cmd_up(int type, const char *p, const char *t, double bytes, double maxsec) {
  struct sockaddr_in pa, ta;
  if (type != T_DIRECT) parse_addr(p, &pa);
  parse_addr(t, &ta);
  size_t extra;
  double t0 = now();
  int s = open_tunnel(type, &pa, &ta, &extra);
  if (s < 0) { fprintf(stderr, "tunnel failed\n"); return 1; }
  size_t bufsz = 256 * 1024;
  char *buf = calloc(1, bufsz);
  double total = 0, tend = t0 + maxsec;
  while (total < bytes && now() < tend) {
    ssize_t w = write(s, buf, bufsz);
    if (w <= 0) break;
    total += w;
  }
  shutdown(s, SHUT_WR);
  while (read(s, buf, bufsz) > 0) {}
  double dt = now() - t0;
  close(s);
  printf("%.0f %.4f %.4f\n", total, dt, total / dt / 1e9);
  return 0;
}

static struct {
  int type;
  struct sockaddr_in pa, ta;
  atomic_long next, errs;
  long count;
  double tend;
  double *lat;
} H;

static void *hs_worker(void *arg) {
  (void)arg;
  for (;;) {
    long i = atomic_fetch_add(&H.next, 1);
    if (i >= H.count) break;
    double t0 = now();
    if (t0 > H.tend) { H.lat[i] = -2; continue; }
    size_t extra;
    int s = open_tunnel(H.type, &H.pa, &H.ta, &extra);
    if (s < 0) { atomic_fetch_add(&H.errs, 1); H.lat[i] = -1; continue; }
    close(s);
    H.lat[i] = now() - t0;
  }
  return NULL;
}

static int dcmp(const void *a, const void *b) {
  double x = *(double *)a, y = *(double *)b;
  return x < y ? -1 : x > y;
}

static int cmd_hs(int type, const char *p, const char *t, long count, int conc, double maxsec) {
  H.type = type;
  if (type != T_DIRECT) parse_addr(p, &H.pa);
  parse_addr(t, &H.ta);
  H.count = count;
  H.lat = calloc(count, sizeof(double));
  double t0 = now();
  H.tend = t0 + maxsec;
  pthread_t th[1024];
  if (conc > 1024) conc = 1024;
  for (int i = 0; i < conc; i++) pthread_create(&th[i], NULL, hs_worker, NULL);
  for (int i = 0; i < conc; i++) pthread_join(th[i], NULL);
  double dt = now() - t0;
  long ok = 0;
  for (long i = 0; i < count; i++)
    if (H.lat[i] >= 0) H.lat[ok++] = H.lat[i];
  qsort(H.lat, ok, sizeof(double), dcmp);
  double p50 = ok ? H.lat[ok / 2] : 0, p90 = ok ? H.lat[(long)(ok * 0.9)] : 0,
         p99 = ok ? H.lat[(long)(ok * 0.99)] : 0;
  double mx = ok ? H.lat[ok - 1] : 0;
  long slow = 0;  // ops slower than 0.5 s: typically a SYN retransmission (1 s) after a 4-tuple clash
  for (long i = 0; i < ok; i++) if (H.lat[i] > 0.5) slow++;
  printf("%ld %ld %.4f %.1f %.1f %.1f %.1f %.1f %ld\n", ok, (long)H.errs, dt, ok / dt, p50 * 1e6, p90 * 1e6, p99 * 1e6,
         mx * 1e6, slow);
  return 0;
}

static int cmd_hold(int type, const char *p, const char *t, int n, double maxsec) {
  struct sockaddr_in pa, ta;
  if (type != T_DIRECT) parse_addr(p, &pa);
  parse_addr(t, &ta);
  int *fds = calloc(n, sizeof(int));
  int ok = 0;
  double t0 = now();
  for (int i = 0; i < n; i++) {
    size_t extra;
    fds[i] = open_tunnel(type, &pa, &ta, &extra);
    if (fds[i] >= 0) ok++;
    if (now() - t0 > maxsec) break;
  }
  printf("ready %d %.3f\n", ok, now() - t0);
  fflush(stdout);
  struct pollfd pf = {.fd = 0, .events = POLLIN};
  double tend = t0 + maxsec;
  char b[64];
  while (now() < tend) {
    int r = poll(&pf, 1, 100);
    if (r > 0) { if (read(0, b, sizeof b) <= 0) break; }
  }
  for (int i = 0; i < n; i++) if (fds[i] >= 0) close(fds[i]);
  return 0;
}

static int cmd_startup_line(double maxms, char **argv) {
  int p[2];
  if (pipe(p)) die("pipe");
  pid_t pid;
  double t0 = now();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  posix_spawnattr_t sa;
  posix_spawnattr_init(&sa);
  posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&sa, 0);
  if (posix_spawnp(&pid, argv[0], &fa, &sa, argv, environ) != 0) die("spawn");
  close(p[1]);
  double ms = -1;
  char c;
  struct pollfd pf = {.fd = p[0], .events = POLLIN};
  for (;;) {
    int left = (int)(maxms - (now() - t0) * 1e3);
    if (left <= 0 || poll(&pf, 1, left) <= 0 || read(p[0], &c, 1) != 1) break;
    if (c == '\n') { ms = (now() - t0) * 1e3; break; }
  }
  printf("%.2f\n", ms);
  fflush(stdout);
  kill(-pid, SIGTERM);
  int st;
  struct timespec ts = {0, 1000000};
  double tk = now();
  for (;;) {
    if (waitpid(pid, &st, WNOHANG) == pid) break;
    if (now() - tk > 3) { kill(-pid, SIGKILL); waitpid(pid, &st, 0); break; }
    nanosleep(&ts, NULL);
  }
  close(p[0]);
  return ms < 0;
}

static int cmd_listen_line(void) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(s, (void *)&a, sizeof a) || listen(s, 128) || getsockname(s, (void *)&a, &n)) die("listen");
  printf("OK %d 0\n", ntohs(a.sin_port));
  fflush(stdout);
  pause();
  return 0;
}

static int cmd_startup(int port, double maxms, char **argv) {
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t pid;
  double t0 = now();
  posix_spawn_file_actions_t fa;  // child's stdio -> /dev/null (no log output to a terminal)
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t sa;  // own process group, so forked workers are stopped with it
  posix_spawnattr_init(&sa);
  posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&sa, 0);
  if (posix_spawnp(&pid, argv[0], &fa, &sa, argv, environ) != 0) die("spawn");
  double ms = -1;
  struct timespec ts = {0, 1000000};
  for (;;) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int r = connect(s, (void *)&a, sizeof a);
    close(s);
    double el = (now() - t0) * 1e3;
    if (r == 0) { ms = el; break; }
    if (el > maxms) break;
    nanosleep(&ts, NULL);
  }
  printf("%.2f\n", ms);
  fflush(stdout);
  kill(-pid, SIGTERM);
  double tk = now();
  int st;
  for (;;) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (now() - tk > 3) { kill(-pid, SIGKILL); waitpid(pid, &st, 0); break; }
    nanosleep(&ts, NULL);
  }
  // leftovers of the group (workers slower than the leader): give them 1 s, then SIGKILL the group
  for (int i = 0; i < 1000 && kill(-pid, 0) == 0; i++) nanosleep(&ts, NULL);
  if (kill(-pid, 0) == 0) kill(-pid, SIGKILL);
  return ms < 0;
}

int main(int argc, char **argv) {
  if (argc == 2 && !strcmp(argv[1], "listen-line")) return cmd_listen_line();
  if (argc < 3) { fprintf(stderr, "see source header for usage\n"); return 2; }
  const char *c = argv[1];
  if (!strcmp(c, "serve-stream")) return serve_stream(atoi(argv[2]));
  if (!strcmp(c, "serve-sink")) return serve_sink(atoi(argv[2]));
  if (!strcmp(c, "serve-close")) return serve_close(atoi(argv[2]));
  if (!strcmp(c, "thru") && argc == 7)
    return cmd_thru(parse_type(argv[2]), argv[3], argv[4], atof(argv[5]), atof(argv[6]));
  if (!strcmp(c, "up") && argc == 7)
    return cmd_up(parse_type(argv[2]), argv[3], argv[4], atof(argv[5]), atof(argv[6]));
  if (!strcmp(c, "hs") && argc == 8)
    return cmd_hs(parse_type(argv[2]), argv[3], argv[4], atol(argv[5]), atoi(argv[6]), atof(argv[7]));
  if (!strcmp(c, "hold") && argc == 7)
    return cmd_hold(parse_type(argv[2]), argv[3], argv[4], atoi(argv[5]), atof(argv[6]));
  if (!strcmp(c, "startup-line") && argc >= 5 && !strcmp(argv[3], "--"))
    return cmd_startup_line(atof(argv[2]), argv + 4);
  if (!strcmp(c, "startup") && argc >= 6 && !strcmp(argv[4], "--"))
    return cmd_startup(atoi(argv[2]), atof(argv[3]), argv + 5);
  fprintf(stderr, "bad usage\n");
  return 2;
}
