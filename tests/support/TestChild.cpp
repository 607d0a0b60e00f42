// A tiny program the process tests start:
//   test_child exit CODE             ends at once with CODE
//   test_child sleep SECONDS [CODE]  runs for SECONDS, then ends with CODE (default 0)
//   test_child signal                ends by SIGTERM
//   test_child args FILE ARG...      writes each ARG on a line of FILE, then ends
//   test_child env FILE NAME...      writes NAME=value (or NAME unset) lines to FILE
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: test_child exit|sleep|signal|args|env ...\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
    if (mode == "sleep" && argc >= 3) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
        return argc >= 4 ? std::atoi(argv[3]) : 0;
    }
    if (mode == "signal") {
        raise(SIGTERM);
        return 0;
    }
    if ((mode == "args" || mode == "env") && argc >= 3) {
        std::ofstream out(argv[2]);
        for (int i = 3; i < argc; ++i) {
            if (mode == "args") {
                out << argv[i] << '\n';
            } else {
                const char* value = std::getenv(argv[i]);
                out << argv[i] << (value ? std::string("=") + value : std::string(" unset"))
                    << '\n';
            }
        }
        return out ? 0 : 1;
    }
    std::fprintf(stderr, "test_child: bad arguments\n");
    return 2;
}
