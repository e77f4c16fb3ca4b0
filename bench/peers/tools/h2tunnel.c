// h2tunnel: one HTTP/2 CONNECT stream through a proxy that takes HTTP/2 with prior knowledge, as
// `pbench thru` and `pbench up` do for the other tunnel kinds. Prints: bytes secs GBps.
// Build: cc -O2 -o h2tunnel h2tunnel.c -lnghttp2
//
//   h2tunnel down PROXY TARGET BYTES MAXSEC   read BYTES (or until MAXSEC) from the target
//   h2tunnel up   PROXY TARGET BYTES MAXSEC   send BYTES (or until MAXSEC) to a sink, end the
//                                             stream, wait for the sink's close to end it back
//   PROXY, TARGET = ip:port
//
// Windows: 16 MiB for the stream and 64 MiB for the connection, given back by libnghttp2 as the
// bytes are taken; frames of the default 16 KiB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static int fd;
static int closed;
static double received, sent, to_send, deadline;
static uint8_t zeros[1 << 14];
static int up, status;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static ssize_t on_send(nghttp2_session *s, const uint8_t *data, size_t len, int flags, void *u) {
  (void)s, (void)flags, (void)u;
  for (size_t done = 0; done < len;) {
    ssize_t w = write(fd, data + done, len - done);
    if (w <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    done += (size_t)w;
  }
  return (ssize_t)len;
}

// The request's body: nothing until the proxy has answered (a download sends nothing at all; the
// stream stays open that way); then, uploading, DATA frames of zeros straight from a static buffer.
static ssize_t on_read(nghttp2_session *s, int32_t id, uint8_t *b, size_t len, uint32_t *flags,
                       nghttp2_data_source *src, void *u) {
  (void)s, (void)id, (void)b, (void)src, (void)u;
  if (!up || status != 200) return NGHTTP2_ERR_DEFERRED;
  double left = to_send - sent;
  if (now() > deadline) left = 0;
  size_t n = left < (double)len ? (size_t)left : len;
  if (n > sizeof zeros) n = sizeof zeros;
  sent += (double)n;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (sent >= to_send || n == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return (ssize_t)n;
}

static int on_send_data(nghttp2_session *s, nghttp2_frame *f, const uint8_t *hd, size_t len,
                        nghttp2_data_source *src, void *u) {
  (void)s, (void)f, (void)src, (void)u;
  struct iovec v[2] = {{(void *)hd, 9}, {zeros, len}};
  size_t want = 9 + len;
  ssize_t w = writev(fd, v, 2);
  if (w < 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
  if ((size_t)w < want) {  // a short write: the rest the plain way
    size_t done = (size_t)w;
    while (done < want) {
      const uint8_t *p = done < 9 ? hd + done : zeros + (done - 9);
      size_t n = done < 9 ? 9 - done : want - done;
      ssize_t k = write(fd, p, n);
      if (k <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
      done += (size_t)k;
    }
  }
  return 0;
}

static int on_header(nghttp2_session *s, const nghttp2_frame *f, const uint8_t *name, size_t nlen,
                     const uint8_t *value, size_t vlen, uint8_t flags, void *u) {
  (void)s, (void)f, (void)flags, (void)u;
  if (nlen == 7 && !memcmp(name, ":status", 7)) status = atoi((const char *)value) ?: -1;
  (void)vlen;
  return 0;
}

static int on_data(nghttp2_session *s, uint8_t flags, int32_t id, const uint8_t *d, size_t len, void *u) {
  (void)s, (void)flags, (void)id, (void)d, (void)u;
  received += (double)len;
  return 0;
}

static int on_close(nghttp2_session *s, int32_t id, uint32_t code, void *u) {
  (void)s, (void)id, (void)code, (void)u;
  closed = 1;
  return 0;
}

static void parse_addr(const char *s, struct sockaddr_in *a) {
  char b[64];
  snprintf(b, sizeof b, "%s", s);
  char *c = strrchr(b, ':');
  if (!c) exit(2);
  *c = 0;
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_port = htons(atoi(c + 1));
  if (inet_pton(AF_INET, b, &a->sin_addr) != 1) exit(2);
}

int main(int argc, char **argv) {
  if (argc != 6 || (strcmp(argv[1], "up") && strcmp(argv[1], "down"))) {
    fprintf(stderr, "usage: h2tunnel up|down PROXY TARGET BYTES MAXSEC\n");
    return 2;
  }
  up = !strcmp(argv[1], "up");
  argv++;
  struct sockaddr_in proxy;
  parse_addr(argv[1], &proxy);
  double bytes = atof(argv[3]), maxsec = atof(argv[4]);
  double t0 = now();
  to_send = bytes, deadline = t0 + maxsec;
  fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr *)&proxy, sizeof proxy)) return perror("connect"), 1;

  nghttp2_session_callbacks *cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_send_callback(cb, on_send);
  nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
  nghttp2_session_callbacks_set_send_data_callback(cb, on_send_data);
  nghttp2_session *s;
  nghttp2_session_client_new(&s, cb, NULL);
  nghttp2_settings_entry set[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20},
                                  {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, set, 2);
  nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, 64 << 20);
  nghttp2_nv hd[] = {
      {(uint8_t *)":method", (uint8_t *)"CONNECT", 7, 7, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t *)":authority", (uint8_t *)argv[2], 10, strlen(argv[2]), NGHTTP2_NV_FLAG_NONE},
  };
  nghttp2_data_provider body = {.read_callback = on_read};
  int32_t id = nghttp2_submit_request(s, NULL, hd, 2, &body, NULL);
  if (id < 0) return 1;
  int resumed = 0;

  size_t cap = 256 * 1024;
  uint8_t *buf = malloc(cap);
  double tend = t0 + maxsec;
  while (!closed && (up || (received < bytes && now() < tend))) {
    if (nghttp2_session_send(s)) break;
    ssize_t r = read(fd, buf, cap);
    if (r <= 0) break;
    if (nghttp2_session_mem_recv(s, buf, (size_t)r) < 0) break;
    if (status && status != 200) {
      fprintf(stderr, "CONNECT answered %d\n", status);
      return 1;
    }
    if (up && status == 200 && !resumed) {
      nghttp2_session_resume_data(s, id);
      resumed = 1;
    }
  }
  double dt = now() - t0;
  if (status != 200) {
    fprintf(stderr, "no 200 for the CONNECT stream\n");
    return 1;
  }
  double moved = up ? sent : received;
  printf("%.0f %.4f %.4f\n", moved, dt, moved / dt / 1e9);
  nghttp2_session_del(s);
  nghttp2_session_callbacks_del(cb);
  close(fd);
  return 0;
}
