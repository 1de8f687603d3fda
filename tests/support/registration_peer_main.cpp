// registration-peer: the registration test peer as a program, for tests that run a whole
// program against it. See usage() for the arguments; registration_peer.h for the behaviour.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "registration_peer.h"

namespace {

void usage() {
    fputs("usage: registration-peer --ca-file PATH [--port N] [--record DIR] [--host NAME]...\n"
          "                         [--untrusted] [--pause-ms N] [--reply REPLY]...\n"
          "                         [--default-reply REPLY]\n"
          "Serves HTTPS on 127.0.0.1 on a free port, prints that port and a line feed on\n"
          "standard output, and runs until SIGTERM, SIGINT or SIGHUP (exit code 0).\n"
          "  --ca-file PATH       write the trusted authority's certificate (PEM) here\n"
          "  --port N             listen on this port instead (1..65535)\n"
          "  --record DIR         record events and requests into this existing directory\n"
          "  --host NAME          a name of the server certificate (repeatable; default\n"
          "                       localhost and 127.0.0.1)\n"
          "  --untrusted          sign the server certificate by another authority than the\n"
          "                       one written to --ca-file\n"
          "  --pause-ms N         pause between the pieces of a reply (default 100)\n"
          "  --reply REPLY        answer for the next request, in order: close | STATUS |\n"
          "                       STATUS:BODY (pieces split at '|', each percent-decoded)\n"
          "  --default-reply REPLY answer once the --reply list is used up (default 200)\n",
          stderr);
}

} // namespace

int main(int argc, char **argv) {
    peer_config config;
    const char *ca_file = nullptr;
    bool untrusted = false;
    bool hosts_given = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        const bool takes_value = arg == "--ca-file" || arg == "--port" || arg == "--record" ||
                                 arg == "--host" || arg == "--pause-ms" || arg == "--reply" ||
                                 arg == "--default-reply";
        if (takes_value && value == nullptr) {
            fprintf(stderr, "registration-peer: %s needs a value\n", arg.c_str());
            usage();
            return 2;
        }
        if (arg == "--ca-file") {
            ca_file = value;
        } else if (arg == "--port") {
            char *end = nullptr;
            const long port = strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || port < 1 || port > 65535) {
                fprintf(stderr, "registration-peer: bad --port '%s'\n", value);
                return 2;
            }
            config.port = static_cast<uint16_t>(port);
        } else if (arg == "--record") {
            config.record_dir = value;
        } else if (arg == "--host") {
            if (!hosts_given) {
                config.host_names.clear();
                hosts_given = true;
            }
            config.host_names.emplace_back(value);
        } else if (arg == "--untrusted") {
            untrusted = true;
        } else if (arg == "--pause-ms") {
            char *end = nullptr;
            const long ms = strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || ms < 0 || ms > 60000) {
                fprintf(stderr, "registration-peer: bad --pause-ms '%s'\n", value);
                return 2;
            }
            config.piece_pause_ms = static_cast<int>(ms);
        } else if (arg == "--reply" || arg == "--default-reply") {
            peer_reply reply;
            if (!peer_parse_reply(value, &reply)) {
                fprintf(stderr, "registration-peer: bad reply '%s'\n", value);
                return 2;
            }
            if (arg == "--reply") {
                config.replies.push_back(reply);
            } else {
                config.default_reply = reply;
            }
        } else {
            fprintf(stderr, "registration-peer: unknown argument '%s'\n", arg.c_str());
            usage();
            return 2;
        }
        if (takes_value) {
            i++;
        }
    }
    if (ca_file == nullptr) {
        usage();
        return 2;
    }

    peer_authority *trusted = peer_authority_new("registration peer test authority");
    peer_authority *other =
        untrusted ? peer_authority_new("registration peer other authority") : nullptr;
    if (trusted == nullptr || (untrusted && other == nullptr) ||
        !peer_authority_write_pem(trusted, ca_file)) {
        fprintf(stderr, "registration-peer: cannot make or write the authority to '%s'\n", ca_file);
        return 1;
    }
    config.signer = untrusted ? other : trusted;

    // The serving thread inherits this mask, so the signals reach sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    registration_peer *peer = peer_start(config);
    if (peer == nullptr) {
        return 1;
    }
    printf("%u\n", static_cast<unsigned>(peer_port(peer)));
    fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    peer_stop(peer);
    peer_authority_free(other);
    peer_authority_free(trusted);
    return 0;
}
