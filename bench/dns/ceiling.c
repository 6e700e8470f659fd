/* The machine's ceiling for one-thread UDP request/response: answer every datagram at once by
 * sending it back with QR set and RCODE 3, nothing else. Usage: ceiling PORT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

int main(int argc, char **argv) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(argc > 1 ? atoi(argv[1]) : 5302),
                               .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        perror("bind");
        return 1;
    }
    unsigned char buf[512];
    for (;;) {
        struct sockaddr_storage src;
        socklen_t len = sizeof src;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&src, &len);
        if (n < 12) continue;
        buf[2] |= 0x80;
        buf[3] = (buf[3] & 0xF0) | 3;
        sendto(fd, buf, (size_t)n, 0, (struct sockaddr *)&src, len);
    }
}
