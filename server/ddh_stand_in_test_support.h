// A stand-in for the suite's device directive handler in tests: a raw CSP
// peer (messages packed from the protocol tables) that answers heartbeats
// and the key store's requests with scripted answers.
#pragma once

#include <string>
#include <vector>

#include "session/csp_test_support.h"

namespace ddhtest {

enum class Reply { Answer, Silence, Disconnect };

class StandInDdh {
public:
    // Connects to a framed listener; with a PET the handshake goes first.
    explicit StandInDdh(int port, uint32_t pet = 0) : peer(port)
    {
        if (pet != 0) {
            peer.send(csptest::be32(pet));
        }
    }

    // What the next request gets: an answer text (sent with its NUL),
    // silence, or the session ended without an answer.
    void script(Reply how, const std::string &text = "")
    {
        replies.push_back({how, text});
    }

    // Handles what arrived: heartbeats are answered, each initiate to
    // "deviceDirectiveManager" is recorded and scripted.
    void serve()
    {
        peer.poll();
        while (!peer.got.empty()) {
            const std::string m = peer.got.front();
            peer.got.pop_front();
            const uint32_t op = csptest::opcodeOf(m);
            if (m.size() == 4 && op == 1) {
                peer.send(csptest::be32(csptest::word(2)));
                continue;
            }
            if (op != 3 || m.size() < 10) {
                others.push_back(m);
                continue;
            }
            const uint32_t sender = csptest::rd32(m, 4);
            const size_t nameEnd = m.find('\0', 9);
            if (nameEnd == std::string::npos) {
                continue;
            }
            services.push_back(m.substr(9, nameEnd - 9));
            requests.push_back(m.substr(nameEnd + 1));
            const uint32_t own = nextId++;
            const Script s = replies.empty() ? Script{Reply::Silence, ""} : replies.front();
            if (!replies.empty()) {
                replies.erase(replies.begin());
            }
            peer.send(csptest::ids(csptest::word(4), own, sender));
            if (s.how == Reply::Answer) {
                peer.send(csptest::data(own, sender, s.text + std::string(1, '\0')));
            } else if (s.how == Reply::Disconnect) {
                peer.send(csptest::disconnect(own, sender, 1));
            }
        }
        peer.flush();
    }

    csptest::RawPeer peer;
    std::vector<std::string> services;
    std::vector<std::string> requests;  // payloads as they arrived, NUL included
    std::vector<std::string> others;

private:
    struct Script {
        Reply how;
        std::string text;
    };
    std::vector<Script> replies;
    uint32_t nextId = 0x100;
};

} // namespace ddhtest
