// The benchmarks' one load generator: a mode per protocol family, each in its own file.
#pragma once

namespace bench_load {

// Each takes the arguments from the mode's name on: argv[0] is the mode.
int tcp_main(int argc, char** argv);            // tcp.cpp: login attempts and idle connections
int line_responder_main(int argc, char** argv); // line_responder.cpp: fixed-reply ftp/smtp/telnet server
int ssh_main(int argc, char** argv);            // ssh.cpp: libssh captures, held sessions, aborts

}  // namespace bench_load
