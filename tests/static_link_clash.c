/* A C program with functions of its own named like internals of the library
 * (post, create_results, log_message), linked against the static library.
 * It must link, its own functions must serve its own calls, and the
 * library's calls must still reach the library's functions: an appliance
 * command (which posts and parses the reply into result records) and a bad
 * chunk (which the library logs) against a loopback peer. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <quilan/quilan.h>

static int own_calls;
int post(void) { return ++own_calls; }
int create_results(int n)
{
    own_calls += n;
    return own_calls;
}
int log_message(const char *text)
{
    own_calls += (int)strlen(text);
    return own_calls;
}

static int failures;
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stdout, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

static int listener(uint16_t *port)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
        perror("listener");
        exit(2);
    }
    *port = ntohs(a.sin_port);
    return fd;
}

/* Accepts one connection with reads and writes bounded by 5 s. */
static int accept_bounded(int lfd)
{
    struct timeval tv = {5, 0};
    int fd = accept(lfd, NULL, NULL);
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return fd;
}

struct appliance {
    int lfd;
    char request[4096];
};

/* Answers one admin request with a passed reply that carries a value. */
static void *serve_show(void *arg)
{
    static const char body[] =
        "<quilan><results status='passed'><value>v42</value></results></quilan>";
    char reply[256];
    struct appliance *a = arg;
    size_t got = 0;
    /* Written out: this C program links nothing but the archive, not the
     * tests' C++ reply builders. */
    snprintf(reply, sizeof reply, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s", strlen(body),
             body);
    int fd = accept_bounded(a->lfd);
    if (fd < 0)
        return NULL;
    while (got < sizeof a->request - 1 && !strstr(a->request, "</quilan>")) {
        ssize_t n = recv(fd, a->request + got, sizeof a->request - 1 - got, 0);
        if (n <= 0)
            break;
        got += (size_t)n;
        a->request[got] = '\0';
    }
    if (send(fd, reply, strlen(reply), 0) < 0)
        perror("send");
    close(fd);
    return NULL;
}

int main(void)
{
    char err[256];
    uint16_t port;
    CHECK(qn_startup(err, sizeof err) == 1);

    /* The program's own functions answer its own calls. */
    CHECK(post() == 1 && create_results(2) == 3 && log_message("abc") == 6);

    /* The reply parser makes its result records itself. */
    xml_ctx *ctx = xml_create();
    CHECK(ctx && ctx->current);
    CHECK(xml_parse_string("<quilan><results status='failed' reason='no'/></quilan>", ctx) == 1);
    CHECK(ctx && ctx->results && ptrarray_size(ctx->results) == 1);
    xml_release(ctx);

    /* An appliance command posts its request and reads the reply. */
    {
        struct appliance a;
        pthread_t t;
        char value[16] = "";
        AuthInfo auth = {(char *)"admin", (char *)"pw", NULL};
        memset(&a, 0, sizeof a);
        a.lfd = listener(&port);
        CHECK(pthread_create(&t, NULL, serve_show, &a) == 0);
        CHECK(jv_api_show("127.0.0.1", port, &auth, "k1", value, sizeof value, NULL) ==
              JV_API_SUCCESS);
        pthread_join(t, NULL);
        close(a.lfd);
        CHECK(strncmp(a.request, "POST ", 5) == 0);
        CHECK(strstr(a.request, "<show><key name='k1'/></show>") != NULL);
        CHECK(strcmp(value, "v42") == 0);
    }

    /* A bad chunk-size line is logged by the library (to standard error). */
    {
        ssock_t *sock = NULL;
        char *buf = NULL;
        size_t nread = 0;
        char logged[512] = "";
        FILE *capture = tmpfile();
        int saved = dup(2);
        int lfd = listener(&port);
        CHECK(http_open_socket("127.0.0.1", port, &sock) == 0);
        int fd = accept_bounded(lfd);
        CHECK(fd >= 0 && send(fd, "zz\r\n", 4, 0) == 4);
        CHECK(capture && saved >= 0 && dup2(fileno(capture), 2) == 2);
        CHECK(sock && !http_read_chunk(sock, &buf, &nread));
        dup2(saved, 2);
        rewind(capture);
        logged[fread(logged, 1, sizeof logged - 1, capture)] = '\0';
        CHECK(strstr(logged, "Invalid chunked transfer coding") != NULL);
        if (sock)
            http_close(sock);
        close(fd);
        close(lfd);
        fclose(capture);
        close(saved);
    }

    /* None of the library's calls reached the program's functions. */
    CHECK(own_calls == 6);
    qn_shutdown();
    if (failures)
        return 1;
    puts("static link: own post, create_results and log_message kept apart");
    return 0;
}
