// bench_load MODE [options]: one bounded load generator for every benchmark area.
//
//   bench_load tcp --port 6379 --scenario redis --concurrency 64 --count 200000 --duration 10
//   bench_load tcp --port 6379 --idle 10000 --hold 4
//   bench_load line-responder --proto ftp --port 2121 --threads 4 --seconds 13
//   bench_load ssh capture --clients 32 --count 40000 --seconds 20
//
// Every mode stops at its count or its time limit, whichever comes first.
#include <cstdio>
#include <string_view>

#include "load.hpp"

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "tcp") return bench_load::tcp_main(argc - 1, argv + 1);
    if (mode == "line-responder") return bench_load::line_responder_main(argc - 1, argv + 1);
    if (mode == "ssh") return bench_load::ssh_main(argc - 1, argv + 1);
    std::fprintf(stderr,
                 "usage: bench_load tcp|line-responder|ssh [options]\n"
                 "  tcp             login attempts (postgres, mysql, redis, redis-server, memcached, mongodb, mssql,\n"
                 "                  ftp, smtp, telnet, or a payload file) or idle connections\n"
                 "  line-responder  the ftp/smtp/telnet dialogue with fixed replies: what the loader can drive\n"
                 "  ssh             capture|hold|abort with libssh's client\n"
                 "Run a mode without options for its own usage.\n");
    return 2;
}
