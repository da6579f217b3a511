// veltora-relay [--listen HOST:PORT] [--ice-servers JSON] [--static DIR] [--help]
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <pthread.h>

#include "relay/relay.hpp"
#include "veltor/log.hpp"

int main(int argc, char** argv) {
    veltor::log::init_from_env();

    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto config = veltor_relay::parse_command_line(args);
    if (!config) {
        std::cerr << "veltora-relay: " << config.error().message() << "\n" << veltor_relay::kUsage << "\n";
        return 2;
    }
    if (config->help) {
        std::cout << veltor_relay::kUsage << "\n\n" << veltor_relay::kHelp;
        return 0;
    }

    // Blocked before the relay's thread starts, which inherits the mask, so
    // that the stop signals reach only the sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const auto relay = veltor_relay::Relay::start(*config);
    if (!relay) {
        std::cerr << "veltora-relay: " << relay.error().full() << "\n";
        return 1;
    }
    int received = 0;
    sigwait(&stop_signals, &received);
    veltor::log::get("veltor_relay")->info("stopping on {}", ::strsignal(received));
    return 0;
}
