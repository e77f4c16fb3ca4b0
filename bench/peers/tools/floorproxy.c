// floorproxy: the least a forward proxy can do per request, the set-up and GET floor of the bench.
// Build: cc -O2 -pthread -o floorproxy floorproxy.c
//
//   floorproxy PORT
//
// One port takes HTTP (CONNECT host:port, or any method with an absolute http:// URI, which is
// forwarded in origin form over a fresh upstream connection) and SOCKS5 (no auth, CONNECT to an
// IPv4 address), told apart by the first byte. Destinations are IPv4 literals. One epoll loop per
// processor shares the listener (EPOLLEXCLUSIVE); a connection stays on the loop that accepted it.
// Bytes move through 64 KiB buffers; half-closes pass through. No policy, no log, no deadline.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { HEAD = 8192, BUF = 65536 };
enum { S_HEAD, S_CONNECTING, S_RELAY };
enum { K_HTTP_CONNECT = 1, K_HTTP_FORWARD, K_SOCKS };

struct side {
  int fd;
  char *buf;         // bytes read from this side, waiting to go to the other
  size_t off, len;
  int eof;           // read end reached on this side
  int shut;          // write end of the other side shut after the EOF was passed on
  uint32_t events;   // currently registered
  int registered;
};

struct conn {
  int ep, state, kind, greeted;
  struct side c, u;  // client, upstream
  char head[HEAD];
  size_t hlen;
};

static int listener;

// Buffers come back to a per-loop cache: freed to the allocator, each pair would cost a heap trim
// and a page fault per page on the next connection, more than the rest of a tunnel's set-up.
static __thread char *cache[256];
static __thread int cached;
static char *get_buf(void) { return cached ? cache[--cached] : malloc(BUF); }
static void put_buf(char *b) {
  if (!b) return;
  if (cached < 256) cache[cached++] = b;
  else free(b);
}

static void *tag(struct conn *x, int upstream) { return (void *)((uintptr_t)x | (uintptr_t)upstream); }

static void watch(struct conn *x, struct side *s, uint32_t ev) {
  if (s->fd < 0 || (s->registered && s->events == ev)) return;
  struct epoll_event e = {.events = ev, .data.ptr = tag(x, s == &x->u)};
  epoll_ctl(x->ep, s->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s->fd, &e);
  s->events = ev, s->registered = 1;
}

static void finish(struct conn *x) {
  if (x->c.fd >= 0) close(x->c.fd);
  if (x->u.fd >= 0) close(x->u.fd);
  put_buf(x->c.buf);
  put_buf(x->u.buf);
  free(x);
}

// Registers interest from buffer states: read a side while its buffer is empty and it has not
// ended; write a side while the other side's buffer holds bytes.
static int rearm(struct conn *x) {
  struct side *c = &x->c, *u = &x->u;
  if (c->eof && u->eof && !c->len && !u->len) return finish(x), 0;
  if (x->kind == K_HTTP_FORWARD && u->eof && !u->len) return finish(x), 0;
  uint32_t ce = (!c->eof && !c->len ? EPOLLIN : 0) | (u->len ? EPOLLOUT : 0);
  uint32_t ue = (!u->eof && !u->len ? EPOLLIN : 0) | (c->len ? EPOLLOUT : 0);
  watch(x, c, ce);  // 0 still reports errors and hang-ups
  watch(x, u, ue);
  return 1;
}

// Moves bytes from `from` to `to` as far as they go without blocking. -1 on a hard error.
static int pump(struct side *from, struct side *to) {
  for (;;) {
    if (from->len) {
      ssize_t w = send(to->fd, from->buf + from->off, from->len, MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN ? 0 : -1;
      from->off += (size_t)w, from->len -= (size_t)w;
      if (from->len) return 0;
    }
    if (from->eof) {
      if (!from->shut) shutdown(to->fd, SHUT_WR), from->shut = 1;
      return 0;
    }
    ssize_t r = recv(from->fd, from->buf, BUF, 0);
    if (r < 0) return errno == EAGAIN ? 0 : -1;
    if (r == 0) { from->eof = 1; continue; }
    from->off = 0, from->len = (size_t)r;
  }
}

static void fail(struct conn *x) {
  static const char http[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  static const char socks[] = "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00";
  if (x->kind == K_SOCKS) send(x->c.fd, socks, 10, MSG_NOSIGNAL);
  else if (x->kind) send(x->c.fd, http, sizeof http - 1, MSG_NOSIGNAL);
  finish(x);
}

static void start_connect(struct conn *x, struct sockaddr_in *to) {
  x->u.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (x->u.fd < 0) return fail(x);
  int r = connect(x->u.fd, (struct sockaddr *)to, sizeof *to);
  if (r < 0 && errno != EINPROGRESS) return fail(x);
  x->state = S_CONNECTING;
  watch(x, &x->c, 0);
  watch(x, &x->u, EPOLLOUT);
}

// Parses what the client has sent so far; starts the upstream connection once the request is
// whole, and returns without a change while it is not.
static void parse(struct conn *x) {
  unsigned char *h = (unsigned char *)x->head;
  struct sockaddr_in to = {.sin_family = AF_INET};
  size_t used;
  if (h[0] == 5) {
    x->kind = K_SOCKS;
    if (!x->greeted) {
      if (x->hlen < 2 || x->hlen < 2u + h[1]) return;
      size_t g = 2u + h[1];
      if (send(x->c.fd, "\x05\x00", 2, MSG_NOSIGNAL) != 2) return finish(x);
      memmove(h, h + g, x->hlen - g);
      x->hlen -= g;
      x->greeted = 1;
    }
    if (x->hlen < 10) return;
    if (h[0] != 5 || h[1] != 1 || h[3] != 1) return fail(x);
    memcpy(&to.sin_addr, h + 4, 4);
    memcpy(&to.sin_port, h + 8, 2);
    used = 10;
  } else {
    h[x->hlen] = 0;
    char *end = strstr(x->head, "\r\n\r\n");
    if (!end) {
      if (x->hlen >= HEAD - 1) finish(x);
      return;
    }
    used = (size_t)(end + 4 - x->head);
    char method[16], target[2048], version[16], host[64];
    int port = 80;
    if (sscanf(x->head, "%15s %2047s %15s", method, target, version) != 3) return fail(x);
    char *path = target;
    if (!strcmp(method, "CONNECT")) {
      x->kind = K_HTTP_CONNECT;
      if (sscanf(target, "%63[^:]:%d", host, &port) != 2) return fail(x);
    } else {
      x->kind = K_HTTP_FORWARD;
      if (strncmp(target, "http://", 7)) return fail(x);
      char *auth = target + 7;
      path = strchr(auth, '/');
      size_t alen = path ? (size_t)(path - auth) : strlen(auth);
      if (alen >= sizeof host) return fail(x);
      memcpy(host, auth, alen);
      host[alen] = 0;
      char *colon = strchr(host, ':');
      if (colon) *colon = 0, port = atoi(colon + 1);
      if (!path) path = "/";
    }
    if (inet_pton(AF_INET, host, &to.sin_addr) != 1) return fail(x);
    to.sin_port = htons(port);
    if (x->kind == K_HTTP_FORWARD) {
      // The request goes on in origin form; the header lines and any body bytes as they came.
      char *rest = strstr(x->head, "\r\n");
      x->c.buf = get_buf();
      int n = snprintf(x->c.buf, BUF, "%s %s %s", method, path, version);
      size_t tail = x->hlen - (size_t)(rest - x->head);
      if (n < 0 || (size_t)n + tail > BUF) return fail(x);
      memcpy(x->c.buf + n, rest, tail);
      x->c.len = (size_t)n + tail;
      x->hlen = 0;
      return start_connect(x, &to);
    }
  }
  // Bytes after the request are the tunnel's first payload.
  x->c.buf = get_buf();
  x->c.len = x->hlen - used;
  memcpy(x->c.buf, x->head + used, x->c.len);
  x->hlen = 0;
  start_connect(x, &to);
}

static void on_event(struct conn *x, int upstream, uint32_t ev) {
  if (x->state == S_HEAD) {
    ssize_t r = recv(x->c.fd, x->head + x->hlen, HEAD - 1 - x->hlen, 0);
    if (r <= 0) {
      if (r < 0 && errno == EAGAIN) return;
      return finish(x);
    }
    x->hlen += (size_t)r;
    return parse(x);
  }
  if (x->state == S_CONNECTING) {
    if (!upstream) {  // the client hung up before the upstream answered
      if (ev & (EPOLLHUP | EPOLLERR)) finish(x);
      return;
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(x->u.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return fail(x);
    int one = 1;
    setsockopt(x->u.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    static const char socks_ok[] = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00";
    if (x->kind == K_HTTP_CONNECT && send(x->c.fd, ok, sizeof ok - 1, MSG_NOSIGNAL) < 0) return finish(x);
    if (x->kind == K_SOCKS && send(x->c.fd, socks_ok, 10, MSG_NOSIGNAL) != 10) return finish(x);
    x->u.buf = get_buf();
    x->state = S_RELAY;
  }
  if (pump(&x->c, &x->u) < 0 || pump(&x->u, &x->c) < 0) return finish(x);
  rearm(x);
}

static void *loop(void *arg) {
  (void)arg;
  int ep = epoll_create1(0);
  struct epoll_event e = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &e);
  struct epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; i++) {
      if (!evs[i].data.ptr) {
        for (int k = 0; k < 64; k++) {
          int c = accept4(listener, NULL, NULL, SOCK_NONBLOCK);
          if (c < 0) break;
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct conn *x = calloc(1, sizeof *x);
          x->ep = ep, x->c.fd = c, x->u.fd = -1;
          watch(x, &x->c, EPOLLIN);
        }
        continue;
      }
      uintptr_t p = (uintptr_t)evs[i].data.ptr;
      on_event((struct conn *)(p & ~(uintptr_t)1), (int)(p & 1), evs[i].events);
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floorproxy PORT\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1])),
                          .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(listener, (struct sockaddr *)&a, sizeof a) || listen(listener, 4096))
    return perror("listen"), 1;
  long cpus = getenv("FLOOR_THREADS") ? atol(getenv("FLOOR_THREADS")) : sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = 1; i < cpus; i++) {
    pthread_t t;
    pthread_create(&t, NULL, loop, NULL);
  }
  loop(NULL);
}
